// The standard proxy variables, with the connector executable as a child
// process (the variables are read once per process): two tinyproxy instances
// as forward proxies, the mockllm fake (and nginx for https) on an address of
// this machine that is not a loopback address, so that the way a request took
// shows in the proxies' logs and in the "Via" header tinyproxy adds.
#include <gtest/gtest.h>

#include "child.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"

using namespace std::chrono_literals;

namespace {

enum class route { direct, proxyA, proxyB, none };

const char* routeName(route r) {
    switch (r) {
        case route::direct:
            return "direct";
        case route::proxyA:
            return "proxy A";
        case route::proxyB:
            return "proxy B";
        case route::none:
            return "no request";
    }
    return "?";
}

struct proxyWorld {
    tempDir dir;
    std::optional<std::string> address;  // not loopback, but this machine's
    std::optional<tinyproxyServer> a, b;
    std::string error;
};

// Why the world cannot be built on this machine (empty when it can).
std::string buildWorld(proxyWorld& w) {
    if (auto why = missingProgram({"tinyproxy"}); !why.empty()) return why;
    w.address = localNonLoopbackAddress();
    if (!w.address)
        return "this machine has no non-loopback address to put the upstream on, so a proxied "
               "request cannot be told from a direct one";
    w.dir = makeTempDir("proxyenv");
    if (w.dir.path.empty()) return "no temporary directory";
    w.a = startTinyproxy(w.dir.path, "proxyA", w.error);
    if (w.a) w.b = startTinyproxy(w.dir.path, "proxyB", w.error);
    return {};
}

std::string proxyUrl(const tinyproxyServer& p) {
    return "http://127.0.0.1:" + std::to_string(p.port);
}

// Replaces "{A}", "{B}" and "{ADDR}" in an environment entry.
std::string expand(std::string entry, const proxyWorld& w) {
    auto put = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = entry.find(key)) != std::string::npos;)
            entry.replace(at, key.size(), value);
    };
    put("{A}", proxyUrl(*w.a));
    put("{A-bare}", "127.0.0.1:" + std::to_string(w.a->port));
    put("{B}", proxyUrl(*w.b));
    put("{ADDR}", *w.address);
    put("{NET}", w.address->substr(0, w.address->rfind('.')) + ".0/24");
    return entry;
}

std::string logsOf(const proxyWorld& w) {
    std::string s = "proxy A:\n";
    for (const auto& l : proxiedRequests(*w.a))
        s += "  " + l + "\n";
    s += "proxy B:\n";
    for (const auto& l : proxiedRequests(*w.b))
        s += "  " + l + "\n";
    return s;
}

struct envRow {
    const char* name;
    std::vector<std::string> env;
    route expected;
};

}  // namespace

// An http upstream: HTTP_PROXY (else http_proxy), NO_PROXY (else no_proxy),
// HTTPS_PROXY not used.
TEST(ProxyEnv, HttpUpstream) {
    proxyWorld w;
    if (auto why = buildWorld(w); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.a && w.b) << w.error;
    std::string error;
    auto fake = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}}), .host = *w.address},
        &error);
    ASSERT_TRUE(fake) << error;
    const std::string target = mockllm::baseUrl(*fake) + "/v1/models";

    const envRow rows[] = {
        {"no variables", {}, route::direct},
        {"HTTP_PROXY", {"HTTP_PROXY={A}"}, route::proxyA},
        {"http_proxy", {"http_proxy={A}"}, route::proxyA},
        {"HTTP_PROXY without a scheme", {"HTTP_PROXY={A-bare}"}, route::proxyA},
        {"HTTP_PROXY wins over http_proxy", {"HTTP_PROXY={A}", "http_proxy={B}"}, route::proxyA},
        {"HTTP_PROXY wins over http_proxy, swapped",
         {"HTTP_PROXY={B}", "http_proxy={A}"},
         route::proxyB},
        {"an empty HTTP_PROXY counts as unset", {"HTTP_PROXY=", "http_proxy={B}"}, route::proxyB},
        {"HTTPS_PROXY is not for http", {"HTTPS_PROXY={A}", "https_proxy={A}"}, route::direct},
        {"NO_PROXY names the address", {"HTTP_PROXY={A}", "NO_PROXY={ADDR}"}, route::direct},
        {"no_proxy names the address", {"HTTP_PROXY={A}", "no_proxy={ADDR}"}, route::direct},
        {"NO_PROXY in a list with spaces",
         {"HTTP_PROXY={A}", "NO_PROXY=example.invalid, {ADDR}"},
         route::direct},
        {"NO_PROXY as a network", {"HTTP_PROXY={A}", "NO_PROXY={NET}"}, route::direct},
        {"NO_PROXY star", {"HTTP_PROXY={A}", "NO_PROXY=*"}, route::direct},
        {"NO_PROXY wins over no_proxy",
         {"HTTP_PROXY={A}", "NO_PROXY=example.invalid", "no_proxy={ADDR}"},
         route::proxyA},
        {"NO_PROXY naming another host",
         {"HTTP_PROXY={A}", "NO_PROXY=example.invalid"},
         route::proxyA},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> env = {"PROXY_URL=ws://127.0.0.1:1/supply",
                                        "SUPPLIER_KEY=sk-supplier",
                                        "UPSTREAM_URL=" + mockllm::baseUrl(*fake)};
        for (const auto& e : r.env)
            env.push_back(expand(e, w));
        size_t beforeA = proxiedRequests(*w.a).size(), beforeB = proxiedRequests(*w.b).size();
        mockllm::clearRecords(*fake);

        auto o = runConnectorStartup(env, 20s);
        EXPECT_TRUE(o.discovered) << o.err;
        EXPECT_EQ(o.status, 0) << o.err;

        auto reqs = mockllm::requests(*fake);
        ASSERT_EQ(reqs.size(), 1u) << logsOf(w);
        auto via = mockllm::headerValue(reqs[0], "Via");
        auto a = proxiedRequests(*w.a), b = proxiedRequests(*w.b);
        std::vector<std::string> newA(a.begin() + static_cast<long>(beforeA), a.end());
        std::vector<std::string> newB(b.begin() + static_cast<long>(beforeB), b.end());
        const std::vector<std::string> proxied = {"GET " + target + " HTTP/1.1"};
        const std::vector<std::string> none;
        EXPECT_EQ(newA, r.expected == route::proxyA ? proxied : none) << routeName(r.expected);
        EXPECT_EQ(newB, r.expected == route::proxyB ? proxied : none) << routeName(r.expected);
        EXPECT_EQ(via.has_value(), r.expected != route::direct) << via.value_or("");
    }
}

// Loopback names and addresses are never proxied, whatever the variables say.
TEST(ProxyEnv, LoopbackIsNeverProxied) {
    proxyWorld w;
    if (auto why = buildWorld(w); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.a && w.b) << w.error;

    struct target {
        const char* host;   // where the fake listens
        const char* inUrl;  // how the upstream URL names it
    };
    const target targets[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "localhost"},
        {"::1", "[::1]"},
        {"127.1.2.3", "127.1.2.3"},
    };
    const std::vector<std::string> everything = {"HTTP_PROXY={A}", "http_proxy={A}",
                                                 "HTTPS_PROXY={A}", "https_proxy={A}"};
    std::vector<std::string> withOtherExclusions(everything);
    withOtherExclusions.push_back("NO_PROXY=example.invalid");
    withOtherExclusions.push_back("no_proxy=example.invalid");

    for (const auto& t : targets) {
        std::string error;
        auto fake = mockllm::startServer(
            {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}}), .host = t.host},
            &error);
        ASSERT_TRUE(fake) << error;
        const std::string base =
            "http://" + std::string(t.inUrl) + ":" + std::to_string(mockllm::port(*fake));
        for (const std::vector<std::string>* env :
             std::initializer_list<const std::vector<std::string>*>{&everything,
                                                                    &withOtherExclusions}) {
            SCOPED_TRACE(base + (env == &everything ? "" : " with other exclusions"));
            std::vector<std::string> full = {"PROXY_URL=ws://127.0.0.1:1/supply",
                                             "SUPPLIER_KEY=sk-supplier", "UPSTREAM_URL=" + base};
            for (const auto& e : *env)
                full.push_back(expand(e, w));
            mockllm::clearRecords(*fake);
            auto o = runConnectorStartup(full, 20s);
            EXPECT_TRUE(o.discovered) << o.err;
            auto reqs = mockllm::requests(*fake);
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_FALSE(mockllm::headerValue(reqs[0], "Via").has_value());
        }
    }
    EXPECT_TRUE(proxiedRequests(*w.a).empty()) << logsOf(w);
}

// An https upstream: HTTPS_PROXY (else https_proxy) carries a CONNECT tunnel;
// HTTP_PROXY is not used; NO_PROXY excludes.
TEST(ProxyEnv, HttpsUpstream) {
    proxyWorld w;
    if (auto why = buildWorld(w); !why.empty()) GTEST_SKIP() << why;
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.a && w.b) << w.error;
    std::string error;
    auto pki = makeTestPki(w.dir.path, {*w.address}, error);
    ASSERT_TRUE(pki) << error;
    auto fake = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}})}, &error);
    ASSERT_TRUE(fake) << error;
    auto web = startNginx(w.dir.path, *pki,
                          {.backendPort = mockllm::port(*fake),
                           .sites = {{.name = "h2", .http2 = true, .addresses = {*w.address}}}},
                          error);
    ASSERT_TRUE(web) << error;
    const std::string hostPort = *w.address + ":" + std::to_string(web->ports[0]);

    const envRow rows[] = {
        {"HTTPS_PROXY", {"HTTPS_PROXY={A}"}, route::proxyA},
        {"https_proxy", {"https_proxy={A}"}, route::proxyA},
        {"HTTPS_PROXY wins over https_proxy",
         {"HTTPS_PROXY={B}", "https_proxy={A}"},
         route::proxyB},
        {"HTTP_PROXY is not for https", {"HTTP_PROXY={A}", "http_proxy={A}"}, route::direct},
        {"NO_PROXY names the address", {"HTTPS_PROXY={A}", "NO_PROXY={ADDR}"}, route::direct},
    };
    size_t entries = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> env = {
            "PROXY_URL=ws://127.0.0.1:1/supply", "SUPPLIER_KEY=sk-supplier",
            "UPSTREAM_URL=https://" + hostPort, "SSL_CERT_FILE=" + pki->caCert};
        for (const auto& e : r.env)
            env.push_back(expand(e, w));
        size_t beforeA = proxiedRequests(*w.a).size(), beforeB = proxiedRequests(*w.b).size();
        auto o = runConnectorStartup(env, 20s);
        EXPECT_TRUE(o.discovered) << o.err;
        EXPECT_EQ(o.status, 0) << o.err;

        auto seen = waitAccessLog(*web, ++entries, 5s);
        ASSERT_EQ(seen.size(), entries);
        EXPECT_EQ(seen.back().uri, "/v1/models");
        EXPECT_EQ(seen.back().protocol, "HTTP/2.0");  // h2 inside the tunnel too
        auto a = proxiedRequests(*w.a), b = proxiedRequests(*w.b);
        std::vector<std::string> newA(a.begin() + static_cast<long>(beforeA), a.end());
        std::vector<std::string> newB(b.begin() + static_cast<long>(beforeB), b.end());
        const std::vector<std::string> tunnel = {"CONNECT " + hostPort + " HTTP/1.1"};
        const std::vector<std::string> none;
        EXPECT_EQ(newA, r.expected == route::proxyA ? tunnel : none) << logsOf(w);
        EXPECT_EQ(newB, r.expected == route::proxyB ? tunnel : none) << logsOf(w);
    }
}

// The proxy link never goes through a proxy, for "ws" and "wss" alike, even
// to an address that is not loopback and with every variable set.
TEST(ProxyEnv, ProxyLinkIgnoresTheVariables) {
    proxyWorld w;
    if (auto why = buildWorld(w); !why.empty()) GTEST_SKIP() << why;
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.a && w.b) << w.error;
    std::string error;
    auto pki = makeTestPki(w.dir.path, {*w.address}, error);
    ASSERT_TRUE(pki) << error;
    // The "proxy" side: the fake answers the opening request with 404, so
    // every dial ends after its request; discovery uses a loopback upstream.
    auto hub = mockllm::startServer({.onRequest = nullptr, .host = *w.address}, &error);
    ASSERT_TRUE(hub) << error;
    auto upstream = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}})}, &error);
    ASSERT_TRUE(upstream) << error;
    auto web = startNginx(w.dir.path, *pki,
                          {.backendHost = *w.address,
                           .backendPort = mockllm::port(*hub),
                           .sites = {{.name = "hub", .addresses = {*w.address}}}},
                          error);
    ASSERT_TRUE(web) << error;

    const std::string wsUrl =
        "ws://" + *w.address + ":" + std::to_string(mockllm::port(*hub)) + "/supply";
    const std::string wssUrl =
        "wss://" + *w.address + ":" + std::to_string(web->ports[0]) + "/supply";
    for (const auto& url : {wsUrl, wssUrl}) {
        SCOPED_TRACE(url);
        mockllm::clearRecords(*hub);
        std::vector<std::string> env = {"PROXY_URL=" + url, "SUPPLIER_KEY=sk-supplier",
                                        "UPSTREAM_URL=" + mockllm::baseUrl(*upstream),
                                        "SSL_CERT_FILE=" + pki->caCert};
        for (const char* e : {"HTTP_PROXY={A}", "http_proxy={A}", "HTTPS_PROXY={A}",
                              "https_proxy={A}", "ALL_PROXY={A}", "all_proxy={A}"})
            env.push_back(expand(e, w));
        auto o = runConnectorStartup(env, 20s);
        EXPECT_TRUE(o.discovered) << o.err;
        auto reqs = mockllm::requests(*hub);
        ASSERT_FALSE(reqs.empty()) << o.err;
        EXPECT_EQ(reqs[0].target, "/supply");
        EXPECT_EQ(mockllm::headerValue(reqs[0], "Authorization"), "Bearer sk-supplier");
        if (url == wsUrl) {
            EXPECT_FALSE(mockllm::headerValue(reqs[0], "Via").has_value());
        }
    }
    EXPECT_TRUE(proxiedRequests(*w.a).empty()) << logsOf(w);
}

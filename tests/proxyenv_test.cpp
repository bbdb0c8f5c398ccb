// The standard proxy variables, with the connector executable as a child
// process (the variables are read once per process): two tinyproxy instances
// as forward proxies, the mockllm fake (and nginx for https) on an address of
// this machine that is not a loopback address, so that the way a request took
// shows in the proxies' logs and in the "Via" header tinyproxy adds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"

using namespace std::chrono_literals;

namespace {

// The way a request is expected to take; the rows below name one, and the tests compare it with
// the proxies' logs.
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

// Everything a test needs to tell a proxied request from a direct one. Members are destroyed in
// reverse order, so both proxies go before the directory they were started in.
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
    // A proxy that fails to start is a test failure, not a reason to skip: the return value stays
    // empty and the message goes to w.error. Callers therefore check the returned reason first and
    // then assert that both w.a and w.b are set. B is not tried when A failed.
    w.a = startTinyproxy(w.dir.path, "proxyA", w.error);
    if (w.a) w.b = startTinyproxy(w.dir.path, "proxyB", w.error);
    return {};
}

std::string proxyUrl(const tinyproxyServer& p) {
    return "http://127.0.0.1:" + std::to_string(p.port);
}

// Replaces "{A}", "{B}" and "{ADDR}" in an environment entry.
std::string expand(std::string entry, const proxyWorld& w) {
    // Replaces every occurrence of key, searching from the start again each time, so a value must
    // never contain its own key or the loop would not end.
    auto put = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = entry.find(key)) != std::string::npos;)
            entry.replace(at, key.size(), value);
    };
    put("{A}", proxyUrl(*w.a));
    // The closing brace is part of each key, so "{A}" does not match inside "{A-bare}" and the
    // order of these calls does not matter.
    put("{A-bare}", "127.0.0.1:" + std::to_string(w.a->port));
    put("{B}", proxyUrl(*w.b));
    put("{ADDR}", *w.address);
    put("{NET}", w.address->substr(0, w.address->rfind('.')) + ".0/24");
    return entry;
}

// Both proxies' request lines as text for failure messages; it dereferences w.a and w.b, so both
// must be running.
std::string logsOf(const proxyWorld& w) {
    std::string s = "proxy A:\n";
    for (const auto& l : proxiedRequests(*w.a))
        s += "  " + l + "\n";
    s += "proxy B:\n";
    for (const auto& l : proxiedRequests(*w.b))
        s += "  " + l + "\n";
    return s;
}

// One case of a table: env holds entries that still contain placeholders, which expand fills in
// once the ports and the address are known.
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
    // The fake listens on the non-loopback address, because a loopback upstream would be reached
    // directly whatever the row sets.
    auto fake = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}}), .host = *w.address},
        &error);
    ASSERT_TRUE(fake) << error;
    const std::string target = mockllm::baseUrl(*fake) + "/v1/models";

    // Pairs of rows with A and B swapped show that the variable's name decides, not which proxy
    // happens to be given. Rows for exclusions keep HTTP_PROXY set, so a direct request there can
    // only come from the exclusion.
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
        // PROXY_URL names a port on which the test starts no hub; these runs are judged by the
        // discovery request alone.
        std::vector<std::string> env = {"PROXY_URL=ws://127.0.0.1:1/supply",
                                        "SUPPLIER_KEY=sk-supplier",
                                        "UPSTREAM_URL=" + mockllm::baseUrl(*fake)};
        for (const auto& e : r.env)
            env.push_back(expand(e, w));
        // The proxies and their logs live for the whole test, so the counts before the run mark
        // where this row's entries begin. With 3 lines before and 4 after, only the fourth is
        // compared.
        size_t beforeA = proxiedRequests(*w.a).size(), beforeB = proxiedRequests(*w.b).size();
        mockllm::clearRecords(*fake);

        auto o = runConnectorStartup(env, 20s);
        EXPECT_TRUE(o.discovered) << o.err;
        EXPECT_EQ(o.status, 0) << o.err;

        auto reqs = mockllm::requests(*fake);
        // Exactly one request must have arrived since the records were cleared. This is an
        // assertion because reqs[0] is read next.
        ASSERT_EQ(reqs.size(), 1u) << logsOf(w);
        auto via = mockllm::headerValue(reqs[0], "Via");
        auto a = proxiedRequests(*w.a), b = proxiedRequests(*w.b);
        std::vector<std::string> newA(a.begin() + static_cast<long>(beforeA), a.end());
        std::vector<std::string> newB(b.begin() + static_cast<long>(beforeB), b.end());
        // A forward proxy is sent the absolute URL in the request line, so the logged line holds
        // the full target and not just /v1/models.
        const std::vector<std::string> proxied = {"GET " + target + " HTTP/1.1"};
        const std::vector<std::string> none;
        // Both logs are checked in each row: the expected proxy must show exactly this one line
        // and the other must show nothing, so a request sent to the wrong proxy fails twice.
        EXPECT_EQ(newA, r.expected == route::proxyA ? proxied : none) << routeName(r.expected);
        EXPECT_EQ(newB, r.expected == route::proxyB ? proxied : none) << routeName(r.expected);
        // A second witness, independent of the logs: the header as the upstream received it.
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
    // Every variable points at proxy A, which is why only A's log needs to be empty at the end.
    const std::vector<std::string> everything = {"HTTP_PROXY={A}", "http_proxy={A}",
                                                 "HTTPS_PROXY={A}", "https_proxy={A}"};
    // An exclusion list that names some other host must not replace the built-in rule for
    // loopback.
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
        // Iterating over pointers avoids copying the vectors and lets the trace below tell the two
        // sets apart by address.
        for (const std::vector<std::string>* env :
             std::initializer_list<const std::vector<std::string>*>{&everything,
                                                                    &withOtherExclusions}) {
            SCOPED_TRACE(base + (env == &everything ? "" : " with other exclusions"));
            std::vector<std::string> full = {"PROXY_URL=ws://127.0.0.1:1/supply",
                                             "SUPPLIER_KEY=sk-supplier", "UPSTREAM_URL=" + base};
            for (const auto& e : *env)
                full.push_back(expand(e, w));
            // Both environments use the same fake, so its records are cleared to keep the count
            // below at one per run.
            mockllm::clearRecords(*fake);
            auto o = runConnectorStartup(full, 20s);
            EXPECT_TRUE(o.discovered) << o.err;
            auto reqs = mockllm::requests(*fake);
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_FALSE(mockllm::headerValue(reqs[0], "Via").has_value());
        }
    }
    // Nothing in this test may reach the proxy, so the log is checked once for all the runs
    // together instead of by the difference per run.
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
    // The certificate is issued for the non-loopback address, since that is what the upstream URL
    // names; SSL_CERT_FILE later hands the connector the matching CA.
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
    // nginx terminates TLS here and passes the requests to the fake, so this is the address the
    // CONNECT line must name.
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
    // Counts the entries expected in nginx's access log, which grows over all the rows.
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

        // The log is polled, as an entry may appear after the connector already has its answer.
        // Each row adds one, so the third row waits for three entries and then looks at the last.
        auto seen = waitAccessLog(*web, ++entries, 5s);
        ASSERT_EQ(seen.size(), entries);
        EXPECT_EQ(seen.back().uri, "/v1/models");
        EXPECT_EQ(seen.back().protocol, "HTTP/2.0");  // h2 inside the tunnel too
        auto a = proxiedRequests(*w.a), b = proxiedRequests(*w.b);
        std::vector<std::string> newA(a.begin() + static_cast<long>(beforeA), a.end());
        std::vector<std::string> newB(b.begin() + static_cast<long>(beforeB), b.end());
        // For https the proxy sees only the host and port to tunnel to, not the path. The Via
        // header is not checked here, as a proxy cannot add one inside the encrypted tunnel.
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
    // For wss, nginx takes the TLS connection and forwards the opening request to the same fake
    // hub, so both URLs can be checked in one place.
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
        // The variables for all schemes are set too, so that a client library's own reading of
        // them would also show up. The upstream is on loopback, so discovery adds nothing to the
        // proxy's log either.
        for (const char* e : {"HTTP_PROXY={A}", "http_proxy={A}", "HTTPS_PROXY={A}",
                              "https_proxy={A}", "ALL_PROXY={A}", "all_proxy={A}"})
            env.push_back(expand(e, w));
        auto o = runConnectorStartup(env, 20s);
        EXPECT_TRUE(o.discovered) << o.err;
        auto reqs = mockllm::requests(*hub);
        // The number of dials is left open, since the connector may try again before it stops; the
        // first request is enough for the checks.
        ASSERT_FALSE(reqs.empty()) << o.err;
        EXPECT_EQ(reqs[0].target, "/supply");
        EXPECT_EQ(mockllm::headerValue(reqs[0], "Authorization"), "Bearer sk-supplier");
        // Over ws the hub sees the connector's own request. Over wss nginx stands in between, and
        // there the empty log checked at the end has to do.
        if (url == wsUrl) {
            EXPECT_FALSE(mockllm::headerValue(reqs[0], "Via").has_value());
        }
    }
    EXPECT_TRUE(proxiedRequests(*w.a).empty()) << logsOf(w);
}

namespace {

// A forward proxy on 127.0.0.1 that opens a tunnel for the first `tunnels`
// CONNECT requests (to IPv4 targets) and answers every later request with
// `refusal`, so one run can pass discovery and then be refused.
class gateProxy {
  public:
    // Binds to port 0, so the kernel picks a free port and getsockname reads it back. When a step
    // fails the port stays 0 and no thread starts, which the destructor copes with through
    // joinable().
    gateProxy(int tunnels, std::string refusal) : tunnels_(tunnels), refusal_(std::move(refusal)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters: the acceptor is joined first because it is the one that adds to workers_,
    // so the loop over the workers then sees a vector that no longer changes. The listening socket
    // is closed last, when nothing polls it any more.
    ~gateProxy() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_)
            t.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, as workers may still be adding lines while a test reads
    // them.
    std::vector<std::string> requestLines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a stop goes unnoticed; a timeout or an interrupted
            // poll just leads back to the check of stop_.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
        }
    }
    // Reads until the end of the request head (bounded by the stop flag).
    bool readHead(int c, std::string& head) {
        char buf[4096];
        // A head may arrive in several pieces, so reading goes on until the blank line is in the
        // collected text. End of stream before that counts as failure, and so does a stop.
        while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return false;
            head.append(buf, static_cast<size_t>(n));
        }
        return !stop_;
    }
    void serve(int c) {
        std::string head;
        if (!readHead(c, head)) return (void)close(c);
        std::string line = head.substr(0, head.find("\r\n"));
        bool tunnel;
        {
            // Recording the line and taking a tunnel happen under one lock, so two connections
            // cannot both claim the last one. With tunnels_ at 1, the first CONNECT gets through
            // and the second is refused.
            std::lock_guard lock(mu_);
            lines_.push_back(line);
            tunnel = line.starts_with("CONNECT ") && tunnels_ > 0;
            if (tunnel) --tunnels_;
        }
        if (!tunnel) {
            (void)!write(c, refusal_.data(), refusal_.size());
            close(c);
            return;
        }
        std::string target = line.substr(8, line.rfind(' ') - 8);
        size_t colon = target.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
        inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
        int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(up);
            close(c);
            return;
        }
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(c, ok.data(), ok.size());
        char buf[16384];
        // Copies bytes both ways without looking at them, index 1 - i being the other side.
        while (!stop_) {
            pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                // Hang-up and error are read like data, so that read reports the end and the loop
                // stops instead of spinning.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                // End of stream, an error or a short write on either side ends the tunnel in both
                // directions.
                open = n > 0 && write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
            }
            if (!open) break;
        }
        close(up);
        close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // CONNECT requests that may still be tunnelled; like lines_, guarded by mu_ once the threads
    // run.
    int tunnels_;
    std::string refusal_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // Mutable so that the const requestLines can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

const std::string proxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

// An https upstream (nginx with the test CA, in front of the mockllm fake) on
// this machine's non-loopback address, so that requests to it take the proxy.
struct httpsUpstream {
    proxyWorld w;
    std::optional<testPki> pki;
    mockllm::serverHandle fake;
    std::optional<nginxServer> web;
    std::string error;
};

// Empty when ready; otherwise why the test must be skipped (or, in `error`,
// why it failed).
std::string startHttpsUpstream(httpsUpstream& u) {
    // Each step needs the one before it: nginx needs the certificates and the fake's port. A
    // missing program is returned as a reason to skip, while a later failure returns an empty
    // string and leaves web unset, which the tests assert on.
    if (auto why = buildWorld(u.w); !why.empty()) return why;
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) return why;
    u.pki = makeTestPki(u.w.dir.path, {*u.w.address}, u.error);
    if (!u.pki) return {};
    u.fake = mockllm::startServer({.onRequest = mockllm::openAiHandler({.models = {"mock-model"}})},
                                  &u.error);
    if (!u.fake) return {};
    // The order of the sites fixes the order of the ports: ports[0] speaks HTTP/2 and ports[1]
    // HTTP/1.1.
    u.web = startNginx(u.w.dir.path, *u.pki,
                       {.backendPort = mockllm::port(*u.fake),
                        .sites = {{.name = "h2", .http2 = true, .addresses = {*u.w.address}},
                                  {.name = "h1", .addresses = {*u.w.address}}}},
                       u.error);
    return {};
}

// A fixed id, so that messages can be matched by their exact beginning; its letters need no
// escaping in JSON.
const std::string requestId(64, 'q');

std::string requestText() {
    // The body is itself JSON carried as a string, hence the escaped quotes inside the raw
    // literal.
    return R"({"type":"request","id":")" + requestId +
           R"(","body":"{\"model\":\"mock-model\",\"stream\":true,\"messages\":[]}"})";
}

// The data of every chunk of `id`, decoded and concatenated.
std::string chunkData(const std::vector<std::string>& messages) {
    std::string all;
    // Matching by prefix relies on the connector writing type, id and data in this order; a
    // message laid out differently is passed over and the comparison in the test then fails.
    const std::string prefix = R"({"type":"chunk","id":")" + requestId + R"(","data":")";
    for (const auto& m : messages) {
        if (!m.starts_with(prefix)) continue;
        // The data runs from the end of the prefix to the next quote, which base64 text cannot
        // contain. Each chunk is decoded by itself, because each may end in its own padding and
        // joining the encoded texts first would break the decoding.
        auto data = fakeProxy::unbase64(
            m.substr(prefix.size(), m.find('"', prefix.size()) - prefix.size()));
        if (data) all += *data;
    }
    return all;
}

bool isFinal(const std::string& m) {
    return m.starts_with(R"({"type":"done")") || m.starts_with(R"({"type":"error")");
}

// Runs the connector linked to a fake hub with `env`, hands it one request
// once the hello is in, and returns the link's messages once the request has
// ended (or after 20 s).
std::vector<std::string> relayOne(std::vector<std::string> env, std::string& log) {
    // An empty result stands for a hub that did not start or a hello that never came, so callers
    // assert that it is not empty before they use back().
    auto px = fakeProxy::start({});
    if (!px) return {};
    env.push_back("PROXY_URL=" + fakeProxy::url(*px));
    env.push_back("SUPPLIER_KEY=sk-supplier");
    childProcess c = spawnConnector({}, env);
    std::vector<std::string> seen;
    // The request may be sent only once the link's first message has arrived.
    if (fakeProxy::waitMessages(*px, 0, 1, 20s)) {
        fakeProxy::sendText(*px, 0, requestText());
        fakeProxy::waitMessagesWhere(
            *px, 0,
            [](const std::vector<std::string>& ms) {
                return std::any_of(ms.begin(), ms.end(), isFinal);
            },
            20s);
        // The messages are copied before the connector is told to stop, so nothing it sends while
        // shutting down gets in.
        seen = fakeProxy::connection(*px, 0).messages;
    }
    sendSignal(c, SIGTERM);
    waitExit(c, 10s);
    reap(c);
    // The log is taken after the child has ended, so that it includes what was written during
    // shutdown.
    log = c.err;
    return seen;
}

}  // namespace

// Streams through an HTTPS_PROXY tunnel reach the hub byte for byte, over
// HTTP/2 and HTTP/1.1 alike: the proxy's own answer to CONNECT is never taken
// for the upstream's.
TEST(ProxyEnv, RelayThroughATunnel) {
    httpsUpstream u;
    if (auto why = startHttpsUpstream(u); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(u.w.a && u.web) << u.w.error << u.error;
    for (size_t site = 0; site < 2; ++site) {
        SCOPED_TRACE(site == 0 ? "h2" : "http/1.1");
        std::string log;
        auto seen = relayOne(
            {"UPSTREAM_URL=https://" + *u.w.address + ":" + std::to_string(u.web->ports[site]),
             "SSL_CERT_FILE=" + u.pki->caCert, expand("HTTPS_PROXY={A}", u.w)},
            log);
        ASSERT_FALSE(seen.empty()) << log;
        // Comparing the whole body catches lost, repeated or reordered bytes, and also any of the
        // proxy's CONNECT answer leaking into the stream.
        EXPECT_EQ(chunkData(seen), mockllm::chatStreamBody()) << log;
        ASSERT_TRUE(isFinal(seen.back()));
        EXPECT_TRUE(
            seen.back().starts_with(R"({"type":"done","id":")" + requestId + R"(","status":200)"))
            << seen.back();
        // The proxy's log is not reset between the two sites, so the count is a lower bound and
        // not an exact number.
        auto tunnels = proxiedRequests(*u.w.a);
        EXPECT_GE(std::count_if(tunnels.begin(), tunnels.end(),
                                [](const std::string& l) { return l.starts_with("CONNECT "); }),
                  2)
            << logsOf(u.w);
    }
}

// A proxy that refuses the tunnel: no upstream answered, so discovery fails as
// a request that got no answer, and a relay ends with an error that carries
// no status (the proxy's status is not the upstream's).
TEST(ProxyEnv, RefusedTunnelIsNoAnswer) {
    httpsUpstream u;
    if (auto why = startHttpsUpstream(u); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(u.web) << u.error;
    const std::string upstream =
        "UPSTREAM_URL=https://" + *u.w.address + ":" + std::to_string(u.web->ports[0]);
    const std::string roots = "SSL_CERT_FILE=" + u.pki->caCert;
    const std::string refusals[] = {
        proxyAuthRequired,
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.substr(0, refusal.find('\r')));
        {
            // No tunnels at all: the discovery request itself is refused. Each block has a gate of
            // its own, because the allowance is used up and the request lines are counted from
            // zero.
            gateProxy gate(0, refusal);
            auto o = runConnectorStartup(
                {"PROXY_URL=ws://127.0.0.1:1/supply", "SUPPLIER_KEY=sk-supplier", upstream, roots,
                 "HTTPS_PROXY=" + gate.url()},
                20s);
            EXPECT_FALSE(o.discovered);
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find("model discovery request failed"), std::string::npos) << o.err;
            // One line means that the refusal ended discovery without another attempt.
            EXPECT_EQ(gate.requestLines().size(), 1u);
        }
        {
            gateProxy gate(1, refusal);  // discovery's tunnel only
            std::string log;
            // The first CONNECT passes, so the connector finds its model and says hello; the
            // relayed request then needs a second tunnel and meets the refusal.
            auto seen = relayOne({upstream, roots, "HTTPS_PROXY=" + gate.url()}, log);
            ASSERT_FALSE(seen.empty()) << log;
            // The whole message is compared, so that an added status field, such as the proxy's
            // 407, would fail the test.
            EXPECT_EQ(seen.back(), R"({"type":"error","id":")" + requestId + "\"}\n") << log;
            // Discovery's tunnel and the single refused one, so the relay was not tried again.
            EXPECT_EQ(gate.requestLines().size(), 2u);
        }
    }
}

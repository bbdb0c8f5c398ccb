// The upstream client and the proxy link over real TLS: nginx with a private
// test CA in front of the mockllm fake. nginx's access log shows what the
// connector negotiated (HTTP version, TLS version, session reuse, server name,
// ALPN) and the Authorization it sent.
//
// Trusted roots are resolved once per process. The in-process tests make the
// test CA the process's roots before anything else resolves them; when the
// process already resolved others (the whole binary run at once), such a test
// runs itself again in a fresh process. Cases that need other roots run the
// connector executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/tls.hpp"
#include "child.hpp"
#include "codecs/wire.hpp"
#include "link/tlssession.hpp"
#include "link/websocket.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"
#include "upstream/discovery.hpp"
#include "upstream/http.hpp"
#include "upstream/relay.hpp"
#include "upstream_fixture.hpp"

using namespace connector;

using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string upstreamKey = "sk-upstream-7f3a";
const std::string discoveryFailed = "model discovery request failed";
const std::set<std::string> modernTls = {"TLSv1.2", "TLSv1.3"};

using uptest::scopedEnv;

// Makes `caFile` the trusted roots of this process; false when the process has
// resolved its roots already (to something else).
bool trustForThisProcess(const std::string& caFile) {
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return trustedRoots().file == caFile;
}

// Runs the current test again, alone, in a fresh process of this binary, and
// reports its result as this test's.
void rerunInFreshProcess() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!entry.starts_with("SSL_CERT_FILE=") && !entry.starts_with("SSL_CERT_DIR="))
            env.push_back(entry);
    }
    childProcess c = spawnChild({"/proc/self/exe", "--gtest_filter=" + filter}, env);
    auto status = waitExit(c, 240s);
    reap(c);
    if (status == 0 && c.out.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "skipped in a fresh process:\n" << c.out;
    EXPECT_EQ(status, 0) << "in a fresh process:\n" << c.out << c.err;
}

// Runs `body` on a fresh loop; the context it gets ends after `limit`.
void runOnLoop(const std::function<asio::awaitable<void>(asio::any_io_executor, context)>& body,
               std::chrono::seconds limit) {
    asio::io_context io;
    context ctx = withTimeout(newContext(io.get_executor()), limit);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body(io.get_executor(), ctx);
            finished = true;
            cancel(ctx);  // its deadline timer would keep the loop busy
        },
        asio::detached);
    io.run_for(limit + 5s);
    EXPECT_TRUE(finished) << "the loop did not finish";
}

struct relayRecord {
    std::vector<message> sent;
    std::string chunks;  // the data of every chunk, concatenated
};

message chatRequest() {
    message m;
    m.type = "request";
    m.id = std::string(64, 'r');
    m.body = R"({"model":"mock-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    return m;
}

// The fake's handler: a model list, and a chat stream that holds its second
// half until the gate opens (so the first half must reach the relay while the
// stream is still open: nothing on the way may buffer it).
mockllm::handler streamingHandler(const std::string& gate, const mockllm::chatStreamOptions& o) {
    return [gate, o](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target == "/v1/models") return mockllm::answerModelList(r, {"alpha", "beta"});
        auto events = mockllm::chatStreamEvents(o);
        mockllm::sendHead(
            r, 200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
        for (size_t i = 0; i < events.size(); ++i) {
            if (i == events.size() / 2) mockllm::waitGate(r, gate);
            mockllm::sendChunk(r, events[i]);
        }
        mockllm::endChunks(r);
    };
}

// Relays one request through a fresh upstream client (connection cap 4, 30 s
// head limit); the first chunk opens the fake's gate.
asio::awaitable<relayRecord> relayOnce(asio::any_io_executor ex, const context& ctx,
                                       const std::string& base, mockllm::server& fake,
                                       const std::string& gate) {
    relayRecord rec;
    auto client = newHttpClient(ex, {.maxHostConnections = 4, .headerLimit = 30s});
    sendFn send = [&](const message& m) -> asio::awaitable<bool> {
        rec.sent.push_back(m);
        if (m.type == "chunk") {
            if (rec.chunks.empty()) mockllm::openGate(fake, gate);
            rec.chunks += m.data;
        }
        co_return true;
    };
    co_await relay(ctx, *client, base, send, chatRequest());
    closeIdleConnections(*client);
    co_return rec;
}

asio::awaitable<discoveryResult> discoverWith(asio::any_io_executor ex, const context& ctx,
                                              const std::string& base) {
    auto client = newHttpClient(ex, {.exchangeLimit = 30s});
    auto r = co_await discoverModels(ctx, *client, base, "");
    closeIdleConnections(*client);
    co_return r;
}

// The test CA, the fake upstream and nginx with the given sites in front of it.
struct tlsWorld {
    tempDir dir;
    std::optional<testPki> pki;
    mockllm::serverHandle fake;
    std::optional<nginxServer> web;
    std::string error;  // why the world could not be built
};

// Makes the PKI only (so the trusted roots can be settled before any server starts).
void makePki(tlsWorld& w, const std::vector<std::string>& extraIps = {}) {
    auto ca = linkrig::makeTestCa(w.error, extraIps);
    if (!ca) return;
    w.dir = std::move(ca->dir);
    w.pki = std::move(ca->pki);
}

void startServers(tlsWorld& w, std::vector<nginxSite> sites, mockllm::handler h) {
    if (!w.pki) return;
    w.fake = mockllm::startServer({.onRequest = std::move(h)}, &w.error);
    if (!w.fake) return;
    w.web = startNginx(w.dir.path, *w.pki,
                       {.backendPort = mockllm::port(*w.fake), .sites = std::move(sites)}, w.error);
}

std::string httpsBase(const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
}

std::vector<accessEntry> entriesFor(const std::vector<accessEntry>& all, std::uint16_t port) {
    std::vector<accessEntry> out;
    for (const auto& e : all)
        if (e.port == port) out.push_back(e);
    return out;
}

std::string describe(const std::vector<accessEntry>& entries) {
    std::string s;
    for (const auto& e : entries)
        s += std::to_string(e.port) + " " + e.protocol + " " + e.tls + " " + e.reused + " " +
             e.serverName + " " + e.alpn + " " + e.method + " " + e.uri + " " +
             std::to_string(e.status) + " conn " + std::to_string(e.connection) + "\n";
    return s;
}

}  // namespace

// Discovery and the relay against each kind of TLS server: HTTP/2 when the
// server picks it by ALPN, HTTP/1.1 otherwise, TLS 1.2 or 1.3, the server name
// sent for a host name and not for an address, Authorization delivered, the
// event stream relayed as it arrives.
TEST(Tls, DiscoveryAndRelayOverHttps) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    if (!trustForThisProcess(w.pki->caCert)) return rerunInFreshProcess();
    scopedEnv key("UPSTREAM_API_KEY", upstreamKey);

    struct row {
        nginxSite site;
        std::string host;
        std::string protocol;  // as nginx saw it
        std::set<std::string> tls;
        std::string alpn;
        std::string serverName;  // SNI as nginx saw it
    };
    const std::vector<row> rows = {
        {{.name = "h2", .http2 = true}, "127.0.0.1", "HTTP/2.0", modernTls, "h2", "-"},
        {{.name = "h1"}, "127.0.0.1", "HTTP/1.1", modernTls, "http/1.1", "-"},
        {{.name = "h2 by name", .http2 = true},
         "localhost",
         "HTTP/2.0",
         modernTls,
         "h2",
         "localhost"},
        {{.name = "h1 by name"}, "localhost", "HTTP/1.1", modernTls, "http/1.1", "localhost"},
        {{.name = "TLS 1.2 only", .http2 = true, .protocols = "TLSv1.2"},
         "127.0.0.1",
         "HTTP/2.0",
         {"TLSv1.2"},
         "h2",
         "-"},
        {{.name = "TLS 1.3 only", .protocols = "TLSv1.3"},
         "127.0.0.1",
         "HTTP/1.1",
         {"TLSv1.3"},
         "http/1.1",
         "-"},
    };
    std::vector<nginxSite> sites;
    for (const auto& r : rows)
        sites.push_back(r.site);
    mockllm::chatStreamOptions stream{.tokens = 6};
    startServers(w, sites, nullptr);
    ASSERT_TRUE(w.fake && w.web) << w.error;

    for (size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.site.name);
        const std::string gate = "more" + std::to_string(i);
        mockllm::setHandler(*w.fake, streamingHandler(gate, stream));
        const std::string base = httpsBase(r.host, w.web->ports[i]);

        discoveryResult found;
        relayRecord rec;
        runOnLoop(
            [&](asio::any_io_executor ex, context ctx) -> asio::awaitable<void> {
                found = co_await discoverWith(ex, ctx, base);
                rec = co_await relayOnce(ex, ctx, base, *w.fake, gate);
            },
            30s);

        EXPECT_EQ(found.error, "");
        EXPECT_EQ(found.models, (std::vector<std::string>{"alpha", "beta"}));
        ASSERT_FALSE(rec.sent.empty());
        EXPECT_EQ(rec.chunks, mockllm::chatStreamBody(stream));
        const message& last = rec.sent.back();
        EXPECT_EQ(last.type, "done");
        EXPECT_EQ(last.status, 200);
        EXPECT_EQ(last.use, (usage{11, 8}));
        for (size_t k = 0; k + 1 < rec.sent.size(); ++k)
            EXPECT_EQ(rec.sent[k].type, "chunk");

        auto seen = entriesFor(waitAccessLog(*w.web, 2 * (i + 1), 5s), w.web->ports[i]);
        ASSERT_EQ(seen.size(), 2u) << describe(seen);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].uri, "/v1/models");
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].uri, "/v1/chat/completions");
        for (const auto& e : seen) {
            EXPECT_EQ(e.protocol, r.protocol);
            EXPECT_TRUE(r.tls.count(e.tls)) << e.tls;
            EXPECT_EQ(e.alpn, r.alpn);
            EXPECT_EQ(e.serverName, r.serverName);
            EXPECT_EQ(e.reused, ".");
            EXPECT_EQ(e.authorization, "Bearer " + upstreamKey);
            EXPECT_EQ(e.status, 200);
        }
    }
    // nginx passed both requests of every row to the fake.
    EXPECT_EQ(mockllm::requests(*w.fake).size(), 2 * rows.size());
}

// Every new connection makes a full handshake. The server resumes sessions
// for a client that offers one (checked with openssl s_client); nginx closes
// each connection after one request, so every request of the connector's one
// client comes on a new connection, and none of them is resumed.
TEST(Tls, EveryNewConnectionIsAFullHandshake) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    if (!trustForThisProcess(w.pki->caCert)) return rerunInFreshProcess();
    startServers(w,
                 {{.name = "h2", .http2 = true, .keepaliveRequests = 1},
                  {.name = "h1", .keepaliveRequests = 1},
                  {.name = "h1 TLS 1.2", .protocols = "TLSv1.2", .keepaliveRequests = 1}},
                 mockllm::openAiHandler({.models = {"alpha"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;

    // The server side can resume: a client that offers its saved session gets "r".
    const std::string openssl = *findProgram("openssl");
    const std::string requestFile = w.dir.path + "/request.txt";
    writeFile(requestFile, "GET /v1/models HTTP/1.0\r\nHost: localhost\r\n\r\n");
    const std::string session = w.dir.path + "/session.pem";
    for (const char* flag : {"-sess_out", "-sess_in"})
        ASSERT_EQ(runProgram({openssl, "s_client", "-quiet", "-connect",
                              "127.0.0.1:" + std::to_string(w.web->ports[1]), "-CAfile",
                              w.pki->caCert, flag, session},
                             requestFile, w.dir.path + "/s_client.out", 20s),
                  0)
            << readFile(w.dir.path + "/s_client.out");
    auto control = waitAccessLog(*w.web, 2, 5s);
    ASSERT_EQ(control.size(), 2u) << describe(control);
    ASSERT_EQ(control[0].reused, ".");
    ASSERT_EQ(control[1].reused, "r") << "the server must resume for the check below to mean "
                                         "anything";

    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string base = httpsBase("127.0.0.1", w.web->ports[i]);
        std::vector<discoveryResult> found;
        runOnLoop(
            [&](asio::any_io_executor ex, context ctx) -> asio::awaitable<void> {
                // One client, hence one session cache, for all three requests.
                auto client = newHttpClient(ex, {.exchangeLimit = 30s});
                for (int k = 0; k < 3; ++k)
                    found.push_back(co_await discoverModels(ctx, *client, base, ""));
                closeIdleConnections(*client);
            },
            30s);
        ASSERT_EQ(found.size(), 3u);
        for (const auto& f : found)
            EXPECT_EQ(f.error, "");
        std::vector<accessEntry> seen;
        for (const auto& e :
             entriesFor(waitAccessLog(*w.web, 2 + 3 * (i + 1), 5s), w.web->ports[i]))
            if (e.protocol != "HTTP/1.0") seen.push_back(e);  // not the openssl check above
        ASSERT_EQ(seen.size(), 3u) << describe(seen);
        std::set<long> connections;
        for (const auto& e : seen) {
            EXPECT_EQ(e.reused, ".") << describe(seen);
            connections.insert(e.connection);
        }
        EXPECT_EQ(connections.size(), 3u) << describe(seen);
    }
}

// A server whose certificate does not name the host, or that speaks only
// TLS 1.1, is refused: discovery fails and the relay reports an error, and
// nothing reaches nginx's HTTP layer.
TEST(Tls, RefusedServersFailDiscoveryAndRelay) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    if (!trustForThisProcess(w.pki->caCert)) return rerunInFreshProcess();
    startServers(
        w,
        {{.name = "wrong name", .wrongName = true},
         {.name = "wrong name h2", .http2 = true, .wrongName = true},
         {.name = "TLS 1.1 only", .protocols = "TLSv1.1", .ciphers = "DEFAULT:@SECLEVEL=0"},
         {.name = "control"},
         {.name = "name in the CN alone", .cnOnly = true}},
        mockllm::openAiHandler({.models = {"mock-model"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;

    struct row {
        const char* name;
        size_t site;
        std::string host;
        bool works;
    };
    const row rows[] = {
        {"certificate without the address", 0, "127.0.0.1", false},
        {"certificate without the name", 0, "localhost", false},
        {"certificate without the name, h2 offered", 1, "localhost", false},
        {"TLS 1.1 only", 2, "127.0.0.1", false},
        {"control: the right certificate", 3, "localhost", true},
        {"the name in the subject CN alone", 4, "localhost", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        mockllm::clearRecords(*w.fake);
        const std::string base = httpsBase(r.host, w.web->ports[r.site]);
        discoveryResult found;
        relayRecord rec;
        runOnLoop(
            [&](asio::any_io_executor ex, context ctx) -> asio::awaitable<void> {
                found = co_await discoverWith(ex, ctx, base);
                rec = co_await relayOnce(ex, ctx, base, *w.fake, "unused");
            },
            30s);
        ASSERT_FALSE(rec.sent.empty());
        if (r.works) {
            EXPECT_EQ(found.error, "");
            EXPECT_EQ(rec.sent.back().type, "done");
            EXPECT_EQ(mockllm::requests(*w.fake).size(), 2u);
        } else {
            EXPECT_EQ(found.error, discoveryFailed);
            ASSERT_EQ(rec.sent.size(), 1u);
            EXPECT_EQ(rec.sent[0].type, "error");
            EXPECT_EQ(rec.sent[0].status, 0);
            EXPECT_EQ(rec.sent[0].id, chatRequest().id);
            EXPECT_TRUE(mockllm::requests(*w.fake).empty());
        }
    }
    auto all = waitAccessLog(*w.web, 2, 5s);
    EXPECT_EQ(all.size(), 2u) << describe(all);
    for (const auto& e : all)
        EXPECT_EQ(e.port, w.web->ports[3]);
}

// A certificate that names its host only in the subject CN, with no subjectAltName, is refused
// by the link and by the upstream client alike (as current clients do), each with a line of its
// own; nothing reaches the server's HTTP layer.
TEST(Tls, CertificatesWithTheNameInTheirCnAloneAreRefused) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    startServers(w, {{.name = "name in the CN alone", .cnOnly = true}},
                 mockllm::openAiHandler({.models = {"mock-model"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;
    const std::string port = std::to_string(w.web->ports[0]);

    childProcess link = spawnConnector(
        {}, {"SSL_CERT_FILE=" + w.pki->caCert, "SUPPLIER_KEY=sk-supplier",
             "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake), "PROXY_URL=wss://localhost:" + port});
    EXPECT_TRUE(waitForStderr(link, "proxy connection failed; reconnecting", 15s)) << link.err;
    sendSignal(link, SIGTERM);
    EXPECT_EQ(waitExit(link, 10s), 0);
    reap(link);
    EXPECT_EQ(linkrig::logCount(link, proxyCertificateCnOnly), 1u) << link.err;

    auto o = runConnectorStartup({"SSL_CERT_FILE=" + w.pki->caCert, "SUPPLIER_KEY=sk-supplier",
                                  "UPSTREAM_URL=https://localhost:" + port,
                                  "PROXY_URL=ws://127.0.0.1:1/supply"},
                                 20s);
    EXPECT_FALSE(o.discovered) << o.err;
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string(upstreamCertificateCnOnly) + "\n"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(" " + discoveryFailed + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(accessEntries(*w.web).empty()) << describe(accessEntries(*w.web));
}

// The trusted roots are the OpenSSL defaults with SSL_CERT_FILE and
// SSL_CERT_DIR honoured: the connector executable with each setting.
TEST(Tls, TrustedRootsFollowSslCertFileAndDir) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    startServers(w, {{.name = "h2", .http2 = true}},
                 mockllm::openAiHandler({.models = {"mock-model"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;
    const testPki& p = *w.pki;

    struct row {
        const char* name;
        std::vector<std::string> env;
        bool trusted;
        std::string fatal{};  // the start-up line of a setting that names no roots
    };
    const std::string missing = w.dir.path + "/missing.pem";
    const row rows[] = {
        {"the test CA file", {"SSL_CERT_FILE=" + p.caCert}, true},
        {"the test CA directory", {"SSL_CERT_DIR=" + p.caDir}, true},
        {"an empty CA file",
         {"SSL_CERT_FILE=" + p.emptyFile},
         false,
         "no trusted roots: SSL_CERT_FILE names " + p.emptyFile +
             ", which is missing, unreadable or holds no certificate"},
        {"a missing CA file",
         {"SSL_CERT_FILE=" + missing},
         false,
         "no trusted roots: SSL_CERT_FILE names " + missing +
             ", which is missing, unreadable or holds no certificate"},
        {"a missing CA directory",
         {"SSL_CERT_DIR=" + w.dir.path + "/nowhere"},
         false,
         "no trusted roots: SSL_CERT_DIR names " + w.dir.path +
             "/nowhere, which is missing or holds no certificate"},
        {"a missing CA file and a missing directory",
         {"SSL_CERT_FILE=" + missing, "SSL_CERT_DIR=" + w.dir.path + "/nowhere"},
         false,
         "no trusted roots: neither SSL_CERT_FILE (" + missing + ") nor SSL_CERT_DIR (" +
             w.dir.path + "/nowhere) holds a certificate"},
        {"another CA", {"SSL_CERT_FILE=" + p.otherCaCert}, false},
        {"an empty CA file and the test CA directory",
         {"SSL_CERT_FILE=" + p.emptyFile, "SSL_CERT_DIR=" + p.caDir},
         true},
        {"a missing CA file and the test CA directory",
         {"SSL_CERT_FILE=" + w.dir.path + "/missing.pem", "SSL_CERT_DIR=" + p.caDir},
         true},
        {"the system's roots", {}, false},
    };
    size_t entries = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> env = r.env;
        env.push_back("PROXY_URL=ws://127.0.0.1:1/supply");
        env.push_back("SUPPLIER_KEY=sk-supplier");
        env.push_back("UPSTREAM_URL=" + httpsBase("127.0.0.1", w.web->ports[0]));
        auto o = runConnectorStartup(env, 20s);
        if (r.trusted) {
            EXPECT_TRUE(o.discovered) << o.err;
            EXPECT_EQ(o.status, 0) << o.err;

        } else {
            EXPECT_FALSE(o.discovered) << o.err;
            EXPECT_EQ(o.status, 1);
            const std::string line = r.fatal.empty() ? discoveryFailed : r.fatal;
            EXPECT_NE(o.err.find(" " + line + "\n"), std::string::npos) << o.err;
        }
        // Only a trusted server got the request.
        auto seen = waitAccessLog(*w.web, entries + (r.trusted ? 1 : 0), 5s);
        EXPECT_EQ(seen.size() - entries, r.trusted ? 1u : 0u) << describe(seen);
        entries = seen.size();
    }

    // The same holds for a wss link; with no TLS anywhere the roots are never needed.
    const std::string fatal = "no trusted roots: SSL_CERT_FILE names " + missing +
                              ", which is missing, unreadable or holds no certificate";
    auto linkOnly = runConnectorStartup(
        {"SSL_CERT_FILE=" + missing, "PROXY_URL=wss://127.0.0.1:1/supply",
         "SUPPLIER_KEY=sk-supplier", "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake)},
        20s);
    EXPECT_EQ(linkOnly.status, 1);
    EXPECT_NE(linkOnly.err.find(" " + fatal + "\n"), std::string::npos) << linkOnly.err;
    auto plain = runConnectorStartup(
        {"SSL_CERT_FILE=" + missing, "PROXY_URL=ws://127.0.0.1:1/supply",
         "SUPPLIER_KEY=sk-supplier", "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake)},
        20s);
    EXPECT_TRUE(plain.discovered) << plain.err;
}

// The proxy link's TLS: TLS 1.2 or 1.3, the server name sent, no ALPN (an
// HTTP/2 server still sees HTTP/1.1), a full handshake on every dial, the
// supplier key delivered; a certificate without the name is refused.
TEST(Tls, ProxyLinkHandshake) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    startServers(w, {{.name = "link", .http2 = true}, {.name = "wrong name", .wrongName = true}},
                 mockllm::openAiHandler({.models = {"mock-model"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;

    // The fake answers the opening request with 404, so each dial fails after
    // its handshake and the connector dials again after its backoff.
    std::vector<std::string> env = {
        "SSL_CERT_FILE=" + w.pki->caCert, "SUPPLIER_KEY=sk-supplier",
        "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake),
        "PROXY_URL=wss://localhost:" + std::to_string(w.web->ports[0]) + "/supply"};
    childProcess c = spawnConnector({}, env);
    auto seen = waitAccessLog(*w.web, 2, 15s);
    sendSignal(c, SIGTERM);
    EXPECT_EQ(waitExit(c, 10s), 0);
    reap(c);
    ASSERT_GE(seen.size(), 2u) << describe(seen) << c.err;
    for (const auto& e : seen) {
        EXPECT_EQ(e.method, "GET");
        EXPECT_EQ(e.uri, "/supply");
        EXPECT_EQ(e.protocol, "HTTP/1.1");
        EXPECT_TRUE(modernTls.count(e.tls)) << e.tls;
        EXPECT_EQ(e.alpn, "-");
        EXPECT_EQ(e.serverName, "localhost");
        EXPECT_EQ(e.reused, ".");
        EXPECT_EQ(e.authorization, "Bearer sk-supplier");
    }
    EXPECT_NE(seen[0].connection, seen[1].connection);
    // A third dial may have got in before the signal: count what is logged now
    // that the connector is gone.
    const size_t logged = accessEntries(*w.web).size();

    // The certificate without the name: the dial fails before any request.
    env.back() = "PROXY_URL=wss://localhost:" + std::to_string(w.web->ports[1]) + "/supply";
    childProcess bad = spawnConnector({}, env);
    EXPECT_TRUE(waitForStderr(bad, "proxy connection failed; reconnecting", 15s)) << bad.err;
    sendSignal(bad, SIGTERM);
    EXPECT_EQ(waitExit(bad, 10s), 0);
    reap(bad);
    EXPECT_EQ(accessEntries(*w.web).size(), logged) << describe(accessEntries(*w.web));
}

namespace {

// The proxy link to an IPv6 literal with a zone ("%25" in the URL): the
// certificate must name the address (compared without the zone), and one
// that does not is refused before the opening request, with its key, goes out.
TEST(Tls, ProxyLinkChecksTheAddressOfAZonedLiteral) {
    if (auto why = missingProgram({"openssl", "nginx"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    startServers(w,
                 {{.name = "impostor", .wrongName = true, .addresses = {"[::1]"}},
                  {.name = "right", .addresses = {"[::1]"}}},
                 mockllm::openAiHandler({.models = {"mock-model"}}));
    ASSERT_TRUE(w.fake && w.web) << w.error;
    auto linkTo = [&](std::uint16_t port) {
        return "PROXY_URL=wss://[::1%251]:" + std::to_string(port) + "/supply";
    };
    std::vector<std::string> env = {"SSL_CERT_FILE=" + w.pki->caCert, "SUPPLIER_KEY=sk-supplier",
                                    "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake),
                                    linkTo(w.web->ports[0])};

    childProcess impostor = spawnConnector({}, env);
    EXPECT_TRUE(waitForStderr(impostor, "proxy connection failed; reconnecting", 15s))
        << impostor.err;
    sendSignal(impostor, SIGTERM);
    EXPECT_EQ(waitExit(impostor, 10s), 0);
    reap(impostor);
    EXPECT_TRUE(accessEntries(*w.web).empty()) << describe(accessEntries(*w.web));

    // The same address with a certificate that names it: the dial goes through
    // (the fake answers the opening request with 404, so it fails after that).
    env.back() = linkTo(w.web->ports[1]);
    childProcess right = spawnConnector({}, env);
    auto seen = waitAccessLog(*w.web, 1, 15s);
    sendSignal(right, SIGTERM);
    EXPECT_EQ(waitExit(right, 10s), 0);
    reap(right);
    ASSERT_EQ(seen.size(), 1u) << right.err;
    EXPECT_EQ(seen[0].port, w.web->ports[1]);
    EXPECT_EQ(seen[0].authorization, "Bearer sk-supplier");
}

}  // namespace

namespace {

// The hub's end of a link spoken through `openssl s_server`: what the test writes to the
// server's standard input reaches the connector inside TLS, and what the connector sends comes
// out on its standard output, between the server's own report lines ("SSL_do_handshake -> 1",
// "Read BLOCK"), which always fall between two of its reads, hence between two records.
struct sslServer {
    childProcess proc;
    int in = -1;
    std::uint16_t port = 0;
    size_t pos = 0;  // what of its standard output has been taken

    ~sslServer() {
        if (in >= 0) close(in);
        reap(proc);
    }
};

// Starts s_server (TLS 1.2 only, as a server that renegotiates runs it) with the test
// certificate; its standard input comes through a FIFO the test writes to.
bool startSslServer(sslServer& s, const testPki& pki, const std::string& dir) {
    const std::string fifo = dir + "/s_server.in";
    if (mkfifo(fifo.c_str(), 0600) != 0) return false;
    s.proc = spawnChild({"/bin/sh", "-c",
                         "exec openssl s_server -tls1_2 -state -accept 127.0.0.1:0 -cert '" +
                             pki.serverCert + "' -key '" + pki.serverKey + "' < '" + fifo + "'"},
                        {"PATH=/usr/bin:/bin"});
    // The shell opens the FIFO for reading first: until then there is no reader.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         s.in < 0 && std::chrono::steady_clock::now() < end;) {
        s.in = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (s.in < 0) std::this_thread::sleep_for(10ms);
    }
    if (s.in < 0) return false;
    fcntl(s.in, F_SETFL, fcntl(s.in, F_GETFL) & ~O_NONBLOCK);
    const std::string accept = "ACCEPT 127.0.0.1:";
    if (!waitForStdout(s.proc, accept, 10s)) return false;
    const size_t at = s.proc.out.find(accept) + accept.size();
    for (auto end = std::chrono::steady_clock::now() + 5s;
         s.proc.out.find('\n', at) == std::string::npos;) {
        if (std::chrono::steady_clock::now() >= end || !stillRunning(s.proc)) return false;
        std::this_thread::sleep_for(10ms);
    }
    s.port = static_cast<std::uint16_t>(std::stoi(s.proc.out.substr(at)));
    s.pos = s.proc.out.find('\n', at) + 1;
    return s.port != 0;
}

bool toServer(sslServer& s, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(s.in, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Each piece is one read of the server's, so that a command ("R\n") stands alone.
    std::this_thread::sleep_for(100ms);
    return true;
}

struct clientFrame {
    int opcode = 0;
    std::string payload;
};

// The next frame the connector sent, unmasked; report lines of the server's are passed over.
std::optional<clientFrame> nextFrame(sslServer& s, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string& o = s.proc.out;
        // A report line: text where a frame would begin (the connector's frames begin with
        // 0x81, or 0x01 ... 0x0A for the rest of a message and control frames).
        while (s.pos < o.size() && static_cast<unsigned char>(o[s.pos]) >= 0x20 &&
               static_cast<unsigned char>(o[s.pos]) < 0x7f && o.find('\n', s.pos) != o.npos)
            s.pos = o.find('\n', s.pos) + 1;
        auto byte = [&](size_t i) { return static_cast<unsigned char>(o[s.pos + i]); };
        const size_t have = o.size() - s.pos;
        if (have >= 2 && (byte(0) < 0x20 || byte(0) >= 0x80)) {
            size_t len = byte(1) & 0x7f, head = 2;
            if (len == 126 && have >= 4) {
                len = (byte(2) << 8) | byte(3);
                head = 4;
            } else if (len == 127 && have >= 10) {
                len = 0;
                for (size_t i = 2; i < 10; ++i)
                    len = (len << 8) | byte(i);
                head = 10;
            }
            if (len < 126 || head > 2) {
                if (have >= head + 4 + len) {
                    clientFrame f{.opcode = byte(0) & 0x0f, .payload = o.substr(s.pos + head + 4, len)};
                    for (size_t i = 0; i < len; ++i)
                        f.payload[i] = static_cast<char>(f.payload[i] ^ o[s.pos + head + i % 4]);
                    s.pos += head + 4 + len;
                    return f;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= end || !stillRunning(s.proc)) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

// A hub that renegotiates TLS 1.2 in the middle of a stream (s_server's "R", a HelloRequest that
// also asks for a client certificate, none given), with a ping right behind it: the connector
// answers the handshake at once, the pong goes out once it is over, the stream goes on uncut
// and ends with its done, and the link stays up.
TEST(Tls, ProxyLinkOutlivesTheHubsRenegotiation) {
    if (auto why = missingProgram({"openssl"}); !why.empty()) GTEST_SKIP() << why;
    tlsWorld w;
    makePki(w);
    ASSERT_TRUE(w.pki) << w.error;
    mockllm::chatStreamOptions stream{.tokens = 20, .delay = 100ms};
    w.fake = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.models = {"mock-model"}, .stream = stream})},
        &w.error);
    ASSERT_TRUE(w.fake) << w.error;
    sslServer hub;
    ASSERT_TRUE(startSslServer(hub, *w.pki, w.dir.path)) << hub.proc.out << hub.proc.err;

    childProcess c = spawnConnector(
        {}, {"SSL_CERT_FILE=" + w.pki->caCert, "SUPPLIER_KEY=sk-renegotiated",
             "UPSTREAM_URL=" + mockllm::baseUrl(*w.fake),
             "PROXY_URL=wss://localhost:" + std::to_string(hub.port) + "/supply"});
    struct reaper {
        childProcess& c;
        ~reaper() { reap(c); }
    } reapConnector{c};

    // The opening handshake, answered by hand.
    ASSERT_TRUE(waitForStdout(hub.proc, "\r\n\r\n", 15s)) << hub.proc.out << c.err;
    const std::string& req = hub.proc.out;
    ASSERT_NE(req.find("GET /supply HTTP/1.1\r\n", hub.pos), std::string::npos) << req;
    const std::string keyName = "Sec-WebSocket-Key: ";
    const size_t k = req.find(keyName, hub.pos) + keyName.size();
    const std::string key = req.substr(k, req.find("\r\n", k) - k);
    hub.pos = req.find("\r\n\r\n", hub.pos) + 4;
    ASSERT_TRUE(toServer(hub, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                  wsAcceptFor(key) + "\r\n\r\n"));
    auto hello = nextFrame(hub, 10s);
    ASSERT_TRUE(hello) << c.err;
    EXPECT_NE(hello->payload.find("\"type\":\"hello\""), std::string::npos) << hello->payload;

    const std::string id = linkrig::rid('n');
    ASSERT_TRUE(
        toServer(hub, fakeProxy::textFrame(linkrig::requestMsg(id, linkrig::chatBody("mock-model")))));
    std::string data;
    bool renegotiated = false, ponged = false;
    std::optional<message> done;
    while (!done) {
        auto f = nextFrame(hub, 10s);
        ASSERT_TRUE(f) << "after " << data.size() << " bytes of the stream\n" << c.err;
        if (f->opcode == 0xA) {
            EXPECT_EQ(f->payload, "mid-handshake");
            ponged = true;
            continue;
        }
        ASSERT_EQ(f->opcode, 1);
        message m;
        ASSERT_TRUE(decodeMessage(f->payload, m)) << f->payload;
        ASSERT_EQ(m.id, id);
        if (m.type != "chunk") {
            done = m;
            break;
        }
        data += m.data;
        if (!renegotiated) {
            renegotiated = true;
            ASSERT_TRUE(toServer(hub, "R\n"));
            ASSERT_TRUE(toServer(hub, fakeProxy::pingFrame("mid-handshake")));
        }
    }
    EXPECT_EQ(done->type, "done");
    EXPECT_EQ(done->status, 200);
    std::string whole;
    for (const auto& e : mockllm::chatStreamEvents(stream))
        whole += e;
    EXPECT_EQ(data, whole);
    EXPECT_TRUE(ponged);
    // The server went through a second handshake.
    size_t finished = 0;
    for (size_t at = 0; (at = hub.proc.err.find("read finished", at)) != std::string::npos; ++at)
        ++finished;
    EXPECT_EQ(finished, 2u) << hub.proc.err;

    // The link is still up: a second request is served over the new keys.
    const std::string second = linkrig::rid('m');
    ASSERT_TRUE(
        toServer(hub, fakeProxy::textFrame(linkrig::requestMsg(second, linkrig::chatBody("mock-model")))));
    std::optional<message> last;
    for (auto f = nextFrame(hub, 10s); f; f = nextFrame(hub, 10s)) {
        message m;
        if (f->opcode == 1 && decodeMessage(f->payload, m) && m.type != "chunk") {
            last = m;
            break;
        }
    }
    ASSERT_TRUE(last) << c.err;
    EXPECT_EQ(last->id, second);
    EXPECT_EQ(last->type, "done");
    for (const auto& line : stderrLines(c))
        EXPECT_EQ(line.find("reconnecting"), std::string::npos) << line;
    sendSignal(c, SIGTERM);
    EXPECT_EQ(waitExit(c, 10s), 0);
}

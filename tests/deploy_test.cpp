// Deployment shapes end to end, with the real executable and real servers from
// Debian packages on this machine:
//   - the upstream reached through squid as a corporate forward proxy: http with
//     HTTP_PROXY, https (nginx with the test CA) through a CONNECT tunnel with
//     HTTPS_PROXY and basic credentials, and squid refusing the tunnel;
//   - the hub behind nginx terminating TLS and passing the WebSocket on to the
//     fake proxy (hello, streams, cancel, pings, a dropped link and the re-link);
//   - the largest request body and a very long event line through both.
// The connector never sends loopback traffic through a proxy, so an upstream
// behind squid listens on an address of this machine that is not loopback, and
// squid's access log shows the way each exchange took.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

using linkrig::about;
using linkrig::cancelMsg;
using linkrig::chatBody;
using linkrig::chunkPrefix;
using linkrig::disconnectedLine;
using linkrig::doneMsg;
using linkrig::errorMsg;
using linkrig::expectServed;
using linkrig::failedLine;
using linkrig::hasChunk;
using linkrig::logCount;
using linkrig::msgs;
using linkrig::quote;
using linkrig::requestMsg;
using linkrig::rid;
using linkrig::startUpstream;
using linkrig::upstreamBytes;
using linkrig::utf8Text;
using linkrig::waitChatsAbandoned;
using linkrig::waitExact;
using linkrig::waitHello;
using linkrig::waitMsgs;

const std::string supplierKey = "sk-deploy-5Tg8";
const std::string discoveryFailed = "model discovery request failed";

// The proxy user's password, and as it stands in the proxy URL.
const std::string proxyUser = "agent";
const std::string proxyPassword = "Pw:7@q%Zx-3kR";
const std::string proxyPasswordInUrl = "Pw%3A7%40q%25Zx-3kR";
// What must never show in a log line: the password in either form, or a piece of it.
const std::vector<std::string> passwordTraces = {proxyPassword, proxyPasswordInUrl, "Pw:7",
                                                 "Pw%3A7"};

// The connector as a child process, killed when the record goes.
struct connectorChild {
    childProcess c;
    explicit connectorChild(std::vector<std::string> env)
        : c(spawnConnector({"-concurrency", "2"}, std::move(env))) {}
    ~connectorChild() { reap(c); }
};

std::vector<std::string> connectorEnv(const std::string& proxyUrl, const std::string& upstreamUrl,
                                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"PROXY_URL=" + proxyUrl, "SUPPLIER_KEY=" + supplierKey,
                                    "UPSTREAM_URL=" + upstreamUrl};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The hello on the first link (capacity 2); otherwise what the connector logged.
testing::AssertionResult linked(connectorChild& k, const fakeProxy::server& px) {
    if (waitHello(px, 0, 2, 15s)) return testing::AssertionSuccess();
    waitForStderr(k.c, "\x01never", 200ms);  // reads what it wrote
    return testing::AssertionFailure() << "no hello; the connector logged:\n" << k.c.err;
}

// SIGTERM, then a clean exit within 10 s.
void stopConnector(connectorChild& k) {
    sendSignal(k.c, SIGTERM);
    EXPECT_EQ(waitExit(k.c, 10s), 0) << k.c.err;
}

std::string describe(const std::vector<squidEntry>& entries) {
    std::string s;
    for (const auto& e : entries)
        s += e.method + " " + e.url + " " + std::to_string(e.status) + " " + e.result + " " +
             e.user + "\n";
    return s;
}

std::vector<squidEntry> withMethod(const std::vector<squidEntry>& all, const std::string& method) {
    std::vector<squidEntry> out;
    for (const auto& e : all)
        if (e.method == method) out.push_back(e);
    return out;
}

// A chat whose stream the upstream holds after its first event until that
// event has reached the hub (nothing on the way may buffer it), then served to
// its end: chunks carrying the upstream's bytes, then done.
void serveThroughGate(fakeProxy::server& px, int conn, mockllm::server& up, const std::string& id,
                      const std::string& gate) {
    const std::string body = chatBody("m-a", ",\"tokens\":6,\"gate\":" + quote(gate));
    ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(id, body)));
    ASSERT_TRUE(waitMsgs(
        px, conn, [&](const msgs& ms) { return !about(ms, id).empty(); }, 15s))
        << "the first event did not come through while the stream was open";
    msgs first = about(fakeProxy::connection(px, conn).messages, id);
    mockllm::openGate(up, gate);
    ASSERT_TRUE(first[0].starts_with(chunkPrefix(id))) << "the first message is " << first[0];
    ASSERT_TRUE(waitExact(px, conn, doneMsg(id), 15s))
        << fakeProxy::connection(px, conn).messages.back();
    expectServed(fakeProxy::connection(px, conn).messages, id, body);
}

// A chat cancelled while its stream is open: one error without a status, and
// the upstream sees its exchange abandoned (through whatever is in between).
// It must be the upstream's first chat (every chat connection must have ended).
void cancelMidStream(fakeProxy::server& px, int conn, mockllm::server& up, const std::string& id) {
    ASSERT_TRUE(
        fakeProxy::sendText(px, conn, requestMsg(id, chatBody("m-a", ",\"gate\":\"never\""))));
    ASSERT_TRUE(waitMsgs(
        px, conn, [&](const msgs& ms) { return hasChunk(ms, id); }, 15s));
    ASSERT_TRUE(fakeProxy::sendText(px, conn, cancelMsg(id)));
    ASSERT_TRUE(waitExact(px, conn, errorMsg(id)));
    EXPECT_TRUE(waitChatsAbandoned(up, 1, 10s))
        << "the upstream's exchange was not abandoned within 10 s of the cancel";
    msgs mine = about(fakeProxy::connection(px, conn).messages, id);
    EXPECT_EQ(mine.back(), errorMsg(id));
    EXPECT_EQ(std::count(mine.begin(), mine.end(), errorMsg(id)), 1);
}

void expectNotInLog(const childProcess& c, const std::vector<std::string>& secrets) {
    for (const auto& line : stderrLines(c))
        for (const auto& s : secrets)
            EXPECT_EQ(line.find(s), std::string::npos) << "log line holds " << s << ": " << line;
}

// Temporary directory, this machine's non-loopback address and the test CA
// (naming that address too).
struct world {
    tempDir dir;
    std::optional<std::string> address;
    std::optional<testPki> pki;
    std::string error;
};

// Why the world cannot be built here (empty when it can); `needAddress` for
// an upstream behind a forward proxy.
std::string buildWorld(world& w, const std::vector<std::string>& programs, bool needAddress) {
    if (auto why = missingProgram(programs); !why.empty()) return why;
    if (needAddress) {
        w.address = localNonLoopbackAddress();
        if (!w.address)
            return "this machine has no non-loopback address to put the upstream on (loopback "
                   "upstreams are never proxied)";
    }
    w.dir = makeTempDir("deploy");
    if (w.dir.path.empty()) return "no temporary directory";
    std::vector<std::string> extra;
    if (w.address) extra.push_back(*w.address);
    w.pki = makeTestPki(w.dir.path, extra, w.error);
    return {};
}

// The https upstream behind nginx (HTTP/2 offered) on the non-loopback
// address, squid requiring the proxy user with CONNECT allowed to nginx only,
// and the fake proxy.
struct httpsShape {
    world w;
    mockllm::serverHandle up;
    std::optional<nginxServer> web;
    std::optional<squidServer> squid;
    std::string upstreamUrl;
    fakeProxy::handle px;
};

// Why the shape cannot be built here (empty when it can; `s.px` is set once
// everything has started, else `s.w.error` tells why).
std::string startHttpsShape(httpsShape& s) {
    if (auto why = buildWorld(s.w, {"squid", "nginx", "openssl"}, true); !why.empty()) return why;
    s.up = startUpstream();
    if (!s.up || !s.w.pki) return {};
    s.web =
        startNginx(s.w.dir.path, *s.w.pki,
                   {.backendPort = mockllm::port(*s.up),
                    .sites = {{.name = "upstream", .http2 = true, .addresses = {*s.w.address}}}},
                   s.w.error);
    if (!s.web) return {};
    s.upstreamUrl = "https://" + *s.w.address + ":" + std::to_string(s.web->ports[0]);
    s.squid = startSquid(s.w.dir.path, "auth",
                         {.connectPorts = {s.web->ports[0]}, .users = {{proxyUser, proxyPassword}}},
                         s.w.error);
    if (s.squid) s.px = fakeProxy::start({});
    return {};
}

// The proxy URL of squid: "http://127.0.0.1:PORT", or "https://localhost:PORT"
// for squid over TLS (its certificate names localhost).
std::string squidUrl(const squidServer& s, const std::string& credentials = "") {
    return (s.tls ? "https://" : "http://") + (credentials.empty() ? "" : credentials + "@") +
           (s.tls ? "localhost:" : "127.0.0.1:") + std::to_string(s.port);
}

// The connector's environment for the https shape, through `proxy` with
// `credentials` ("user:password" as in a URL); the fake proxy is the hub.
std::vector<std::string> httpsEnv(const httpsShape& s, const std::string& hub,
                                  const squidServer& proxy, const std::string& credentials) {
    return connectorEnv(
        hub, s.upstreamUrl,
        {"SSL_CERT_FILE=" + s.w.pki->caCert, "HTTPS_PROXY=" + squidUrl(proxy, credentials)});
}

const std::string goodCredentials = proxyUser + ":" + proxyPasswordInUrl;

// The fake proxy behind nginx, which terminates TLS (the test CA) and passes
// the WebSocket on; the connector reaches it at `url`.
struct hubBehindNginx {
    fakeProxy::handle px;
    std::optional<nginxServer> web;
    std::string url;
};

// False with the reason in `w.error` when it could not be started.
bool startHubBehindNginx(world& w, hubBehindNginx& h) {
    h.px = fakeProxy::start({}, &w.error);
    if (!h.px || !w.pki) return false;
    h.web = startNginx(
        w.dir.path, *w.pki,
        {.backendPort = fakeProxy::port(*h.px), .sites = {{.name = "hub", .webSocket = true}}},
        w.error);
    if (!h.web) return false;
    h.url = "wss://localhost:" + std::to_string(h.web->ports[0]) + "/supply";
    return true;
}

}  // namespace

// An http upstream through squid (HTTP_PROXY), reached over plain TCP
// ("http://") and over TLS ("https://", squid's certificate from the test CA
// that SSL_CERT_FILE names, as for the upstream and the hub): discovery and
// chats go as absolute-form requests, streams are not held back on the way,
// and a cancel reaches the upstream as an abandoned exchange.
TEST(Deploy, HttpUpstreamThroughSquid) {
    world w;
    if (auto why = buildWorld(w, {"squid", "openssl"}, true); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.pki) << w.error;
    auto up = startUpstream(*w.address);
    ASSERT_TRUE(up);
    auto plain = startSquid(w.dir.path, "plain", {}, w.error);
    ASSERT_TRUE(plain) << w.error;
    auto tls = startSquid(w.dir.path, "tls",
                          {.tlsCert = w.pki->serverCert, .tlsKey = w.pki->serverKey}, w.error);
    ASSERT_TRUE(tls) << w.error;

    // squid over TLS too: its certificate is checked against the roots that
    // SSL_CERT_FILE names, not against libcurl's built-in bundle.
    for (const squidServer* squid : {&*plain, &*tls}) {
        SCOPED_TRACE(squidUrl(*squid));
        mockllm::clearRecords(*up);
        auto px = fakeProxy::start({});
        ASSERT_TRUE(px);
        connectorChild k(
            connectorEnv(fakeProxy::url(*px), mockllm::baseUrl(*up),
                         {"SSL_CERT_FILE=" + w.pki->caCert, "HTTP_PROXY=" + squidUrl(*squid)}));
        ASSERT_TRUE(linked(k, *px));

        ASSERT_NO_FATAL_FAILURE(cancelMidStream(*px, 0, *up, rid('c')));
        ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 0, *up, rid('a'), "half"));
        stopConnector(k);

        // Every request reached the upstream through squid.
        auto reqs = mockllm::requests(*up);
        ASSERT_EQ(reqs.size(), 3u);
        for (const auto& rq : reqs)
            EXPECT_NE(mockllm::headerValue(rq, "Via").value_or("").find("squid"), std::string::npos)
                << rq.rawHead;
        const std::string base = mockllm::baseUrl(*up);
        auto seen = waitSquidLog(*squid, 3, 5s);
        ASSERT_EQ(seen.size(), 3u) << describe(seen);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].url, base + "/v1/models");
        EXPECT_EQ(seen[0].status, 200);
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(seen[i].method, "POST") << describe(seen);
            EXPECT_EQ(seen[i].url, base + "/v1/chat/completions") << describe(seen);
        }
        EXPECT_EQ(stderrLines(k.c).size(), 1u) << k.c.err;  // the ws warning alone
    }
}

// An https upstream through squid requiring credentials (HTTPS_PROXY with user
// and password): discovery and the chats go through CONNECT tunnels that carry
// HTTP/2 to nginx, a cancel reaches the upstream as an abandoned exchange,
// streams are relayed as they arrive, byte for byte; the credentials go to the
// proxy only and the password appears in no log line.
TEST(Deploy, HttpsUpstreamThroughAuthenticatingSquid) {
    httpsShape s;
    if (auto why = startHttpsShape(s); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s.px) << s.w.error;
    auto& px = s.px;
    connectorChild k(httpsEnv(s, fakeProxy::url(*px), *s.squid, goodCredentials));
    ASSERT_TRUE(linked(k, *px));

    // Over HTTP/2 the cancel must reach nginx at once (libcurl 7.88 leaves a
    // stream's reset unsent on an idle connection), or nginx keeps the model
    // server generating for a request nobody reads.
    ASSERT_NO_FATAL_FAILURE(cancelMidStream(*px, 0, *s.up, rid('c')));
    ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 0, *s.up, rid('a'), "half"));
    ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 0, *s.up, rid('b'), "again"));
    stopConnector(k);  // closes the tunnels, so squid logs them

    const std::string tunnel = *s.w.address + ":" + std::to_string(s.web->ports[0]);
    auto connects = withMethod(waitSquidLog(*s.squid, 2, 5s), "CONNECT");
    ASSERT_GE(connects.size(), 2u) << describe(squidEntries(*s.squid));
    for (const auto& e : connects) {
        EXPECT_EQ(e.url, tunnel);
        EXPECT_EQ(e.status, 200) << describe(connects);
        EXPECT_EQ(e.user, proxyUser) << describe(connects);
    }
    auto viaNginx = waitAccessLog(*s.web, 4, 5s);
    ASSERT_EQ(viaNginx.size(), 4u);
    EXPECT_EQ(viaNginx[0].uri, "/v1/models");
    for (size_t i = 1; i < viaNginx.size(); ++i)
        EXPECT_EQ(viaNginx[i].uri, "/v1/chat/completions");
    for (const auto& e : viaNginx)
        EXPECT_EQ(e.protocol, "HTTP/2.0");
    // Inside the tunnels the upstream sees no trace of the proxy's credentials.
    for (const auto& rq : mockllm::requests(*s.up)) {
        EXPECT_FALSE(mockllm::headerValue(rq, "Proxy-Authorization")) << rq.rawHead;
        EXPECT_EQ(rq.rawHead.find(proxyPasswordInUrl), std::string::npos) << rq.rawHead;
    }
    expectNotInLog(k.c, passwordTraces);
}

// squid refusing the tunnel (407 without or with wrong credentials, 403 for a
// port it does not allow): discovery fails with its fatal line; once linked, a
// chat whose tunnel is refused ends with an error without a status and the link
// stays up. The password appears in no log line.
TEST(Deploy, SquidRefusingTheTunnel) {
    httpsShape s;
    if (auto why = startHttpsShape(s); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s.px) << s.w.error;
    auto& px = s.px;
    world& w = s.w;
    // A second squid that allows CONNECT to no port at all.
    auto closed = startSquid(w.dir.path, "closed", {}, w.error);
    ASSERT_TRUE(closed) << w.error;
    std::vector<std::string> secrets = passwordTraces;
    secrets.push_back("wrong-Pw");

    struct row {
        const char* name;
        const squidServer* proxy;
        std::string credentials;
        int status;  // squid's answer to the CONNECT
    };
    const row rows[] = {
        {"no credentials", &*s.squid, "", 407},
        {"wrong password", &*s.squid, proxyUser + ":wrong-Pw", 407},
        {"port not allowed", &*closed, goodCredentials, 403},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = squidEntries(*r.proxy).size();
        auto o = runConnectorStartup(
            httpsEnv(s, "ws://127.0.0.1:1/supply", *r.proxy, r.credentials), 20s);
        EXPECT_FALSE(o.discovered) << o.err;
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(" " + discoveryFailed + "\n"), std::string::npos) << o.err;
        for (const auto& sec : secrets)
            EXPECT_EQ(o.err.find(sec), std::string::npos) << o.err;
        auto seen = waitSquidLog(*r.proxy, before + 1, 5s);
        ASSERT_GT(seen.size(), before);
        EXPECT_EQ(seen.back().method, "CONNECT");
        EXPECT_EQ(seen.back().status, r.status) << describe(seen);
    }
    EXPECT_TRUE(accessEntries(*s.web).empty());  // nothing got through

    // Linked with good credentials; then the proxy's password changes (squid
    // comes back on the same port with another one).
    connectorChild k(httpsEnv(s, fakeProxy::url(*px), *s.squid, goodCredentials));
    ASSERT_TRUE(linked(k, *px));
    const std::uint16_t port = s.squid->port;
    s.squid.reset();
    s.squid = startSquid(
        w.dir.path, "rotated",
        {.connectPorts = {s.web->ports[0]}, .users = {{proxyUser, "rotated-Pw"}}, .port = port},
        w.error);
    ASSERT_TRUE(s.squid) << w.error;
    for (char id : {'x', 'y'}) {  // twice: the first refusal leaves nothing stuck
        ASSERT_TRUE(fakeProxy::sendText(*px, 0, requestMsg(rid(id), chatBody())));
        ASSERT_TRUE(waitMsgs(*px, 0, [&](const msgs& ms) { return !about(ms, rid(id)).empty(); }));
        EXPECT_EQ(about(fakeProxy::connection(*px, 0).messages, rid(id)), msgs{errorMsg(rid(id))});
    }
    auto seen = waitSquidLog(*s.squid, 2, 5s);
    ASSERT_EQ(seen.size(), 2u) << describe(seen);
    for (const auto& e : seen) {
        EXPECT_EQ(e.method, "CONNECT");
        EXPECT_EQ(e.status, 407);
    }
    EXPECT_EQ(accessEntries(*s.web).size(), 1u);  // the discovery only
    EXPECT_EQ(fakeProxy::connections(*px).size(), 1u);
    EXPECT_EQ(fakeProxy::connection(*px, 0).end, fakeProxy::connEnd::open);
    stopConnector(k);
    EXPECT_EQ(logCount(k.c, disconnectedLine), 0u) << k.c.err;
    expectNotInLog(k.c, secrets);
}

// The hub behind nginx terminating TLS and passing the WebSocket on to the
// fake proxy: the hello, a stream byte for byte, a cancel, pings answered
// through nginx, and, when the hub drops the link, a new link through nginx
// after the first backoff wait.
TEST(Deploy, HubBehindNginx) {
    world w;
    if (auto why = buildWorld(w, {"nginx", "openssl"}, false); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(w.pki) << w.error;
    auto up = startUpstream();
    ASSERT_TRUE(up);
    hubBehindNginx hub;
    ASSERT_TRUE(startHubBehindNginx(w, hub)) << w.error;
    auto& px = hub.px;
    connectorChild k(
        connectorEnv(hub.url, mockllm::baseUrl(*up), {"SSL_CERT_FILE=" + w.pki->caCert}));
    ASSERT_TRUE(linked(k, *px));
    auto opening = fakeProxy::connection(*px, 0).openingRequest;
    EXPECT_TRUE(opening.starts_with("GET /supply HTTP/1.1\r\n")) << opening;
    EXPECT_NE(opening.find("\r\nAuthorization: Bearer " + supplierKey + "\r\n"), std::string::npos)
        << opening;

    ASSERT_NO_FATAL_FAILURE(cancelMidStream(*px, 0, *up, rid('c')));
    ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 0, *up, rid('a'), "first"));

    // Pings of every size through nginx: each answered with its payload, the
    // link stays, and a chat after them is served.
    const std::vector<std::string> pings = {"", "keep-alive", std::string(125, 'p')};
    for (const auto& p : pings)
        ASSERT_TRUE(fakeProxy::sendPing(*px, 0, p));
    ASSERT_TRUE(fakeProxy::waitPongs(*px, 0, pings.size(), 10s));
    EXPECT_EQ(fakeProxy::connection(*px, 0).pongs, pings);
    ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 0, *up, rid('b'), "second"));
    EXPECT_EQ(fakeProxy::connection(*px, 0).end, fakeProxy::connEnd::open);

    // The hub drops the link; nginx closes the connector's side and the
    // connector links again through nginx after its first wait (1 s + jitter).
    fakeProxy::closeConnection(*px, 0);
    auto dropped = steady_clock::now();
    ASSERT_TRUE(waitHello(*px, 1, 2, 15s)) << k.c.err;
    auto relinked = steady_clock::now() - dropped;
    EXPECT_GE(relinked, 900ms);
    EXPECT_LE(relinked, 5s);
    ASSERT_NO_FATAL_FAILURE(serveThroughGate(*px, 1, *up, rid('d'), "third"));
    stopConnector(k);
    EXPECT_EQ(logCount(k.c, disconnectedLine), 1u) << k.c.err;
    EXPECT_EQ(logCount(k.c, failedLine), 0u) << k.c.err;

    // nginx saw two upgrades, each with the supplier key, on two connections.
    auto seen = waitAccessLog(*hub.web, 2, 5s);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& e : seen) {
        EXPECT_EQ(e.method, "GET");
        EXPECT_EQ(e.uri, "/supply");
        EXPECT_EQ(e.status, 101);
        EXPECT_EQ(e.serverName, "localhost");
        EXPECT_EQ(e.authorization, "Bearer " + supplierKey);
    }
    EXPECT_NE(seen[0].connection, seen[1].connection);
}

// The largest request body the connector takes (just under 1 MiB of
// multi-byte UTF-8 text) reaches the upstream unchanged, and an event of over
// 64 KiB in one data: line reaches the hub unchanged, with nginx in front of
// the hub and squid in front of the upstream.
TEST(Deploy, LargestBodyAndLongEventThroughNginxAndSquid) {
    world w;
    if (auto why = buildWorld(w, {"squid", "nginx", "openssl"}, true); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(w.pki) << w.error;
    auto up = startUpstream(*w.address);
    ASSERT_TRUE(up);
    hubBehindNginx hub;
    ASSERT_TRUE(startHubBehindNginx(w, hub)) << w.error;
    auto& px = hub.px;
    auto squid = startSquid(w.dir.path, "plain", {}, w.error);
    ASSERT_TRUE(squid) << w.error;
    connectorChild k(
        connectorEnv(hub.url, mockllm::baseUrl(*up),
                     {"SSL_CERT_FILE=" + w.pki->caCert, "HTTP_PROXY=" + squidUrl(*squid)}));
    ASSERT_TRUE(linked(k, *px));

    const size_t bodySize = 1048576 - 7;
    const std::string head =
        "{\"model\":\"m-a\",\"stream\":true,\"bigEvent\":100000,\"messages\":[{\"role\":"
        "\"user\",\"content\":\"";
    const std::string tail = "\"}]}";
    const std::string body = head + utf8Text(bodySize - head.size() - tail.size()) + tail;
    ASSERT_EQ(body.size(), bodySize);
    // The event line is over 64 KiB.
    const std::string streamed = upstreamBytes(body);
    size_t longest = 0;
    for (size_t at = 0; at < streamed.size();) {
        size_t nl = std::min(streamed.find('\n', at), streamed.size());
        longest = std::max(longest, nl - at);
        at = nl + 1;
    }
    ASSERT_GT(longest, 65536u);

    const std::string id = rid('L');
    ASSERT_TRUE(fakeProxy::sendText(*px, 0, requestMsg(id, body)));
    ASSERT_TRUE(waitExact(*px, 0, doneMsg(id), 30s)) << k.c.err;
    expectServed(fakeProxy::connection(*px, 0).messages, id, body);
    auto reqs = mockllm::requests(*up);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/v1/chat/completions");
    EXPECT_TRUE(reqs[1].body == body) << "the upstream received " << reqs[1].body.size()
                                      << " bytes, not the " << body.size() << " sent";
    stopConnector(k);
    auto seen = waitSquidLog(*squid, 2, 5s);
    ASSERT_EQ(seen.size(), 2u) << describe(seen);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].status, 200);
}

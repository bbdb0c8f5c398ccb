// Faults end to end, with the real executable between the fake proxy and a fake upstream: the
// proxy link cut at many points, upstream answers that break off or lie, and a proxy that floods
// requests and cancels. The connector must stay up, dial again whenever the link was lost, and
// end every admitted request with exactly one done or error (or with the link).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "procfs.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "sanitizer.hpp"

using namespace std::chrono_literals;

namespace {

using linkrig::cancelMsg;
using linkrig::endsOf;
using linkrig::isDone;
using linkrig::msgs;
using linkrig::rid;
using linkrig::waitMsgs;

// Faults take their time: every wait on the proxy's messages allows this long.
constexpr std::chrono::milliseconds msgLimit = 15s;

// A request message for a chat of model "m-a"; `mode` picks the upstream's behaviour.
std::string modeRequest(std::string_view id, std::string_view mode) {
    return linkrig::requestMsg(
        id, R"({"model":"m-a","stream":true,"mode":")" + std::string(mode) + "\"}");
}

std::string modeOf(const mockllm::request& rq) {
    size_t at = rq.body.find("\"mode\":\"");
    if (at == std::string::npos) return "";
    size_t start = at + 8;
    return rq.body.substr(start, rq.body.find('"', start) - start);
}

const std::vector<mockllm::header> streamHead = {{"Content-Type", "text/event-stream"},
                                                 {"Transfer-Encoding", "chunked"}};

// The fake upstream; every chat behaves as its "mode" says.
void upstream(const mockllm::request& rq, mockllm::responder& r) {
    if (rq.target == "/v1/models") return mockllm::answerModelList(r, {"m-a"});
    std::string mode = modeOf(rq);
    auto events = mockllm::chatStreamEvents({.model = "m-a", .tokens = 3});
    if (mode.starts_with("gate")) {
        // Waits at the gate named as the mode itself.
        mockllm::sendHead(r, 200, streamHead);
        mockllm::sendChunk(r, events[0]);
        mockllm::waitGate(r, mode);
        for (size_t i = 1; i < events.size(); ++i)
            mockllm::sendChunk(r, events[i]);
        return mockllm::endChunks(r);
    }
    if (mode == "reset") return mockllm::closeAbruptly(r);
    if (mode == "stallHead") return mockllm::stall(r);
    if (mode == "resetMidStream") {
        mockllm::sendHead(r, 200, streamHead);
        mockllm::sendChunk(r, events[0]);
        return mockllm::closeAbruptly(r);
    }
    if (mode == "truncatedChunk") {
        // A chunk that promises more than comes, then the end of the connection.
        mockllm::sendHead(r, 200, streamHead);
        mockllm::sendChunk(r, events[0]);
        mockllm::sendRaw(r, "400\r\ndata: {\"choices\"");
        return mockllm::closeGracefully(r);
    }
    if (mode == "truncatedLength") {
        std::string all;
        for (auto& e : events)
            all += e;
        return mockllm::sendTruncated(r, 200, {{"Content-Type", "text/event-stream"}}, all,
                                      all.size() / 2);
    }
    if (mode == "corruptGzip") {
        std::string all;
        for (auto& e : events)
            all += e;
        return mockllm::sendBody(
            r, 200, {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}},
            mockllm::gzipCorrupt(all));
    }
    if (mode == "longLine") {
        // 2 MiB without a line feed, in pieces.
        mockllm::sendHead(r, 200, streamHead);
        mockllm::sendChunk(r, events[0]);
        std::string piece = "data: " + std::string(65536, 'x');
        for (int i = 0; i < 32; ++i)
            mockllm::sendChunk(r, piece);
        return mockllm::endChunks(r);
    }
    mockllm::answerChatStream(r, {.model = "m-a", .tokens = 3});
}

// A TCP relay on loopback between the connector and a backend that cuts connections on
// purpose: connection `i` (in accept order) follows `plan(i)`. It forwards both ways and cuts
// (closes or resets the connector's side, closes the backend's side) once the backend has sent
// `serverBytes` bytes (that many are forwarded) or the connector's `clientRead`-th read has
// arrived (that read is not forwarded). Each accepted connection dials the backend at once, so
// the backend sees connections in the same order.
struct cutPlan {
    size_t serverBytes = SIZE_MAX;
    int clientRead = 0;  // 0: never
    bool reset = false;
};

struct cutRelay {
    int listenFd = -1;
    uint16_t port = 0;
    uint16_t backend = 0;
    std::function<cutPlan(int)> plan;
    std::atomic<bool> stopping{false};
    std::atomic<int> cuts{0};
    std::mutex mu;
    std::vector<std::thread> threads;
    std::thread acceptor;

    ~cutRelay() {
        stopping = true;
        if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        std::lock_guard lock(mu);
        for (auto& t : threads)
            t.join();
        if (listenFd >= 0) close(listenFd);
    }
};

int dialLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void relayConnection(cutRelay& r, int client, cutPlan plan) {
    int server = dialLoopback(r.backend);
    size_t fromServer = 0;
    int clientReads = 0;
    bool cut = false;
    char buf[65536];
    while (!r.stopping && server >= 0) {
        pollfd ps[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(ps, 2, 100) <= 0) continue;
        if (ps[0].revents) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (++clientReads == plan.clientRead) {
                cut = true;
                break;
            }
            if (!writeAll(server, buf, static_cast<size_t>(n))) break;
        }
        if (ps[1].revents) {
            ssize_t n = recv(server, buf, std::min(sizeof buf, plan.serverBytes - fromServer), 0);
            if (n <= 0) break;
            fromServer += static_cast<size_t>(n);
            if (!writeAll(client, buf, static_cast<size_t>(n))) break;
            if (fromServer == plan.serverBytes) {
                cut = true;
                break;
            }
        }
    }
    if (cut) {
        if (plan.reset) {
            linger l{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ++r.cuts;
    }
    close(client);
    if (server >= 0) close(server);
}

std::unique_ptr<cutRelay> startCutRelay(uint16_t backend, std::function<cutPlan(int)> plan) {
    auto r = std::make_unique<cutRelay>();
    r->backend = backend;
    r->plan = std::move(plan);
    r->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(r->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(r->listenFd, 16) != 0 ||
        getsockname(r->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return nullptr;
    r->port = ntohs(a.sin_port);
    r->acceptor = std::thread([rp = r.get()] {
        for (int index = 0;; ++index) {
            int c = accept4(rp->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0 || rp->stopping) {
                if (c >= 0) close(c);
                return;
            }
            std::lock_guard lock(rp->mu);
            rp->threads.emplace_back(relayConnection, std::ref(*rp), c, rp->plan(index));
        }
    });
    return r;
}

// A rig whose connector reaches the proxy through a cutting relay.
struct relayedRig : linkrig::rig {
    std::unique_ptr<cutRelay> relay;
    ~relayedRig() { reap(child); }  // the connector goes before its relay
};

// silentFirst: the proxy never answers the first opening request.
std::unique_ptr<linkrig::rig> startRig(int concurrency, bool silentFirst = false) {
    linkrig::rigOptions o{.concurrency = concurrency, .key = "sk-faults"};
    if (silentFirst)
        o.proxy.answer = [](int index) {
            return index == 0 ? fakeProxy::upgradeAnswer::silent : fakeProxy::upgradeAnswer::accept;
        };
    return linkrig::startRig(upstream, std::move(o));
}

// The connector still runs: it serves a plain request on connection `conn` to its end.
void expectServes(linkrig::rig& r, int conn, char idChar) {
    std::string id = rid(idChar);
    ASSERT_TRUE(fakeProxy::sendText(*r.px, conn, modeRequest(id, "plain")))
        << "connections: " << fakeProxy::connections(*r.px).size() << "\n"
        << r.child.err;
    EXPECT_TRUE(waitMsgs(
        *r.px, conn, [&](const msgs& ms) { return isDone(ms, id); }, msgLimit))
        << r.child.err;
}

}  // namespace

// The link lost at many points: before the upgrade answer, right after the hello, inside a frame
// header, inside a payload, between the fragments of a message, and with a request streaming.
// Closed and reset alike, the connector dials again and serves on the new link; the request cut
// off with the link never gets an end on the new one.
TEST(Faults, LinkCutAnywhereIsDialledAgain) {
    struct row {
        const char* name;
        bool duringHandshake;
        std::string bytes;  // sent after the hello, before the cut
        bool streaming;     // a request is streaming when the link goes
    };
    const std::string text = fakeProxy::textFrame(cancelMsg(rid('z')));
    auto parts = fakeProxy::fragments(fakeProxy::opText, cancelMsg(rid('z')), {5});
    const row rows[] = {
        {"during the handshake", true, "", false},
        {"after the hello", false, "", false},
        {"after one header byte", false, text.substr(0, 1), false},
        {"inside an extended length", false,
         fakeProxy::textFrame(std::string(300, ' ')).substr(0, 3), false},
        {"inside a payload", false, text.substr(0, text.size() - 4), false},
        {"between fragments", false, parts[0], false},
        {"with a request streaming", false, "", true},
    };
    for (bool reset : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (reset ? ", reset" : ", closed"));
            auto r = startRig(2, row.duringHandshake);
            ASSERT_TRUE(r);
            auto& px = *r->px;
            ASSERT_TRUE(fakeProxy::waitConnections(px, 1, 10s));
            if (row.duringHandshake) {
                ASSERT_TRUE(fakeProxy::waitUntil(
                    px,
                    [](const std::vector<fakeProxy::connectionRecord>& rs) {
                        return !rs.empty() && !rs[0].openingRequest.empty();
                    },
                    10s));
            }
            std::string cut = rid('c');
            if (!row.duringHandshake) {
                ASSERT_TRUE(fakeProxy::waitMessages(px, 0, 1, 10s));
                if (row.streaming) {
                    ASSERT_TRUE(fakeProxy::sendText(px, 0, modeRequest(cut, "gate")));
                    ASSERT_TRUE(mockllm::waitRequests(*r->up, 2, 10s));
                }
                if (!row.bytes.empty()) {
                    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, row.bytes));
                }
            }
            if (reset)
                fakeProxy::resetConnection(px, 0);
            else
                fakeProxy::closeConnection(px, 0);
            // The first retry comes after about a second.
            ASSERT_TRUE(fakeProxy::waitMessages(px, 1, 1, 15s)) << r->child.err;
            expectServes(*r, 1, 'p');
            if (row.streaming) {
                mockllm::openGate(*r->up, "gate");
                EXPECT_EQ(endsOf(fakeProxy::connection(px, 1).messages, cut), 0u);
            }
        }
    }
}

// Upstream answers that break off or lie: each request ends with exactly one done or error, the
// link stays, and the next request is served.
TEST(Faults, BrokenUpstreamAnswersEndEachRequestOnce) {
    const char* modes[] = {"reset",           "resetMidStream", "truncatedChunk",
                           "truncatedLength", "corruptGzip",    "longLine"};
    auto r = startRig(2);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(fakeProxy::waitMessages(px, 0, 1, 10s));
    char idChar = 'a';
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        std::string id = rid(idChar++);
        ASSERT_TRUE(fakeProxy::sendText(px, 0, modeRequest(id, mode)));
        ASSERT_TRUE(waitMsgs(
            px, 0, [&](const msgs& ms) { return endsOf(ms, id) > 0; }, msgLimit))
            << r->child.err;
        expectServes(*r, 0, idChar++);
    }
    auto ms = fakeProxy::connection(px, 0).messages;
    for (char c = 'a'; c < idChar; ++c)
        EXPECT_EQ(endsOf(ms, rid(c)), 1u) << c;
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

// A proxy that sends far more requests than the advertised capacity, and cancels for ids never
// seen: the extra requests are refused at once, the admitted ones finish, every id ends exactly
// once, and the link stays.
TEST(Faults, FloodBeyondCapacityAndUnknownCancels) {
    constexpr int capacity = 2;
    auto r = startRig(capacity);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(fakeProxy::waitMessages(px, 0, 1, 10s));
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        std::string id(64, '0');
        std::string n = std::to_string(i);
        id.replace(64 - n.size(), n.size(), n);
        ids.push_back(id);
        ASSERT_TRUE(fakeProxy::sendText(px, 0, modeRequest(id, "gate")));
        ASSERT_TRUE(fakeProxy::sendText(px, 0, cancelMsg(std::string(64, 'u') + n)));
    }
    // Everything beyond the capacity is refused while the first ones wait at the gate.
    ASSERT_TRUE(waitMsgs(
        px, 0,
        [&](const msgs& ms) {
            size_t ended = 0;
            for (auto& id : ids)
                ended += endsOf(ms, id);
            return ended >= ids.size() - capacity;
        },
        msgLimit));
    mockllm::openGate(*r->up, "gate");
    ASSERT_TRUE(waitMsgs(
        px, 0,
        [&](const msgs& ms) {
            return std::all_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return endsOf(ms, id) > 0; });
        },
        msgLimit));
    auto ms = fakeProxy::connection(px, 0).messages;
    size_t done = 0;
    for (auto& id : ids) {
        EXPECT_EQ(endsOf(ms, id), 1u) << id;
        done += isDone(ms, id) ? 1 : 0;
    }
    EXPECT_EQ(done, static_cast<size_t>(capacity));
    expectServes(*r, 0, 'x');
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

// The link cut at random byte offsets of what the proxy sends: anywhere in the upgrade answer or
// in a script of frames (pings, requests, a fragmented message, extended lengths). Several
// connectors run side by side, each cut once at its own offset; each dials again, serves on the
// new link, and no request of the cut link ends twice or on the new link. FAULTS_SEED repeats a
// run.
TEST(Faults, LinkCutAtRandomBytesIsDialledAgain) {
    unsigned seed = std::random_device{}();
    if (const char* v = std::getenv("FAULTS_SEED")) seed = static_cast<unsigned>(std::stoul(v));
    SCOPED_TRACE("FAULTS_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string a = rid('A'), b = rid('B'), c = rid('C');
    std::string script = fakeProxy::pingFrame("p1") + fakeProxy::textFrame(modeRequest(a, "gate"));
    for (auto& f : fakeProxy::fragments(fakeProxy::opText, cancelMsg(rid('u')), {7, 20}))
        script += f;
    script += fakeProxy::pingFrame(std::string(100, 'q')) +
              fakeProxy::textFrame(modeRequest(b, "plain")) +
              fakeProxy::textFrame(cancelMsg(rid('v')) + std::string(300, ' ')) +
              fakeProxy::textFrame(modeRequest(c, "plain"));
    constexpr size_t upgradeAnswerSize = 129;  // 101 answer of the fake proxy
    const size_t total = upgradeAnswerSize + script.size();
    constexpr int connectors = 6;
    std::vector<std::unique_ptr<relayedRig>> rigs;
    std::vector<size_t> offsets;
    for (int i = 0; i < connectors; ++i) {
        size_t at = std::uniform_int_distribution<size_t>(1, total - 1)(rng);
        offsets.push_back(at);
        auto r = std::make_unique<relayedRig>();
        r->up = mockllm::startServer({.onRequest = upstream});
        r->px = fakeProxy::start({});
        ASSERT_TRUE(r->up && r->px);
        const bool reset = at % 2 == 1;
        r->relay = startCutRelay(fakeProxy::port(*r->px), [at, reset](int index) {
            return index == 0 ? cutPlan{.serverBytes = at, .reset = reset} : cutPlan{};
        });
        ASSERT_TRUE(r->relay);
        r->child = spawnConnector(
            {"-concurrency", "4"},
            {"PROXY_URL=ws://127.0.0.1:" + std::to_string(r->relay->port) + "/supply",
             "SUPPLIER_KEY=sk-faults", "UPSTREAM_URL=" + mockllm::baseUrl(*r->up)});
        rigs.push_back(std::move(r));
    }
    auto where = [&](int i) {
        return "cut after " + std::to_string(offsets[size_t(i)]) + " of " + std::to_string(total) +
               " bytes";
    };
    // Every link gets its script at once, so that the cuts and the redials overlap.
    for (int i = 0; i < connectors; ++i) {
        SCOPED_TRACE(where(i));
        auto& r = *rigs[size_t(i)];
        // The hello on the first link when the cut comes after the upgrade answer.
        ASSERT_TRUE(fakeProxy::waitUntil(
            *r.px,
            [](const std::vector<fakeProxy::connectionRecord>& rs) {
                return rs.size() > 1 || (!rs.empty() && !rs[0].messages.empty());
            },
            10s))
            << r.child.err;
        if (fakeProxy::connections(*r.px).size() == 1)
            fakeProxy::sendRaw(*r.px, 0, script);  // fails once the cut has come
    }
    for (int i = 0; i < connectors; ++i) {
        SCOPED_TRACE(where(i));
        auto& r = *rigs[size_t(i)];
        auto& px = *r.px;
        ASSERT_TRUE(fakeProxy::waitMessages(px, 1, 1, 15s)) << r.child.err;
        EXPECT_EQ(r.relay->cuts.load(), 1);
        expectServes(r, 1, 'p');
        mockllm::openGate(*r.up, "gate");
        auto first = fakeProxy::connection(px, 0).messages;
        auto second = fakeProxy::connection(px, 1).messages;
        for (auto& id : {a, b, c}) {
            EXPECT_LE(endsOf(first, id), 1u);
            EXPECT_EQ(endsOf(second, id), 0u);
        }
    }
}

// The link cut during the TLS handshake: when the ClientHello arrives, inside the first record
// header of the answer, inside the server's first flight, and when the client's Finished
// arrives; closed and reset. The connector dials again and serves on the next link.
TEST(Faults, TlsHandshakeCutIsDialledAgain) {
    std::string why;
    auto ca = linkrig::makeTestCa(why);
    ASSERT_TRUE(ca) << why;
    struct row {
        const char* name;
        cutPlan cut;
    };
    const row rows[] = {
        {"when the ClientHello arrives", {.clientRead = 1}},
        {"inside the first record header of the answer", {.serverBytes = 3}},
        {"inside the server's first flight", {.serverBytes = 200}},
        {"when the client's Finished arrives", {.clientRead = 2}},
    };
    for (bool reset : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (reset ? ", reset" : ", closed"));
            auto r = std::make_unique<relayedRig>();
            r->up = mockllm::startServer({.onRequest = upstream});
            r->px = fakeProxy::start(
                {.tls = true, .certFile = ca->pki.serverCert, .keyFile = ca->pki.serverKey});
            ASSERT_TRUE(r->up && r->px);
            cutPlan first = row.cut;
            first.reset = reset;
            r->relay = startCutRelay(fakeProxy::port(*r->px),
                                     [first](int index) { return index == 0 ? first : cutPlan{}; });
            ASSERT_TRUE(r->relay);
            r->child = spawnConnector(
                {"-concurrency", "2"},
                {"PROXY_URL=wss://127.0.0.1:" + std::to_string(r->relay->port) + "/supply",
                 "SUPPLIER_KEY=sk-faults", "UPSTREAM_URL=" + mockllm::baseUrl(*r->up),
                 "SSL_CERT_FILE=" + ca->pki.caCert});
            ASSERT_TRUE(fakeProxy::waitMessages(*r->px, 1, 1, 15s)) << r->child.err;
            EXPECT_EQ(r->relay->cuts.load(), 1);
            EXPECT_FALSE(fakeProxy::connection(*r->px, 0).upgraded);
            expectServes(*r, 1, 'p');
        }
    }
}

// An upstream that takes the request and never answers its head: after 30 s the request ends
// with an error and the connector closes that upstream connection; meanwhile and afterwards the
// link serves other requests.
TEST(Faults, UpstreamStallingItsHeadEndsTheRequestAfter30s) {
    auto r = startRig(2);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(fakeProxy::waitMessages(px, 0, 1, 10s));
    std::string id = rid('s');
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(fakeProxy::sendText(px, 0, modeRequest(id, "stallHead")));
    ASSERT_TRUE(mockllm::waitRequests(*r->up, 2, 10s));
    expectServes(*r, 0, 'p');
    ASSERT_TRUE(waitMsgs(
        px, 0, [&](const msgs& ms) { return endsOf(ms, id) > 0; }, 45s))
        << r->child.err;
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 35s);
    auto ms = fakeProxy::connection(px, 0).messages;
    EXPECT_EQ(endsOf(ms, id), 1u);
    EXPECT_FALSE(isDone(ms, id));
    // The stalled connection is closed by the connector, not left open.
    EXPECT_TRUE(mockllm::waitUntil(
        *r->up,
        [&](const mockllm::snapshot& s) {
            for (auto& rq : s.requests)
                if (modeOf(rq) == "stallHead")
                    for (auto& c : s.connections)
                        if (c.id == rq.connection) return c.end != mockllm::connEnd::open;
            return false;
        },
        5s));
    expectServes(*r, 0, 'q');
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

namespace {

std::string numberedId(char prefix, int round, int i) {
    std::string id(64, prefix);
    std::string n = std::to_string(round * 1000 + i);
    id.replace(64 - n.size(), n.size(), n);
    return id;
}

}  // namespace

// Rounds of faults against one running connector: a flood beyond capacity with cancels known
// and unknown, the link reset with requests streaming, then every broken upstream answer on
// the new link (a 2 MiB line among them). After the first round the connector's resident memory
// is within 1.5 MiB of its idle level (first use at full concurrency; without care a single long
// line leaves it megabytes higher), after every later one within 512 KiB of that, and its open
// descriptors at their idle level.
TEST(Faults, MemoryAndDescriptorsReturnToTheirLevelAfterFaults) {
#if TESTS_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer's quarantine holds freed memory";
#endif
    constexpr int capacity = 8;
    constexpr int rounds = 4;
    auto r = startRig(capacity);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const pid_t pid = r->child.pid;
    ASSERT_TRUE(fakeProxy::waitMessages(px, 0, 1, 10s));
    std::this_thread::sleep_for(300ms);
    const long idleRss = procfs::statusKiB(pid, "VmRSS:");
    const int idleFds = procfs::openFds(pid);
    const char* modes[] = {"reset",           "resetMidStream", "truncatedChunk",
                           "truncatedLength", "corruptGzip",    "longLine"};
    std::vector<long> rss;
    std::vector<int> fds;
    int conn = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string gate = "gate" + std::to_string(round);
        std::vector<std::string> ids;
        for (int i = 0; i < 3 * capacity; ++i) {
            ids.push_back(numberedId('0', round, i));
            ASSERT_TRUE(fakeProxy::sendText(px, conn, modeRequest(ids.back(), gate)));
            ASSERT_TRUE(fakeProxy::sendText(px, conn, cancelMsg(numberedId('u', round, i))));
        }
        // All but the admitted ones are refused; half of the admitted ones are cancelled.
        ASSERT_TRUE(waitMsgs(
            px, conn,
            [&](const msgs& ms) {
                size_t ended = 0;
                for (auto& id : ids)
                    ended += endsOf(ms, id);
                return ended >= ids.size() - capacity;
            },
            msgLimit))
            << r->child.err;
        std::vector<std::string> running;
        auto ms = fakeProxy::connection(px, conn).messages;
        for (auto& id : ids)
            if (endsOf(ms, id) == 0) running.push_back(id);
        ASSERT_EQ(running.size(), static_cast<size_t>(capacity));
        for (int i = 0; i < capacity / 2; ++i)
            ASSERT_TRUE(fakeProxy::sendText(px, conn, cancelMsg(running[static_cast<size_t>(i)])));
        ASSERT_TRUE(waitMsgs(
            px, conn,
            [&](const msgs& ms) {
                for (int i = 0; i < capacity / 2; ++i)
                    if (endsOf(ms, running[static_cast<size_t>(i)]) == 0) return false;
                return true;
            },
            msgLimit))
            << r->child.err;
        // The rest are still streaming when the link goes.
        ASSERT_TRUE(mockllm::waitRequests(
            *r->up, 1 + static_cast<size_t>(round + 1) * capacity + static_cast<size_t>(round) * 6,
            10s));
        fakeProxy::resetConnection(px, conn);
        ++conn;
        ASSERT_TRUE(fakeProxy::waitMessages(px, conn, 1, 40s)) << r->child.err;
        mockllm::openGate(*r->up, gate);
        char idChar = 'a';
        for (const char* mode : modes) {
            std::string id = rid(idChar++);
            ASSERT_TRUE(fakeProxy::sendText(px, conn, modeRequest(id, mode)));
            ASSERT_TRUE(waitMsgs(
                px, conn, [&](const msgs& ms) { return endsOf(ms, id) > 0; }, msgLimit))
                << mode << "\n"
                << r->child.err;
        }
        std::this_thread::sleep_for(300ms);
        rss.push_back(procfs::statusKiB(pid, "VmRSS:"));
        fds.push_back(procfs::openFds(pid));
    }
    std::string figures = "idle: " + std::to_string(idleRss) + " KiB, " + std::to_string(idleFds) +
                          " fds; after each round:";
    for (size_t i = 0; i < rss.size(); ++i)
        figures += " " + std::to_string(rss[i]) + " KiB/" + std::to_string(fds[i]) + " fds";
    RecordProperty("figures", figures);
    std::fprintf(stderr, "%s\n", figures.c_str());
    // The upstream pool keeps up to two idle connections, so the descriptor count may differ
    // from the idle one by those two; it never grows beyond.
    for (size_t i = 0; i < fds.size(); ++i)
        EXPECT_LE(fds[i], idleFds + 2) << figures;
    // The first round is the first use of the pool, the stream buffers and the allocator's
    // arenas at full concurrency (about 1 MiB); after it the level holds, round after round.
    ASSERT_FALSE(rss.empty());
    EXPECT_LE(rss[0], idleRss + 1536) << figures;
    for (size_t i = 1; i < rss.size(); ++i)
        EXPECT_LE(rss[i], rss[0] + 512) << figures;
}

// Faults end to end, with the real executable between the fake proxy and a fake upstream: the
// proxy link cut at many points, upstream answers that break off or lie, and a proxy that floods
// requests and cancels. The connector must stay up, dial again whenever the link was lost, and
// end every admitted request with exactly one done or error (or with the link).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;

namespace {

using msgs = std::vector<std::string>;

std::string rid(char c) {
    return std::string(64, c);
}

// A request message for a chat of model "m-a"; `mode` picks the upstream's behaviour.
std::string requestMsg(std::string_view id, std::string_view mode) {
    return "{\"type\":\"request\",\"id\":\"" + std::string(id) +
           R"(","body":"{\"model\":\"m-a\",\"stream\":true,\"mode\":\")" + std::string(mode) +
           R"(\"}"})";
}

std::string cancelMsg(std::string_view id) {
    return "{\"type\":\"cancel\",\"id\":\"" + std::string(id) + "\"}";
}

bool isEnd(const std::string& m, std::string_view id) {
    std::string tail = "\",\"id\":\"" + std::string(id) + "\"";
    return m.starts_with("{\"type\":\"done" + tail) || m.starts_with("{\"type\":\"error" + tail);
}

size_t endsOf(const msgs& ms, std::string_view id) {
    return static_cast<size_t>(
        std::count_if(ms.begin(), ms.end(), [&](const std::string& m) { return isEnd(m, id); }));
}

bool isDone(const msgs& ms, std::string_view id) {
    std::string prefix = "{\"type\":\"done\",\"id\":\"" + std::string(id) + "\"";
    return std::any_of(ms.begin(), ms.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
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
    if (mode == "gate") {
        mockllm::sendHead(r, 200, streamHead);
        mockllm::sendChunk(r, events[0]);
        mockllm::waitGate(r, "open");
        for (size_t i = 1; i < events.size(); ++i)
            mockllm::sendChunk(r, events[i]);
        return mockllm::endChunks(r);
    }
    if (mode == "reset") return mockllm::closeAbruptly(r);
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

struct rig {
    mockllm::serverHandle up;
    fakeProxy::handle px;
    childProcess child;
    ~rig() { reap(child); }
};

// silentFirst: the proxy never answers the first opening request.
std::unique_ptr<rig> startRig(int concurrency, bool silentFirst = false) {
    auto r = std::make_unique<rig>();
    r->up = mockllm::startServer({.onRequest = upstream});
    fakeProxy::options po;
    if (silentFirst)
        po.answer = [](int index) {
            return index == 0 ? fakeProxy::upgradeAnswer::silent : fakeProxy::upgradeAnswer::accept;
        };
    r->px = fakeProxy::start(po);
    if (!r->up || !r->px) return nullptr;
    r->child = spawnConnector({"-concurrency", std::to_string(concurrency)},
                              {"PROXY_URL=" + fakeProxy::url(*r->px), "SUPPLIER_KEY=sk-faults",
                               "UPSTREAM_URL=" + mockllm::baseUrl(*r->up)});
    return r;
}

bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit = 15s) {
    return fakeProxy::waitUntil(
        px,
        [&](const std::vector<fakeProxy::connectionRecord>& rs) {
            return static_cast<size_t>(conn) < rs.size() &&
                   done(rs[static_cast<size_t>(conn)].messages);
        },
        limit);
}

// The connector still runs: it serves a plain request on connection `conn` to its end.
void expectServes(rig& r, int conn, char idChar) {
    std::string id = rid(idChar);
    ASSERT_TRUE(fakeProxy::sendText(*r.px, conn, requestMsg(id, "plain")))
        << "connections: " << fakeProxy::connections(*r.px).size() << "\n"
        << r.child.err;
    EXPECT_TRUE(waitMsgs(*r.px, conn, [&](const msgs& ms) { return isDone(ms, id); }))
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
                    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(cut, "gate")));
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
                mockllm::openGate(*r->up, "open");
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
        ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(id, mode)));
        ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) { return endsOf(ms, id) > 0; }))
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
        ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(id, "gate")));
        ASSERT_TRUE(fakeProxy::sendText(px, 0, cancelMsg(std::string(64, 'u') + n)));
    }
    // Everything beyond the capacity is refused while the first ones wait at the gate.
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) {
        size_t ended = 0;
        for (auto& id : ids)
            ended += endsOf(ms, id);
        return ended >= ids.size() - capacity;
    }));
    mockllm::openGate(*r->up, "open");
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return endsOf(ms, id) > 0; });
    }));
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

// Graceful drain on stop (DRAIN_TIMEOUT) and model reload on SIGHUP, end to
// end: the real executable between the fake proxy and a fake upstream whose
// model list the test changes between calls and whose streams wait on gates
// the test opens. The decisions themselves are tabled in lifecycle_test.cpp.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- End to end ----

namespace {

// The fake upstream is linkrig's: three content events per stream, and with
// "gate":"g" in the body the stream waits for gate g after its first event.
// Its model list is read at every call from the state the test changes.
using linkrig::about;
using linkrig::chatBody;
using linkrig::chunkBytes;
using linkrig::chunkPrefix;
using linkrig::doneMsg;
using linkrig::errorMsg;
using linkrig::hasChunk;
using linkrig::helloMsg;
using linkrig::msgs;
using linkrig::requestMsg;
using linkrig::rid;
using linkrig::rig;
using linkrig::rigOptions;
using linkrig::upstreamState;
using linkrig::waitChatsCut;
using linkrig::waitExact;
using linkrig::waitLog;
using linkrig::waitMsgs;

// Every chunk of the stream, byte for byte, then exactly one done (a gate
// changes when the stream goes on, not what it carries).
void expectServed(const msgs& ms, const std::string& id) {
    linkrig::expectServed(ms, id, chatBody());
}

// Chunks only: the request was cut without a last message on this link.
void expectCutSilently(const msgs& ms, const std::string& id) {
    msgs mine = about(ms, id);
    EXPECT_FALSE(mine.empty());
    for (auto& m : mine)
        EXPECT_TRUE(m.starts_with(chunkPrefix(id))) << m;
}

// An upgrade answer held back until the test releases it (or 8 s pass, below
// the connector's 10 s handshake limit).
struct heldUpgrade {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool released = false;

    fakeProxy::upgradeAnswer hold() {
        std::unique_lock lk(mu);
        asked = true;
        cv.notify_all();
        cv.wait_for(lk, 8s, [this] { return released; });
        return fakeProxy::upgradeAnswer::accept;
    }
    bool waitAsked(milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [this] { return asked; });
    }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

// The upstream of `st`, the fake proxy and the connector, once its signal
// handling is installed.
std::unique_ptr<rig> startRig(
    rigOptions o = {}, std::shared_ptr<upstreamState> st = std::make_shared<upstreamState>()) {
    o.waitSignals = true;
    return linkrig::startRig(std::move(st), std::move(o));
}

// startRig, then the hello on the first link.
std::unique_ptr<rig> startLinked(rigOptions o = {}) {
    o.waitForHello = true;
    return startRig(std::move(o));
}

// Starts request `id` (its stream waits on gate `gate`) and waits for its first chunk.
bool startStream(rig& r, int conn, const std::string& id, std::string_view model,
                 const std::string& gate) {
    if (!fakeProxy::sendText(*r.px, conn,
                             requestMsg(id, chatBody(model, ",\"gate\":\"" + gate + "\""))))
        return false;
    return waitMsgs(*r.px, conn, [&](const msgs& ms) { return hasChunk(ms, id); });
}

// A request refused while the link drains: an error, and the upstream never sees it.
bool refused(rig& r, int conn, const std::string& id, std::string_view model = "m-a") {
    if (!fakeProxy::sendText(*r.px, conn, requestMsg(id, chatBody(model)))) return false;
    return waitExact(*r.px, conn, errorMsg(id));
}

// A ping answered: the link is read and served.
bool pingAnswered(rig& r, int conn, const std::string& payload) {
    size_t before = fakeProxy::connection(*r.px, conn).pongs.size();
    if (!fakeProxy::sendPing(*r.px, conn, payload)) return false;
    if (!fakeProxy::waitPongs(*r.px, conn, before + 1, 5s)) return false;
    return fakeProxy::connection(*r.px, conn).pongs.back() == payload;
}

// Once the connector has read a signal sent before this call: a signal is
// taken from the kernel before the loop reads what arrived after it, but may
// be handled after data read in the same turn of the loop. Two ping round
// trips put a whole turn between the signal and whatever the test sends next.
bool signalTaken(rig& r, int conn) {
    return pingAnswered(r, conn, "barrier-1") && pingAnswered(r, conn, "barrier-2");
}

size_t chatRequests(const mockllm::server& up) {
    size_t n = 0;
    for (auto& rq : mockllm::requests(up))
        if (rq.target == "/v1/chat/completions") ++n;
    return n;
}

}  // namespace

// ---- Drain on stop ----

TEST(Drain, RunningStreamsCompleteAfterSigtermWhileNewRequestsAreRefused) {
    auto r = startLinked({.concurrency = 4, .env = {"DRAIN_TIMEOUT=30"}});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b'), c = rid('c');
    ASSERT_TRUE(startStream(*r, 0, a, "m-a", "ga"));
    ASSERT_TRUE(startStream(*r, 0, b, "m-b", "gb"));
    ASSERT_TRUE(startStream(*r, 0, c, "m-a", "gc"));
    ASSERT_TRUE(stillRunning(r->child));  // reads what it wrote so far
    size_t linesBefore = stderrLines(r->child).size();

    sendSignal(r->child, SIGTERM);
    ASSERT_TRUE(signalTaken(*r, 0));  // pings are answered during the drain
    EXPECT_TRUE(refused(*r, 0, rid('d')));

    mockllm::openGate(*r->up, "ga");
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    // One finished, two running: still draining, still refusing.
    EXPECT_TRUE(refused(*r, 0, rid('e'), "m-b"));
    EXPECT_TRUE(stillRunning(r->child));

    mockllm::openGate(*r->up, "gb");
    mockllm::openGate(*r->up, "gc");
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    // What the connector wrote before it exited may still be on its way to
    // the proxy: look once the connection has ended on the proxy's side.
    EXPECT_TRUE(fakeProxy::waitEnded(px, 0, 5s));

    auto c0 = fakeProxy::connection(px, 0);
    for (auto& id : {a, b, c}) {
        SCOPED_TRACE(id.substr(0, 1));
        expectServed(c0.messages, id);
    }
    EXPECT_EQ(about(c0.messages, rid('d')), msgs{errorMsg(rid('d'))});
    EXPECT_EQ(about(c0.messages, rid('e')), msgs{errorMsg(rid('e'))});
    EXPECT_EQ(chatRequests(*r->up), 3u);  // the refused ones never reached the upstream
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
    EXPECT_EQ(stderrLines(r->child).size(), linesBefore) << r->child.err;
}

TEST(Drain, TheBoundCutsWhatIsLeftWithErrors) {
    // A free slot: the request during the drain is refused for the drain alone.
    auto r = startLinked({.concurrency = 3, .env = {"DRAIN_TIMEOUT=2s"}});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b');
    ASSERT_TRUE(startStream(*r, 0, a, "m-a", "never"));
    ASSERT_TRUE(startStream(*r, 0, b, "m-b", "gb"));

    auto sent = steady_clock::now();
    sendSignal(r->child, SIGTERM);
    ASSERT_TRUE(signalTaken(*r, 0));
    EXPECT_TRUE(refused(*r, 0, rid('c')));
    mockllm::openGate(*r->up, "gb");
    ASSERT_TRUE(waitExact(px, 0, doneMsg(b)));
    ASSERT_TRUE(waitExact(px, 0, errorMsg(a), 10s));
    auto cut = steady_clock::now();
    EXPECT_EQ(waitExit(r->child, 10s), 0);

    EXPECT_GE(cut - sent, 2s);  // not before the bound
    auto c0 = fakeProxy::connection(px, 0);
    expectServed(c0.messages, b);
    msgs mine = about(c0.messages, a);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.back(), errorMsg(a));
    EXPECT_EQ(chunkBytes(c0.messages, a), linkrig::eventsFor({})[0]);
    EXPECT_TRUE(waitChatsCut(*r->up, 1, 5s));
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

TEST(Drain, ASecondSignalOrTheLinkLostStopsAtOnce) {
    enum action { sigterm, sigint, hubCloses };
    struct row {
        const char* name;
        int first;
        action then;
    };
    const std::vector<row> rows = {
        {"SIGTERM then SIGTERM", SIGTERM, sigterm},
        {"SIGINT then SIGINT", SIGINT, sigint},
        {"SIGTERM then the hub closes the link", SIGTERM, hubCloses},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = startLinked({.concurrency = 3, .env = {"DRAIN_TIMEOUT=1m"}});
        ASSERT_TRUE(r);
        auto& px = *r->px;
        std::string a = rid('a'), b = rid('b');
        ASSERT_TRUE(startStream(*r, 0, a, "m-a", "never"));
        ASSERT_TRUE(startStream(*r, 0, b, "m-b", "never"));
        ASSERT_TRUE(stillRunning(r->child));  // reads what it wrote so far
        size_t linesBefore = stderrLines(r->child).size();
        sendSignal(r->child, row.first);
        ASSERT_TRUE(signalTaken(*r, 0));
        ASSERT_TRUE(refused(*r, 0, rid('c')));  // the drain has begun
        auto at = steady_clock::now();
        if (row.then == sigterm) sendSignal(r->child, SIGTERM);
        if (row.then == sigint) sendSignal(r->child, SIGINT);
        if (row.then == hubCloses) fakeProxy::closeConnection(px, 0);
        EXPECT_EQ(waitExit(r->child, 10s), 0);
        EXPECT_LT(steady_clock::now() - at, 5s);
        EXPECT_TRUE(waitChatsCut(*r->up, 2, 5s));
        EXPECT_TRUE(fakeProxy::waitEnded(px, 0, 5s));
        auto c0 = fakeProxy::connection(px, 0);
        for (auto& id : {a, b})
            expectCutSilently(c0.messages, id);
        EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
        EXPECT_EQ(stderrLines(r->child).size(), linesBefore) << r->child.err;
    }
}

TEST(Drain, NothingToDrainStopsAtOnce) {
    enum state { linkIdle, backoffWait, dialling };
    struct row {
        const char* name;
        state s;
    };
    const std::vector<row> rows = {
        {"a link with no request", linkIdle},
        {"the backoff wait", backoffWait},
        {"the dial", dialling},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto held = std::make_shared<heldUpgrade>();
        rigOptions o{.env = {"DRAIN_TIMEOUT=60"}};
        if (row.s == backoffWait)
            o.proxy.answer = [](int) { return fakeProxy::upgradeAnswer::unauthorized; };
        if (row.s == dialling) o.proxy.answer = [held](int) { return held->hold(); };
        auto r = startRig(o);
        ASSERT_TRUE(r);
        if (row.s == linkIdle) {
            ASSERT_TRUE(waitExact(*r->px, 0, helloMsg({"m-a", "m-b"}, 1)));
            // A request that has finished leaves nothing running.
            std::string a = rid('a');
            ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(a, chatBody("m-a"))));
            ASSERT_TRUE(waitExact(*r->px, 0, doneMsg(a)));
        }
        if (row.s == backoffWait) {
            ASSERT_TRUE(waitLog(r->child, "proxy connection failed; reconnecting", 1));
        }
        if (row.s == dialling) {
            ASSERT_TRUE(held->waitAsked(10s));
        }
        auto at = steady_clock::now();
        sendSignal(r->child, SIGTERM);
        EXPECT_EQ(waitExit(r->child, 10s), 0);
        EXPECT_LT(steady_clock::now() - at, 3s);
        held->release();
        EXPECT_EQ(fakeProxy::connections(*r->px).size(), 1u);
    }
}

TEST(Drain, InvalidTimeoutIsFatalBeforeDiscovery) {
    for (const char* value : {"abc", "-5", "10x", "1.5", "30 s", "25h", "1m30", "0x10"}) {
        SCOPED_TRACE(value);
        // Nothing listens at the hub's address: the start must end before any dial.
        auto r = linkrig::startRig(linkrig::upstream(),
                                   {.proxyUrl = "wss://127.0.0.1:9/supply",
                                    .env = {std::string("DRAIN_TIMEOUT=") + value}});
        ASSERT_TRUE(r);
        EXPECT_EQ(waitExit(r->child, 10s), 1);
        auto lines = stderrLines(r->child);
        ASSERT_EQ(lines.size(), 1u) << r->child.err;
        EXPECT_TRUE(lines[0].ends_with(" invalid DRAIN_TIMEOUT")) << lines[0];
        EXPECT_TRUE(mockllm::requests(*r->up).empty());
    }
}

// ---- Reload on SIGHUP ----

TEST(Reload, AnUnchangedListKeepsTheLink) {
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    r->st->setModels({"m-b", "m-a"});  // another order is the same set
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitLog(r->child, "models unchanged", 1));
    EXPECT_EQ(r->st->modelLists(), 2);
    std::string a = rid('a');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody("m-b"))));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    EXPECT_FALSE(fakeProxy::waitConnections(px, 2, 1500ms));
    EXPECT_EQ(fakeProxy::connection(px, 0).end, fakeProxy::connEnd::open);
    EXPECT_TRUE(stillRunning(r->child));
    EXPECT_EQ(stderrLines(r->child).size(), 2u) << r->child.err;  // the ws warning, the reload
}

TEST(Reload, AChangedListDrainsTheLinkThenDialsAtOnceWithTheNewHello) {
    auto r = startLinked({.concurrency = 3});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b');
    ASSERT_TRUE(startStream(*r, 0, a, "m-a", "ga"));
    ASSERT_TRUE(startStream(*r, 0, b, "m-b", "gb"));

    r->st->setModels({"m-a", "m-c"});
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitLog(r->child, "models reloaded: 2 models (+1 \u22121)", 1));
    EXPECT_TRUE(refused(*r, 0, rid('c'), "m-a"));
    EXPECT_TRUE(refused(*r, 0, rid('d'), "m-c"));
    EXPECT_TRUE(pingAnswered(*r, 0, "draining"));
    mockllm::openGate(*r->up, "ga");
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    EXPECT_FALSE(fakeProxy::waitConnections(px, 2, 300ms));  // b still runs on the old link
    mockllm::openGate(*r->up, "gb");

    const std::string hello = helloMsg({"m-a", "m-c"}, 3);
    ASSERT_TRUE(waitExact(px, 1, hello));
    ASSERT_TRUE(fakeProxy::waitEnded(px, 0, 5s));
    auto c0 = fakeProxy::connection(px, 0);
    auto c1 = fakeProxy::connection(px, 1);
    expectServed(c0.messages, a);
    expectServed(c0.messages, b);
    EXPECT_EQ(c0.messages.back(), doneMsg(b));  // nothing after the last done
    EXPECT_TRUE(c0.closes.empty());
    // Dialled at once: the shortest backoff is a second.
    EXPECT_LT(c1.accepted - c0.ended, 900ms);
    EXPECT_EQ(c1.messages.front(), hello);

    // The new link serves the new list only.
    std::string e = rid('e'), f = rid('f');
    ASSERT_TRUE(fakeProxy::sendText(px, 1, requestMsg(e, chatBody("m-c"))));
    ASSERT_TRUE(waitExact(px, 1, doneMsg(e)));
    EXPECT_TRUE(refused(*r, 1, f, "m-b"));
    EXPECT_EQ(fakeProxy::connections(px).size(), 2u);
    EXPECT_EQ(stderrLines(r->child).size(), 2u) << r->child.err;  // the ws warning, the reload
}

TEST(Reload, FailedDiscoveryKeepsTheListAndTheLink) {
    struct row {
        int status;
        std::string body;
        const char* line;
    };
    const std::vector<row> rows = {
        {500, "", "model reload failed: model discovery returned non-200 status; keeping 2 models"},
        {0, "not json", "model reload failed: invalid model discovery response; keeping 2 models"},
        {0, R"({"data":[]})",
         "model reload failed: advertise 1\u20131024 models; use LIMIT_MODELS_TO to restrict "
         "discovery; keeping 2 models"},
        {0, R"({"data":[{"id":"m-a"},{"id":" "}]})",
         "model reload failed: invalid model ID; keeping 2 models"},
    };
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    char id = 'a';
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        {
            std::lock_guard lk(r->st->mu);
            r->st->failStatus = row.status;
            r->st->failBody = row.body;
        }
        sendSignal(r->child, SIGHUP);
        ASSERT_TRUE(waitLog(r->child, row.line, 1));
        // The link and the list stay: both models are still served here.
        for (const char* model : {"m-a", "m-b"}) {
            std::string rq = rid(id++);
            ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(rq, chatBody(model))));
            ASSERT_TRUE(waitExact(px, 0, doneMsg(rq)));
        }
    }
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
    EXPECT_TRUE(stillRunning(r->child));
}

TEST(Reload, ABurstOfSignalsRunsOneReloadAndAtMostOneMore) {
    auto st = std::make_shared<upstreamState>();
    st->laterListGate = "lists";
    auto r = startRig({}, st);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(waitExact(px, 0, helloMsg({"m-a", "m-b"}, 1)));
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(r->st->waitModelLists(2));  // the first reload waits at the gate
    for (int i = 0; i < 5; ++i)
        sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(signalTaken(*r, 0));
    // Never two reloads at once: no other model list request comes meanwhile.
    EXPECT_FALSE(r->st->waitModelLists(3, 1000ms));
    mockllm::openGate(*r->up, "lists");
    ASSERT_TRUE(waitLog(r->child, "models unchanged", 2));
    EXPECT_EQ(r->st->modelLists(), 3);
    // A later signal runs one more: the burst was folded into exactly one.
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitLog(r->child, "models unchanged", 3));
    EXPECT_EQ(r->st->modelLists(), 4);
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

TEST(Reload, DuringTheBackoffWaitTheNextDialAnnouncesTheNewList) {
    rigOptions o;
    o.proxy.answer = [](int i) {
        return i < 2 ? fakeProxy::upgradeAnswer::unauthorized : fakeProxy::upgradeAnswer::accept;
    };
    auto r = startRig(o);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    // After the second failure the wait is 2 s and more.
    ASSERT_TRUE(waitLog(r->child, "proxy connection failed; reconnecting", 2, 15s));
    r->st->setModels({"m-c", "m-a", "m-d"});
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitLog(r->child, "models reloaded: 3 models (+2 \u22121)", 1));
    ASSERT_TRUE(waitExact(px, 2, helloMsg({"m-c", "m-a", "m-d"}, 1), 10s));
    auto cs = fakeProxy::connections(px);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_GE(cs[2].accepted - cs[1].accepted, 2s);  // the backoff wait ran its course
}

TEST(Reload, DuringTheDialTheHelloAnnouncesTheNewList) {
    auto held = std::make_shared<heldUpgrade>();
    rigOptions o{.env = {"LIMIT_MODELS_TO=m-a,m-c"}};
    o.proxy.answer = [held](int) { return held->hold(); };
    auto r = startRig(o);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(held->waitAsked(10s));
    // The allow-list of the start applies again: m-d is left out.
    r->st->setModels({"m-a", "m-b", "m-c", "m-d"});
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitLog(r->child, "models reloaded: 2 models (+1 \u22120)", 1));
    held->release();
    ASSERT_TRUE(waitExact(px, 0, helloMsg({"m-a", "m-c"}, 1)));
    EXPECT_EQ(fakeProxy::connection(px, 0).messages.size(), 1u);
    EXPECT_FALSE(fakeProxy::waitConnections(px, 2, 1500ms));
}

TEST(Reload, ASignalDuringStartUpDiscoveryRunsOneReloadAfterIt) {
    // The start-up model list waits for a gate; whatever it says, the reload
    // that follows it reads the list as it is then.
    auto st = std::make_shared<upstreamState>();
    st->firstListGate = "start";
    auto r = startRig({}, st);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->st->waitModelLists(1));
    r->st->setModels({"m-b", "m-e"});
    sendSignal(r->child, SIGHUP);
    sendSignal(r->child, SIGHUP);
    // The start-up answer still carries the first list (it was written out
    // when the request arrived); the reload finds the new one.
    mockllm::openGate(*r->up, "start");
    ASSERT_TRUE(waitLog(r->child, "models reloaded: 2 models (+1 \u22121)", 1)) << r->child.err;
    const std::string hello = helloMsg({"m-b", "m-e"}, 1);
    ASSERT_TRUE(fakeProxy::waitUntil(
        *r->px,
        [&](const std::vector<fakeProxy::connectionRecord>& cs) {
            return !cs.empty() && !cs.back().messages.empty() && cs.back().messages[0] == hello;
        },
        10s));
    EXPECT_EQ(r->st->modelLists(), 2);  // two signals during start-up: one reload
    EXPECT_TRUE(stillRunning(r->child));
    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
}

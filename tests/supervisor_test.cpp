// The reconnect supervisor: in process with fake hooks (a fake connect that
// returns reasons and moves a fake clock, a recording wait, scripted jitter),
// and the real executable's first waits against a proxy that refuses every dial.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"
#include "supervisor.hpp"

using namespace connector;

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// One scripted run of the supervisor.
struct script {
    std::vector<monoClock::duration> takes{};  // how long each connection lasts (default 0)
    std::vector<std::string_view> reasons{};   // what each returns (default "proxy disconnected")
    std::vector<int> jitter{};                 // drawn in turn (default 0)
    int endDuringConnect = -1;                 // 1-based: this connect ends the process context
    int waitFails = -1;                        // 1-based: this wait reports the context ended
    std::vector<int> replaced{};  // 1-based: these connections were closed to be replaced
    bool endedBeforeStart = false;
};

struct outcome {
    int connects = 0;
    std::vector<monoClock::duration> waits{};
    std::vector<std::string> lines{};
    int jitterDraws = 0;
};

outcome run(const script& s) {
    asio::io_context io;
    context processCtx = newContext(io.get_executor());
    if (s.endedBeforeStart) cancel(processCtx);
    outcome o;
    monoClock::time_point clock{};
    supervisorHooks h;
    h.connectOnce = [&]() -> asio::awaitable<std::string_view> {
        size_t i = static_cast<size_t>(o.connects++);
        if (i < s.takes.size()) clock += s.takes[i];
        if (o.connects == s.endDuringConnect) cancel(processCtx);
        co_return i < s.reasons.size() ? s.reasons[i] : std::string_view("proxy disconnected");
    };
    h.wait = [&](monoClock::duration d) -> asio::awaitable<bool> {
        o.waits.push_back(d);
        clock += d;  // time spent waiting is not part of the next connection
        co_return static_cast<int>(o.waits.size()) != s.waitFails;
    };
    h.now = [&] { return clock; };
    h.log = [&](std::string_view line) { o.lines.emplace_back(line); };
    h.jitterMs = [&] {
        size_t i = static_cast<size_t>(o.jitterDraws++);
        return i < s.jitter.size() ? s.jitter[i] : 0;
    };
    if (!s.replaced.empty())
        h.replaced = [&] {
            return std::find(s.replaced.begin(), s.replaced.end(), o.connects) != s.replaced.end();
        };
    asio::co_spawn(io, supervise(processCtx, h), asio::detached);
    io.run();
    return o;
}

std::vector<monoClock::duration> seconds(std::initializer_list<int> s) {
    std::vector<monoClock::duration> out;
    for (int x : s)
        out.push_back(std::chrono::seconds(x));
    return out;
}

}  // namespace

TEST(Supervisor, WaitsDoubleFromOneToThirtySecondsPlusJitter) {
    script s;
    s.reasons = {"proxy connection failed", "proxy disconnected",      "invalid proxy message",
                 "proxy handshake failed",  "proxy connection failed", "proxy connection failed",
                 "proxy connection failed", "proxy connection failed"};
    s.jitter = {0, 999, 5, 500, 0, 1, 250, 7};
    s.endDuringConnect = 9;
    outcome o = run(s);
    EXPECT_EQ(o.connects, 9);
    std::vector<monoClock::duration> want = {1000ms,  2999ms,  4005ms,  8500ms,
                                             16000ms, 30001ms, 30250ms, 30007ms};
    EXPECT_EQ(o.waits, want);
    ASSERT_EQ(o.lines.size(), 8u);
    for (size_t i = 0; i < o.lines.size(); ++i)
        EXPECT_EQ(o.lines[i], std::string(s.reasons[i]) + "; reconnecting");
}

TEST(Supervisor, OnlyAConnectionLongerThanSixtySecondsResetsTheBackoff) {
    struct row {
        const char* name;
        std::vector<monoClock::duration> takes;
        std::vector<monoClock::duration> waits;
    };
    const std::vector<row> rows = {
        {"61 s resets", seconds({0, 0, 0, 61, 0}), seconds({1, 2, 4, 1, 2})},
        {"exactly 60 s does not", seconds({0, 0, 0, 60, 0}), seconds({1, 2, 4, 8, 16})},
        {"60 s and 1 ms resets", {0s, 0s, 0s, 60s + 1ms, 0s}, seconds({1, 2, 4, 1, 2})},
        {"the first connection long", seconds({61, 0, 0}), seconds({1, 2, 4})},
        // Waits are not counted: 40-second connections after ever longer waits.
        {"waits do not count", seconds({40, 40, 40, 40, 40, 40}), seconds({1, 2, 4, 8, 16, 30})},
        {"growth starts over after a reset", seconds({0, 0, 0, 0, 0, 0, 61, 0, 0, 0}),
         seconds({1, 2, 4, 8, 16, 30, 1, 2, 4, 8})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        script s;
        s.takes = r.takes;
        s.waitFails = static_cast<int>(r.takes.size());
        outcome o = run(s);
        EXPECT_EQ(o.connects, static_cast<int>(r.takes.size()));
        EXPECT_EQ(o.waits, r.waits);
    }
}

TEST(Supervisor, AReplacedConnectionIsDialledAgainAtOnceWithoutALine) {
    struct row {
        const char* name;
        std::vector<monoClock::duration> takes;
        std::vector<int> replaced;
        std::vector<monoClock::duration> waits;
        size_t lines;
    };
    const std::vector<row> rows = {
        // 1 fails, 2 is replaced (no line, no wait), 3 and 4 fail: the backoff
        // goes on from where it was; 5 ends with the process.
        {"between failures", seconds({0, 0, 0, 0, 0}), {2}, seconds({1, 2, 4}), 3},
        {"several in a row", seconds({0, 0, 0, 0, 0}), {1, 2, 3}, seconds({1}), 1},
        // A replaced connection that lasted over a minute still resets the backoff.
        {"a long one resets", seconds({0, 0, 0, 61, 0, 0}), {4}, seconds({1, 2, 4, 1}), 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        script s;
        s.takes = r.takes;
        s.replaced = r.replaced;
        s.endDuringConnect = static_cast<int>(r.takes.size());
        outcome o = run(s);
        EXPECT_EQ(o.connects, static_cast<int>(r.takes.size()));
        EXPECT_EQ(o.waits, r.waits);
        EXPECT_EQ(o.lines.size(), r.lines);
        EXPECT_EQ(o.jitterDraws, static_cast<int>(r.waits.size()));
    }
}

TEST(Supervisor, EndedProcessContextStopsWithoutALineOrAWait) {
    script during;
    during.endDuringConnect = 3;
    outcome o = run(during);
    EXPECT_EQ(o.connects, 3);
    EXPECT_EQ(o.lines.size(), 2u);
    EXPECT_EQ(o.waits.size(), 2u);
    EXPECT_EQ(o.jitterDraws, 2);

    script before;
    before.endedBeforeStart = true;
    o = run(before);
    EXPECT_EQ(o.connects, 0);
    EXPECT_TRUE(o.lines.empty());
    EXPECT_TRUE(o.waits.empty());
}

TEST(Supervisor, AWaitEndedByTheProcessContextStopsTheLoop) {
    script s;
    s.waitFails = 2;
    outcome o = run(s);
    EXPECT_EQ(o.connects, 2);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"proxy disconnected; reconnecting",
                                                 "proxy disconnected; reconnecting"}));
    EXPECT_EQ(o.waits, seconds({1, 2}));
}

TEST(Supervisor, DefaultHooksDrawWholeMillisecondsAndWaitOnTheProcessContext) {
    asio::io_context io;
    context processCtx = newContext(io.get_executor());
    supervisorHooks h = defaultHooks(
        processCtx, []() -> asio::awaitable<std::string_view> { co_return "proxy disconnected"; });
    int lo = 1000, hi = -1;
    for (int i = 0; i < 20000; ++i) {
        int j = h.jitterMs();
        ASSERT_GE(j, 0);
        ASSERT_LE(j, 999);
        lo = std::min(lo, j);
        hi = std::max(hi, j);
    }
    EXPECT_LE(lo, 5);  // 20000 uniform draws reach both ends
    EXPECT_GE(hi, 994);

    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await h.wait(1ms));
            cancel(processCtx);
            results.push_back(co_await h.wait(30s));  // returns at once
        },
        asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// The real executable against a proxy that answers every dial with 401.
TEST(Supervisor, RealExecutableWaitsAboutOneTwoFourSeconds) {
    auto up = mockllm::startServer({.onRequest = mockllm::openAiHandler({.models = {"m-a"}})});
    ASSERT_TRUE(up);
    auto px =
        fakeProxy::start({.answer = [](int) { return fakeProxy::upgradeAnswer::unauthorized; }});
    ASSERT_TRUE(px);
    childProcess c = spawnConnector({}, {"PROXY_URL=" + fakeProxy::url(*px), "SUPPLIER_KEY=k",
                                         "UPSTREAM_URL=" + mockllm::baseUrl(*up)});
    bool dialled = fakeProxy::waitConnections(*px, 4, 20s);
    reap(c);
    ASSERT_TRUE(dialled) << c.err;
    auto rs = fakeProxy::connections(*px);
    // Each gap is the backoff plus up to 999 ms of jitter, plus the failed
    // dial itself (a few milliseconds on loopback).
    const milliseconds base[] = {1000ms, 2000ms, 4000ms};
    for (size_t i = 0; i < 3; ++i) {
        auto gap = std::chrono::duration_cast<milliseconds>(rs[i + 1].accepted - rs[i].accepted);
        SCOPED_TRACE(i);
        EXPECT_GE(gap, base[i]);
        EXPECT_LE(gap, base[i] + 1500ms);
    }
}

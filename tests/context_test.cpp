/*
 * Exercises the context tree on a real asio loop: ends pass from parent to descendants, the first
 * reason sticks, and hooks, deadlines, sleeps, bound operations, wait groups and wake signals all
 * react to an end. Most tests build a root from the loop's executor, derive contexts from it, then
 * end one by a call or a deadline and look at the others. Coroutine tests go through runLoop,
 * while those about exact turns of the loop drive poll by hand. An empty hook list on root serves
 * as proof that nothing stayed registered.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace connector;

using namespace std::chrono_literals;

namespace {

// Runs the loop until `fn`'s coroutine finishes, with a hard limit so a bug
// cannot hang the suite.
template <class F>
void runLoop(asio::io_context& io, F fn) {
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await fn();
            finished = true;
        },
        asio::detached);
    // run_for returns as soon as the loop is out of work, so a passing test does not spend the 10
    // s. The ASSERT after it leaves only runLoop; the caller's own checks still run.
    io.run_for(10s);
    ASSERT_TRUE(finished) << "coroutine did not finish";
}

}  // namespace

TEST(Context, CancelEndsDescendantsNotAncestorsAndIsIdempotent) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    // The tree is root with children a and b, and a with children a1 and a2, so cancelling a has
    // to reach a1 and a2 but neither root nor its sibling b.
    auto a = withCancel(root);
    auto a1 = withCancel(a);
    auto a2 = withTimeout(a, 1h);
    auto b = withCancel(root);

    int fired = 0;
    ctxHook h([&] { ++fired; });
    ASSERT_TRUE(attach(a1, h));

    cancel(a);
    EXPECT_TRUE(ended(a));
    EXPECT_TRUE(ended(a1));
    EXPECT_TRUE(ended(a2));
    EXPECT_EQ(endReason(a2), ctxEnd::canceled);
    EXPECT_FALSE(ended(root));
    EXPECT_FALSE(ended(b));
    EXPECT_EQ(fired, 1);

    // Both calls hit contexts that have already ended. The second offers another reason, which
    // must neither replace the stored one nor fire the hook again.
    cancel(a);
    cancel(a1, ctxEnd::deadline);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(endReason(a1), ctxEnd::canceled) << "the first end wins";

    cancel(root);
    EXPECT_TRUE(ended(b));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    cancel(root);
    auto c = withCancel(root);
    auto d = withTimeout(root, 1h);
    EXPECT_TRUE(ended(c));
    EXPECT_TRUE(ended(d));
    // attach reports false here, so a caller learns from the result, not from the hook, that the
    // end came earlier.
    ctxHook h([] { FAIL() << "hook on an ended context must not run"; });
    EXPECT_FALSE(attach(c, h));
}

TEST(Context, DestroyedHookAndChildLeaveNoDanglingRegistration) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    int fired = 0;
    {
        ctxHook h([&] { ++fired; });
        attach(root, h);
        auto child = withCancel(root);  // registers on root, then goes away
    }
    // Each context is a temporary destroyed at the end of its statement. If any left its
    // registration on root, the list would be non-empty below and the cancel would walk freed
    // entries.
    for (int i = 0; i < 1000; ++i)
        (void)withTimeout(root, 1h);
    EXPECT_EQ(root->hooks, nullptr) << "children and hooks must unregister when destroyed";
    cancel(root);
    EXPECT_EQ(fired, 0);
}

TEST(Context, HookMayDestroyAnotherHookWhileFiring) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    auto second = std::make_unique<ctxHook>([] { FAIL() << "destroyed hook ran"; });
    int fired = 0;
    ctxHook first([&] {
        ++fired;
        // This frees a hook that is still registered while root is walking its list. A walk that
        // had saved the next entry before calling this hook would step into freed memory.
        second.reset();
    });
    attach(root, *second);
    attach(root, first);  // runs first: hooks fire newest first
    cancel(root);
    EXPECT_EQ(fired, 1);
}

TEST(Context, DeadlineEndsContextWithDeadlineReason) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    auto start = monoClock::now();  // before the deadline is set: it cannot fire sooner
    auto c = withTimeout(root, 30ms);
    auto grandchild = withCancel(c);
    auto later = withTimeout(c, 1h);  // inherits the earlier deadline
    EXPECT_EQ(deadlineOf(later), deadlineOf(c));
    // Waiting on the grandchild, which got no deadline of its own, shows that the end at c travels
    // down and wakes a waiter there.
    runLoop(io, [&]() -> asio::awaitable<void> { co_await waitEnd(grandchild); });
    EXPECT_GE(monoClock::now() - start, 30ms);
    EXPECT_EQ(endReason(c), ctxEnd::deadline);
    EXPECT_EQ(endReason(grandchild), ctxEnd::deadline);
    EXPECT_EQ(endReason(later), ctxEnd::deadline);
    EXPECT_FALSE(ended(root));
}

// Deadlines share one timer: each context still ends at its own deadline and
// in deadline order, whatever order they were set in; cancelled or destroyed
// ones never fire; and once none is left the loop has no work (it returns
// from run without waiting for a deadline that no longer exists).
TEST(Context, DeadlinesEndInOrderAndLeaveNoWorkBehind) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    const auto start = monoClock::now();
    // The hooks below capture references to the array elements, so the entries must stay in place
    // until the loop is done.
    struct entry {
        const char* name;
        monoClock::duration after;
        context ctx;
        ctxHook hook;
    };
    entry entries[] = {{"a", 60ms, {}, {}},         {"b", 20ms, {}, {}},       {"c", 40ms, {}, {}},
                       {"cancelled", 10ms, {}, {}}, {"dropped", 30ms, {}, {}}, {"far", 1h, {}, {}}};
    std::vector<std::string> order;
    for (entry& e : entries) {
        e.ctx = withTimeout(root, e.after);
        e.hook.onEnd = [&order, &e, start] {
            order.push_back(e.name);
            // The time check is for deadline ends only: "cancelled" and "far" are ended by hand
            // long before their own durations have passed.
            if (endReason(e.ctx) == ctxEnd::deadline) {
                EXPECT_GE(monoClock::now() - start, e.after) << e.name << " ended early";
            }
        };
        attach(e.ctx, e.hook);
    }
    // The hook runs inside cancel, before the loop starts, which puts "cancelled" first in the
    // order. "dropped" loses its hook and its handle, so it must not show up at all.
    cancel(entries[3].ctx);
    detach(entries[4].hook);
    entries[4].ctx.reset();
    // 90 ms lies after the last real deadline, 60 ms for "a", so "far" comes last. Ending it also
    // removes the 1 h deadline that would otherwise keep the loop busy.
    asio::steady_timer farCancel(io, 90ms);
    farCancel.async_wait([&](const boost::system::error_code&) { cancel(entries[5].ctx); });

    io.run_for(10s);
    // stopped is true only if the loop ran out of work; running into the 10 s limit would leave it
    // false.
    EXPECT_TRUE(io.stopped()) << "the loop still had work after the last context ended";
    // By time: "cancelled" at once, "b" at 20 ms, nothing at 30 ms, "c" at 40 ms, "a" at 60 ms,
    // "far" at 90 ms.
    EXPECT_EQ(order, (std::vector<std::string>{"cancelled", "b", "c", "a", "far"}));
    EXPECT_EQ(endReason(entries[0].ctx), ctxEnd::deadline);
    EXPECT_EQ(endReason(entries[5].ctx), ctxEnd::canceled);

    // A context dropped with its deadline far away leaves no work either.
    io.restart();
    auto lone = withTimeout(root, 1h);
    lone.reset();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
}

TEST(Context, PastDeadlineEndsAtOnce) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    auto c = withDeadline(root, monoClock::now() - 1s);
    // The loop has not run, so the end must have been set inside withDeadline itself.
    EXPECT_TRUE(ended(c));
    EXPECT_EQ(endReason(c), ctxEnd::deadline);
}

TEST(Context, SleepEndsEarlyWhenContextEnds) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    auto c = withCancel(root);
    // Starts as the opposite of the expected result, so the check fails if the coroutine never
    // assigns it.
    bool slept = true;
    asio::steady_timer canceller(io, 20ms);
    // Root is cancelled rather than c, so the sleep is cut short by an end inherited from the
    // parent.
    canceller.async_wait([&](auto) { cancel(root); });
    auto start = monoClock::now();
    runLoop(io, [&]() -> asio::awaitable<void> { slept = co_await sleepFor(c, 1h); });
    EXPECT_FALSE(slept);
    EXPECT_LT(monoClock::now() - start, 5s);
}

TEST(Context, SleepCompletesWhenContextLives) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    bool slept = false;
    runLoop(io, [&]() -> asio::awaitable<void> { slept = co_await sleepFor(root, 10ms); });
    EXPECT_TRUE(slept);
}

TEST(Context, BoundSocketReadAbortsWhenContextEnds) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), server(io);
    // The blocking connect can finish before accept is called, because the kernel completes it
    // through the listen backlog. The server side never writes, so only the 50 ms deadline can end
    // the read.
    client.connect(acc.local_endpoint());
    acc.accept(server);

    auto root = newContext(io.get_executor());
    auto c = withTimeout(root, 50ms);
    boost::system::error_code got;
    runLoop(io, [&]() -> asio::awaitable<void> {
        char buf[16];
        // bound gives the lambda the completion token to start the operation with, and reports
        // failure in the tuple's error code instead of throwing.
        auto [ec, n] = co_await bound(
            c, [&](auto tok) { return client.async_read_some(asio::buffer(buf), tok); });
        got = ec;
        EXPECT_EQ(n, 0u);
    });
    EXPECT_EQ(got, asio::error::operation_aborted);
    EXPECT_EQ(endReason(c), ctxEnd::deadline);
}

TEST(Context, BoundOperationOnEndedContextIsNotStarted) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    cancel(root);
    bool started = false;
    boost::system::error_code got;
    runLoop(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1ms);
        // On an ended context the lambda is not called, yet the await still completes, with the
        // same error as an operation aborted midway.
        auto [ec] = co_await bound(root, [&](auto tok) {
            started = true;
            return t.async_wait(tok);
        });
        got = ec;
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(got, asio::error::operation_aborted);
}

TEST(Context, BoundOperationCompletesNormallyAndUnregisters) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    boost::system::error_code got = asio::error::eof;
    runLoop(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1ms);
        auto [ec] = co_await bound(root, [&](auto tok) { return t.async_wait(tok); });
        got = ec;
    });
    EXPECT_FALSE(got);
    EXPECT_EQ(root->hooks, nullptr);
}

TEST(Context, WaitGroupWaitsForEveryTask) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    waitGroup wg(io.get_executor());
    std::vector<int> finished;
    for (int i = 0; i < 3; ++i) {
        // Counted before the task is spawned, so the group already stands at 3 when the waiter
        // first looks.
        add(wg);
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                // The sleeps are 30, 20 and 10 ms, so tasks finish in reverse order of their start
                // and the wait must outlast the first one spawned.
                co_await sleepFor(root, std::chrono::milliseconds(10 * (3 - i)));
                finished.push_back(i);
                done(wg);
            },
            asio::detached);
    }
    size_t seen = 99;
    runLoop(io, [&]() -> asio::awaitable<void> {
        co_await wait(wg);
        seen = finished.size();
    });
    EXPECT_EQ(seen, 3u);
}

// "At once" without a clock: both waits return before the loop takes another
// turn, so a handler queued just before them has not run yet.
TEST(Context, WaitGroupWithNothingRunningReturnsAtOnce) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    waitGroup wg(io.get_executor());
    bool queuedRan = false;
    // Empty means the line was never reached, which differs from a recorded false.
    std::optional<bool> ranBeforeWait, ranBeforeBoundedWait;
    bool bounded = false;
    runLoop(io, [&]() -> asio::awaitable<void> {
        asio::post(io, [&] { queuedRan = true; });
        co_await wait(wg);
        ranBeforeWait = queuedRan;
        bounded = co_await wait(wg, root);
        ranBeforeBoundedWait = queuedRan;
    });
    EXPECT_EQ(ranBeforeWait, false);
    EXPECT_TRUE(bounded);
    EXPECT_EQ(ranBeforeBoundedWait, false);
    EXPECT_TRUE(queuedRan);  // the loop did run it afterwards
}

TEST(Context, WakeNowResumesTheWaiterBeforeItReturnsAndWakeLaterFromTheQueue) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    wakeSignal s;
    int wakes = 0;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (wakes < 2) {
                EXPECT_TRUE(co_await waitWake(s, root));
                ++wakes;
            }
            finished = true;
        },
        asio::detached);
    // Runs the coroutine up to its first wait, then returns because nothing is ready.
    io.poll();
    // A waiter keeps the loop from running out of work.
    EXPECT_FALSE(io.stopped());
    ASSERT_TRUE(s.waiter);

    wakeNow(s);
    EXPECT_EQ(wakes, 1);  // ran on this stack, up to its next wait
    ASSERT_TRUE(s.waiter);

    // The waiter is taken off the signal at once, but its resumption is only queued, so the count
    // moves on at the next poll.
    wakeLater(s);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(s.waiter);
    io.poll();
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(root->hooks, nullptr);
}

TEST(Context, WakeWithNobodyWaitingIsLostAndAnEndedContextEndsTheWait) {
    asio::io_context io;
    auto root = newContext(io.get_executor());
    auto c = withCancel(root);
    wakeSignal s;
    wakeNow(s);  // nobody waits: nothing is remembered
    wakeLater(s);
    std::optional<bool> woken;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await waitWake(s, c); }, asio::detached);
    io.poll();
    EXPECT_FALSE(woken.has_value());
    cancel(c);
    EXPECT_FALSE(woken.has_value());  // never inside whoever cancelled
    EXPECT_FALSE(s.waiter);
    // Without the waiter cleared by cancel, this wake could turn the result into true.
    wakeNow(s);  // too late: the wait is over
    io.poll();
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(*woken);
    EXPECT_TRUE(io.stopped());

    // A context that has ended already does not wait at all.
    woken.reset();
    // The loop has stopped for lack of work and would run nothing more without a restart.
    io.restart();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await waitWake(s, c); }, asio::detached);
    io.poll();
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(*woken);
    EXPECT_FALSE(s.waiter);
}

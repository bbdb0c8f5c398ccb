// Cancellation tree for the event loop.
//
// A context is a cancellation handle with an optional deadline. Contexts form a
// tree: ending a context ends every descendant and aborts every operation bound
// to any of them. Cancelling is idempotent. Everything runs on one thread (the
// loop's), so no locking is involved.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

namespace asio = boost::asio;

namespace connector {

using monoClock = std::chrono::steady_clock;

// Why a context ended.
enum class ctxEnd { none, canceled, deadline };

struct contextState;
using context = std::shared_ptr<contextState>;

// A callback registered on a context, run once when the context ends. The
// hook unlinks itself when destroyed, so a hook can live in a coroutine frame
// or inside the object it guards. Hooks are intrusive: registering one never
// allocates.
struct ctxHook {
    std::function<void()> onEnd;
    contextState* owner = nullptr;
    ctxHook* prev = nullptr;
    ctxHook* next = nullptr;

    ctxHook() = default;
    explicit ctxHook(std::function<void()> fn) : onEnd(std::move(fn)) {}
    ctxHook(const ctxHook&) = delete;
    ctxHook& operator=(const ctxHook&) = delete;
    ~ctxHook();
};

struct deadlineQueue;

// A context with a deadline of its own waits in its loop's deadline queue
// (one timer for all of them; see context.cpp) through this hook.
using deadlineHook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct contextState : std::enable_shared_from_this<contextState>, deadlineHook {
    asio::any_io_executor ex;
    context parent;            // keeps the ancestors alive
    ctxHook parentHook;        // registered on the parent: ends this one
    ctxHook* hooks = nullptr;  // head of the registered hooks
    ctxEnd end = ctxEnd::none;
    std::optional<monoClock::time_point> deadline;
    deadlineQueue* queue = nullptr;  // the loop's queue, once known (shared down the tree)

    explicit contextState(asio::any_io_executor e) : ex(std::move(e)) {}
    contextState(const contextState&) = delete;
    contextState& operator=(const contextState&) = delete;
    ~contextState();
};

// A root context (the process context has no parent).
context newContext(asio::any_io_executor ex);
// A child that ends when `parent` ends or when cancelled itself.
context withCancel(const context& parent);
// A child that also ends at `when` (monotonic clock). The effective deadline
// is the earlier of `when` and the parent's deadline.
context withDeadline(const context& parent, monoClock::time_point when);
context withTimeout(const context& parent, monoClock::duration d);

// Ends the context and its descendants. Idempotent: only the first call counts.
void cancel(const context& c, ctxEnd why = ctxEnd::canceled);
inline bool ended(const context& c) {
    return c->end != ctxEnd::none;
}
inline ctxEnd endReason(const context& c) {
    return c->end;
}
// The effective deadline (own or inherited), if any.
std::optional<monoClock::time_point> deadlineOf(const context& c);

// Registers `h` to run when `c` ends. Returns false, and registers nothing,
// when `c` has already ended.
bool attach(const context& c, ctxHook& h);
void detach(ctxHook& h);

namespace ctxdetail {
template <class T>
struct abortedResult;
template <class... Ts>
struct abortedResult<std::tuple<boost::system::error_code, Ts...>> {
    static std::tuple<boost::system::error_code, Ts...> make() {
        return {boost::system::error_code(asio::error::operation_aborted), Ts{}...};
    }
};
template <class A>
struct awaitableValue;
template <class T>
struct awaitableValue<asio::awaitable<T>> {
    using type = T;
};
}  // namespace ctxdetail

// The completion token that `bound` hands to an asynchronous operation.
using ctxToken = asio::cancellation_slot_binder<asio::as_tuple_t<asio::use_awaitable_t<>>,
                                                asio::cancellation_slot>;

// Runs one asynchronous operation bound to `c`: `start(token)` must initiate the
// operation with the given token and return its awaitable. When `c` ends while
// the operation is pending, the operation is cancelled (terminal cancellation)
// and completes with an error. When `c` has already ended, the operation is not
// started and the result carries asio::error::operation_aborted.
//
//   auto [ec, n] = co_await bound(ctx, [&](auto tok) { return sock.async_read_some(buf, tok); });
template <class Start>
auto bound(const context& c, Start start) -> asio::awaitable<
    typename ctxdetail::awaitableValue<std::invoke_result_t<Start, ctxToken>>::type> {
    using result = typename ctxdetail::awaitableValue<std::invoke_result_t<Start, ctxToken>>::type;
    if (ended(c)) co_return ctxdetail::abortedResult<result>::make();
    asio::cancellation_signal sig;
    ctxHook hook([&sig] { sig.emit(asio::cancellation_type::terminal); });
    attach(c, hook);
    co_return co_await start(
        asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
}

// Sleeps for `d`. Returns true when the time passed, false when `c` ended first.
asio::awaitable<bool> sleepFor(const context& c, monoClock::duration d);
// Returns when `c` has ended.
asio::awaitable<void> waitEnd(const context& c);

// Counts running tasks; `wait` returns once the count is back to zero.
struct waitGroup {
    explicit waitGroup(asio::any_io_executor ex) : timer(ex, monoClock::time_point::max()) {}
    int count = 0;
    asio::steady_timer timer;  // cancelled to wake the waiters
};
void add(waitGroup& wg, int n = 1);
void done(waitGroup& wg);
asio::awaitable<void> wait(waitGroup& wg);
// As wait, but gives up when `c` ends first (false). Once `c` has ended the
// group is not looked at again, so it may go away with what `c` guards.
asio::awaitable<bool> wait(waitGroup& wg, const context& c);

// One coroutine's wake-up call, for news that arrives outside coroutines (a
// callback filling a buffer). Unlike a cancelled timer, whose waiter resumes
// only after the loop has polled the kernel once more, `wakeNow` resumes the
// waiter on the caller's stack, before it returns.
struct wakeSignal {
    asio::any_completion_handler<void(boost::system::error_code)> waiter;
    asio::any_io_executor work;  // keeps the loop running while someone waits
};
// Waits for the next wake-up; false when `c` ended first. One waiter at a time.
asio::awaitable<bool> waitWake(wakeSignal& s, const context& c);
// Resumes the waiter, if any, at once. Only from a plain handler of the loop:
// not inside a coroutine, and not inside a callback that must not be entered
// again, since the waiter runs until it waits for something else.
void wakeNow(wakeSignal& s);
// Resumes the waiter, if any, from the loop's queue: safe anywhere.
void wakeLater(wakeSignal& s);

// A lock for coroutines on the loop. Waiters are served in arrival order.
struct asyncMutex {
    struct waiter {
        asio::steady_timer* timer;
        bool granted;
    };
    bool locked = false;
    std::deque<waiter*> waiters;
};
// Takes the lock; false (without the lock) when `c` ends first.
asio::awaitable<bool> acquire(asyncMutex& m, const context& c);
void release(asyncMutex& m);
inline bool contended(const asyncMutex& m) {
    return !m.waiters.empty();
}

}  // namespace connector

#include "base/context.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/intrusive/set.hpp>

namespace connector {

// Every deadline of a loop's contexts, in order, behind one timer. Most
// deadlines never pass: a write bounded to 10 s ends within microseconds and
// its context goes away. Giving each its own timer re-armed the loop's kernel
// timer twice per write; here the timer is moved only when a deadline comes
// before the one it is set to. Leaving it earlier than needed costs one
// wake-up that finds nothing due and sets it to the next deadline.
struct deadlineQueue : asio::execution_context::service {
    struct byDeadline {
        bool operator()(const contextState& a, const contextState& b) const {
            return *a.deadline < *b.deadline;
        }
    };
    using entries = boost::intrusive::multiset<contextState, boost::intrusive::compare<byDeadline>,
                                               boost::intrusive::constant_time_size<false>>;

    static inline asio::execution_context::id id;

    entries waiting;
    std::optional<asio::steady_timer> timer;
    monoClock::time_point armedFor = monoClock::time_point::max();
    uint64_t generation = 0;  // of the timer's current wait; older completions are stale

    explicit deadlineQueue(asio::execution_context& owner) : service(owner) {}
    ~deadlineQueue() override { waiting.clear(); }

    void shutdown() override {
        waiting.clear();
        timer.reset();
    }

    // After a removal: with nothing left to wait for, the timer must not keep
    // the loop busy (a loop runs until it has no work).
    void removed() {
        if (waiting.empty() && timer && armedFor != monoClock::time_point::max()) {
            armedFor = monoClock::time_point::max();
            timer->cancel();
        }
    }

    void add(contextState& c) {
        waiting.insert(c);
        if (*c.deadline < armedFor) arm(c.ex, *c.deadline);
    }

    void arm(const asio::any_io_executor& ex, monoClock::time_point when) {
        if (!timer) timer.emplace(ex);
        armedFor = when;
        timer->expires_at(when);
        timer->async_wait([this, gen = ++generation](const boost::system::error_code& ec) {
            if (!ec && gen == generation) fire();
        });
    }

    void fire() {
        armedFor = monoClock::time_point::max();
        const auto now = monoClock::now();
        while (!waiting.empty() && *waiting.begin()->deadline <= now) {
            contextState& due = *waiting.begin();
            waiting.erase(waiting.begin());
            cancel(due.shared_from_this(), ctxEnd::deadline);
        }
        if (!waiting.empty() && *waiting.begin()->deadline < armedFor)
            arm(waiting.begin()->ex, *waiting.begin()->deadline);
    }
};

namespace {

void leaveQueue(contextState& c) {
    if (!c.is_linked()) return;
    c.unlink();
    c.queue->removed();
}

}  // namespace

ctxHook::~ctxHook() {
    detach(*this);
}

contextState::~contextState() {
    while (hooks)
        detach(*hooks);
    leaveQueue(*this);
}

bool attach(const context& c, ctxHook& h) {
    detach(h);
    if (ended(c)) return false;
    h.owner = c.get();
    h.prev = nullptr;
    h.next = c->hooks;
    if (c->hooks) c->hooks->prev = &h;
    c->hooks = &h;
    return true;
}

void detach(ctxHook& h) {
    if (!h.owner) return;
    if (h.prev)
        h.prev->next = h.next;
    else
        h.owner->hooks = h.next;
    if (h.next) h.next->prev = h.prev;
    h.owner = nullptr;
    h.prev = h.next = nullptr;
}

void cancel(const context& c, ctxEnd why) {
    if (ended(c)) return;
    context keep = c;  // a hook may drop the last outside reference
    c->end = why;
    leaveQueue(*c);
    // Take hooks one at a time from the front: a hook may detach or destroy
    // other hooks while it runs.
    while (ctxHook* h = c->hooks) {
        detach(*h);
        if (h->onEnd) h->onEnd();
    }
}

context newContext(asio::any_io_executor ex) {
    return std::make_shared<contextState>(std::move(ex));
}

context withCancel(const context& parent) {
    auto c = std::make_shared<contextState>(parent->ex);
    c->parent = parent;
    c->deadline = parent->deadline;
    c->queue = parent->queue;
    if (ended(parent)) {
        c->end = parent->end;
        return c;
    }
    contextState* self = c.get();
    c->parentHook.onEnd = [self] { cancel(self->shared_from_this(), self->parent->end); };
    attach(parent, c->parentHook);
    return c;
}

context withDeadline(const context& parent, monoClock::time_point when) {
    auto c = withCancel(parent);
    if (ended(c)) return c;
    if (c->deadline && *c->deadline <= when) return c;  // the parent ends first anyway
    c->deadline = when;
    if (when <= monoClock::now()) {
        cancel(c, ctxEnd::deadline);
        return c;
    }
    if (!c->queue) {  // found once per tree, then handed down
        c->queue = &asio::use_service<deadlineQueue>(asio::query(c->ex, asio::execution::context));
        parent->queue = c->queue;
    }
    c->queue->add(*c);
    return c;
}

context withTimeout(const context& parent, monoClock::duration d) {
    return withDeadline(parent, monoClock::now() + d);
}

std::optional<monoClock::time_point> deadlineOf(const context& c) {
    return c->deadline;
}

asio::awaitable<bool> sleepFor(const context& c, monoClock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await bound(c, [&](auto tok) { return t.async_wait(tok); });
    co_return !ec;
}

asio::awaitable<void> waitEnd(const context& c) {
    asio::steady_timer t(co_await asio::this_coro::executor, monoClock::time_point::max());
    co_await bound(c, [&](auto tok) { return t.async_wait(tok); });
}

namespace {

// Hands `s`'s waiter out; the waiter's cancellation slot no longer reaches `s`.
asio::any_completion_handler<void(boost::system::error_code)> takeWaiter(wakeSignal& s) {
    // Swapped, not assigned: Boost 1.81's move assignment wraps the handler in
    // itself without end.
    asio::any_completion_handler<void(boost::system::error_code)> h;
    h.swap(s.waiter);
    s.work = asio::any_io_executor();
    return h;
}

void postCompletion(asio::any_completion_handler<void(boost::system::error_code)> h,
                    const asio::any_io_executor& ex, boost::system::error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable {
        if (auto slot = h.get_cancellation_slot(); slot.is_connected()) slot.clear();
        std::move(h)(ec);
    });
}

// Installed in the waiter's cancellation slot: a cancelled wait completes
// from the queue, never inside whoever cancelled.
struct wakeCancel {
    wakeSignal* s;
    explicit wakeCancel(wakeSignal* signal) : s(signal) {}
    void operator()(asio::cancellation_type) const {
        if (!s->waiter) return;
        asio::any_io_executor ex = s->work;
        postCompletion(takeWaiter(*s), ex, asio::error::operation_aborted);
    }
};

template <class Token>
auto asyncWaitWake(wakeSignal& s, Token&& token, const asio::any_io_executor& ex) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&s](auto handler, const asio::any_io_executor& ex) {
            s.work = asio::prefer(asio::get_associated_executor(handler, ex),
                                  asio::execution::outstanding_work.tracked);
            asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))
                .swap(s.waiter);
            // The wrapper puts its own slot between: cancellation arrives there.
            auto slot = s.waiter.get_cancellation_slot();
            if (slot.is_connected()) slot.template emplace<wakeCancel>(&s);
        },
        token, ex);
}

}  // namespace

asio::awaitable<bool> waitWake(wakeSignal& s, const context& c) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto [ec] = co_await bound(c, [&](auto tok) { return asyncWaitWake(s, tok, ex); });
    co_return !ec;
}

void wakeNow(wakeSignal& s) {
    if (!s.waiter) return;
    auto h = takeWaiter(s);
    if (auto slot = h.get_cancellation_slot(); slot.is_connected()) slot.clear();
    std::move(h)(boost::system::error_code());
}

void wakeLater(wakeSignal& s) {
    if (!s.waiter) return;
    asio::any_io_executor ex = s.work;
    postCompletion(takeWaiter(s), ex, boost::system::error_code());
}

void add(waitGroup& wg, int n) {
    wg.count += n;
}

void done(waitGroup& wg) {
    if (--wg.count <= 0) {
        wg.count = 0;
        wg.timer.cancel();
    }
}

asio::awaitable<void> wait(waitGroup& wg) {
    while (wg.count > 0) {
        co_await wg.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<bool> wait(waitGroup& wg, const context& c) {
    for (;;) {
        if (ended(c)) co_return false;
        if (wg.count <= 0) co_return true;
        co_await bound(c, [&](auto tok) { return wg.timer.async_wait(tok); });
    }
}

asio::awaitable<bool> acquire(asyncMutex& m, const context& c) {
    if (ended(c)) co_return false;
    if (!m.locked) {
        m.locked = true;
        co_return true;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, monoClock::time_point::max());
    asyncMutex::waiter w{&t, false};
    m.waiters.push_back(&w);
    co_await bound(c, [&](auto tok) { return t.async_wait(tok); });
    if (w.granted) {
        if (!ended(c)) co_return true;
        release(m);  // handed over just as the context ended: pass it on
        co_return false;
    }
    std::erase(m.waiters, &w);
    co_return false;
}

void release(asyncMutex& m) {
    if (m.waiters.empty()) {
        m.locked = false;
        return;
    }
    asyncMutex::waiter* w = m.waiters.front();
    m.waiters.pop_front();
    w->granted = true;  // the lock stays taken: it passes to this waiter
    w->timer->cancel();
}

}  // namespace connector

/*
 * Passes cancellation down a tree of contexts and lets coroutines wait for an event or a context's
 * end. A child hooks itself into its parent's list; cancel records the reason, stops the timer and
 * runs the hooks, which cancel the children in turn. The wait group and the mutex wake their
 * waiters by cancelling a timer, not by letting it expire.
 */
#include "context.hpp"

#include <boost/asio/this_coro.hpp>

namespace connector {

ctxHook::~ctxHook() {
    detach(*this);
}

contextState::~contextState() {
    // Hooks that outlive the context are unlinked without being run, so their own destructors
    // later find no owner and leave this memory alone.
    while (hooks)
        detach(*hooks);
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
    // Set before the hooks run: a hook that looks at the context sees it ended, attach refuses new
    // hooks, and a nested cancel returns at once.
    c->end = why;
    if (c->timer) c->timer->cancel();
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
    if (ended(parent)) {
        c->end = parent->end;
        return c;
    }
    contextState* self = c.get();
    // A bare pointer suffices, as the hook is destroyed with the state and unlinks itself; a
    // shared one would make the state own itself.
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
    c->timer.emplace(c->ex, when);
    // A weak reference keeps the pending wait from holding the context alive until its deadline.
    std::weak_ptr<contextState> weak = c;
    c->timer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) cancel(s, ctxEnd::deadline);
    });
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
    // Cancelling the timer only wakes the waiter; the count decides, since add may have raised it
    // again before this coroutine resumes.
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
    // Both release and the context's end cut the wait short, so the flag, not the wait's result,
    // tells whether the lock was handed over.
    if (w.granted) {
        if (!ended(c)) co_return true;
        release(m);  // handed over just as the context ended: pass it on
        co_return false;
    }
    // w lives in this coroutine's frame, so its pointer must leave the queue before returning.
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

/*
 * Runs the life-cycle machine on the event loop. Whatever happens becomes a lifeEvent passed to
 * dispatch, which asks the machine for actions and has carryOut perform them; those actions start
 * coroutines or timers that later dispatch events of their own. The coroutines share the
 * supervisor by reference and are counted in its tasks group, so supervise must not return before
 * that group is empty. The link pointer is set only between a link's start of serving and its end,
 * and actions on a link check it first.
 */
#include "operator/supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"

namespace connector {

namespace {

void carryOut(supervisor& sv, const lifeAction& a);

// Events are handled one at a time, in order: one that arises while the
// actions of another are carried out waits for them.
void dispatch(supervisor& sv, lifeEvent e) {
    sv.queue.push_back(std::move(e));
    if (sv.dispatching) return;
    sv.dispatching = true;
    while (!sv.queue.empty()) {
        lifeEvent next = std::move(sv.queue.front());
        sv.queue.pop_front();
        for (const lifeAction& a : on(sv.m, next, monoClock::now()))
            carryOut(sv, a);
    }
    sv.dispatching = false;
}

asio::awaitable<void> discoverTask(supervisor& sv) {
    discoveryResult found = co_await sv.s.discover();
    dispatch(sv, {.k = lifeEvent::discovered,
                  .models = std::move(found.models),
                  .error = std::move(found.error)});
    // Comes last in each task: once the group is empty supervise may return, and nothing may touch
    // sv after that.
    done(sv.tasks);
}

asio::awaitable<void> checkTask(supervisor& sv) {
    discoveryResult found = co_await sv.s.check();
    meterCheck(sv.s.metrics, found.error.empty());
    dispatch(sv, {.k = lifeEvent::checked,
                  .models = std::move(found.models),
                  .error = std::move(found.error)});
    done(sv.tasks);
}

asio::awaitable<void> linkTask(supervisor& sv, uint64_t id) {
    linkSettings ls{
        .proxy = sv.s.proxy,
        .key = sv.s.key,
        .upstreamBase = sv.s.upstreamBase,
        .concurrency = sv.s.concurrency,
        .headerLimit = sv.s.headerLimit,
        .requestLimit = sv.s.requestLimit,
        .metrics = sv.s.metrics,
        .models =
            [&sv] {
                // The version is noted together with the models the hello will carry, because the
                // list can change before the link serves. If the hello read version 3 and a reload
                // then makes it 4, the linked event still reports 3, which is what the hub was
                // told.
                sv.announcing = sv.m.list;
                return sv.m.models;
            },
        .onServing =
            [&sv, id](servedLink& l) {
                // Set before the event is dispatched, since the actions that follow from it may
                // already need the link, for instance to drain it.
                sv.link = &l;
                dispatch(sv, {.k = lifeEvent::linked, .link = id, .list = sv.announcing});
            },
        // Only a model server that is checked can be found down (and back).
        .onUpstreamReply =
            sv.m.settings.checkInterval ? std::function<void(bool)>([&sv](bool answered) {
                dispatch(sv, {.k = lifeEvent::upstreamReply, .answered = answered});
            })
                                        : nullptr};
    linkEnd why = co_await connect(sv.processCtx, ls);
    // Cleared before linkEnded is dispatched: connect has returned, so no action may reach the
    // link through this pointer any more.
    sv.link = nullptr;
    dispatch(sv, {.k = lifeEvent::linkEnded, .link = id, .reason = why});
    done(sv.tasks);
}

// Reports when the draining link has no request left running. The group is
// looked at only while the link's context lives: teardown ends that context
// before the group goes away.
asio::awaitable<void> idleWatch(supervisor& sv, context linkCtx, waitGroup* requests, uint64_t id) {
    bool emptied = co_await wait(*requests, linkCtx);
    // A link whose context has ended is reported by linkTask as linkEnded, so no idle event is
    // raised for it.
    if (emptied && !ended(linkCtx)) dispatch(sv, {.k = lifeEvent::idle, .link = id});
    done(sv.tasks);
}

void spawn(supervisor& sv, asio::awaitable<void> task) {
    // Counted before the coroutine is launched, so that a wait on the group cannot miss a task
    // that has yet to run.
    add(sv.tasks);
    asio::co_spawn(sv.processCtx->ex, std::move(task), asio::detached);
}

void waitUntil(supervisor& sv, uint64_t id, monoClock::time_point at) {
    // Setting a new expiry cancels the wait still pending, whose handler then gets an error and
    // dispatches nothing. A handler already queued as expired can no longer be cancelled, so the
    // event carries the id of the wait it belongs to.
    sv.timer.expires_at(at);
    sv.timer.async_wait([&sv, id](const boost::system::error_code& ec) {
        if (!ec) dispatch(sv, {.k = lifeEvent::deadline, .wait = id});
    });
}

void carryOut(supervisor& sv, const lifeAction& a) {
    switch (a.k) {
        case lifeAction::discover:
            spawn(sv, discoverTask(sv));
            break;
        case lifeAction::ready:
            if (sv.s.ready) sv.s.ready();
            break;
        case lifeAction::dial:
            meterDial(sv.s.metrics);
            spawn(sv, linkTask(sv, a.link));
            break;
        case lifeAction::refuseNew:
            if (!sv.link) break;
            sv.link->admitting = false;
            meterDrain(sv.s.metrics, a.cause);
            spawn(sv, idleWatch(sv, sv.link->linkCtx, sv.link->requests, sv.m.link));
            break;
        case lifeAction::stopping:
            meterStopping(sv.s.metrics);
            break;
        case lifeAction::cutRunning:
            // Ends the requests but leaves the link's own context alone; closeLink below ends that
            // one.
            if (sv.link) cancel(sv.link->requestsCtx);
            break;
        case lifeAction::closeLink:
            if (sv.link) cancel(sv.link->linkCtx);
            break;
        case lifeAction::waitUntil:
            waitUntil(sv, a.wait, a.at);
            break;
        case lifeAction::backOff:
            meterLinkEnd(sv.s.metrics, a.reason, a.at);
            waitUntil(sv, a.wait, a.at);
            break;
        case lifeAction::check:
            spawn(sv, checkTask(sv));
            break;
        case lifeAction::checkAt:
            sv.checkTimer.expires_at(a.at);
            sv.checkTimer.async_wait([&sv, id = a.wait](const boost::system::error_code& ec) {
                if (!ec) dispatch(sv, {.k = lifeEvent::checkDue, .wait = id});
            });
            break;
        case lifeAction::upstreamState:
            // The phase is read after the machine has handled the event, so it is the new one and
            // not the one the event arrived in.
            meterUpstreamState(sv.s.metrics, a.up, sv.m.phase == lifePhase::upstreamDown);
            break;
        case lifeAction::awaitUpstream:
            meterUpstreamWait(sv.s.metrics, a.at);
            waitUntil(sv, a.wait, a.at);
            break;
        case lifeAction::reloaded:
            meterReload(sv.s.metrics, a.outcome);
            break;
        case lifeAction::log:
            if (sv.s.log) sv.s.log(a.line);
            break;
        case lifeAction::fatal:
            fatal(a.line);
        case lifeAction::stop:
            sv.timer.cancel();
            sv.checkTimer.cancel();
            // This is what wakes supervise from waitEnd and makes the remaining tasks wind down.
            cancel(sv.processCtx);
            break;
    }
}

}  // namespace

// The timers and the group take their executor from the member processCtx, not from pc, which has
// been moved from by then. This relies on processCtx being declared before them.
supervisor::supervisor(context pc, supervisorSettings settings)
    : processCtx(std::move(pc)),
      s(std::move(settings)),
      timer(processCtx->ex),
      checkTimer(processCtx->ex),
      tasks(processCtx->ex) {
    m.settings = s.life;
}

void onStopSignal(supervisor& sv) {
    // With no link serving there is nothing to drain, and the count is 0.
    size_t running = sv.link ? size_t(sv.link->requests->count) : 0;
    dispatch(sv, {.k = lifeEvent::stopSignal, .running = running});
}

void onReloadSignal(supervisor& sv) {
    dispatch(sv, {.k = lifeEvent::reloadSignal});
}

void useSupplierKey(supervisor& sv, std::string key, bool redial) {
    // linkTask copies the key when it starts, so a link already under way keeps the old one until
    // it is replaced.
    sv.s.key = std::move(key);
    if (redial) dispatch(sv, {.k = lifeEvent::keyChanged});
}

asio::awaitable<void> supervise(supervisor& sv) {
    sv.dispatching = true;  // events that the first actions raise wait for them
    for (const lifeAction& a : start(sv.m, monoClock::now()))
        carryOut(sv, a);
    sv.dispatching = false;
    if (!sv.queue.empty()) {
        lifeEvent next = std::move(sv.queue.front());
        sv.queue.pop_front();
        dispatch(sv, std::move(next));
    }
    co_await waitEnd(sv.processCtx);
    // The process context can also end without a stop action, so the timers are cancelled here as
    // well; a second cancel does nothing. A timer left running would hold a reference to sv beyond
    // this function.
    sv.timer.cancel();
    sv.checkTimer.cancel();
    // What is still under way ends promptly with the process context.
    co_await wait(sv.tasks);
}

}  // namespace connector

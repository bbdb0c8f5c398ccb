/*
 * A signal only sets `pending`; one coroutine, marked by `running`, clears it and runs discovery
 * until no request is left. Both entry points check `running` before they launch it. The flags are
 * plain bools without a lock, so the entry points must not run in parallel with the coroutine.
 */
#include "reload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unordered_set>

#include "metrics.hpp"

namespace connector {

namespace {

std::string countOf(size_t n) {
    return std::to_string(n) + (n == 1 ? " model" : " models");
}

struct change {
    size_t added = 0;
    size_t removed = 0;
};

// The sets hold views into both vectors, and duplicates count once. From {a, b} to {b, c, d} gives
// added 2, removed 1.
change compare(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    std::unordered_set<std::string_view> old(before.begin(), before.end());
    std::unordered_set<std::string_view> fresh(now.begin(), now.end());
    change c;
    for (auto& id : fresh)
        if (!old.count(id)) ++c.added;
    for (auto& id : old)
        if (!fresh.count(id)) ++c.removed;
    return c;
}

bool stopping(const reloadControl& r) {
    return ended(r.drains.processCtx) || r.drains.stopping;
}

asio::awaitable<void> reloadTask(reloadControl& r) {
    while (r.pending && !stopping(r)) {
        // Cleared before discovery, not after: a signal during the wait sets it again, and the
        // loop takes another turn.
        r.pending = false;
        discoveryResult found = co_await r.discover();
        // The process may have begun to stop during the wait; the result is then dropped and no
        // link is replaced.
        if (stopping(r)) break;
        if (!found.error.empty()) {
            meterReload(reloadOutcome::failed);
            r.log(reloadFailedLine(found.error, r.models->size()));
            continue;
        }
        change c = compare(*r.models, found.models);
        // Needs the old list, so it comes before the move below.
        r.log(reloadLine(*r.models, found.models));
        bool same = c.added == 0 && c.removed == 0;
        meterReload(same ? reloadOutcome::unchanged : reloadOutcome::reloaded);
        if (same) continue;
        *r.models = std::move(found.models);
        co_await replaceLink(r.drains, r.drainLimit);
    }
    // Nothing suspends between the loop's last look at `pending` and this line, so a request
    // cannot slip in between and be left waiting.
    r.running = false;
    done(r.tasks);
}

void start(reloadControl& r) {
    // Set before the spawn, so a signal that comes before the coroutine first runs starts no
    // second one.
    r.running = true;
    add(r.tasks);
    asio::co_spawn(r.drains.processCtx->ex, reloadTask(r), asio::detached);
}

}  // namespace

reloadControl::reloadControl(drainControl& d, monoClock::duration limit)
    : drains(d), drainLimit(limit), tasks(d.processCtx->ex) {}

void onReloadSignal(reloadControl& r) {
    if (stopping(r)) return;
    r.pending = true;
    if (r.ready && !r.running) start(r);
}

void reloadReady(reloadControl& r) {
    r.ready = true;
    if (r.pending && !r.running && !stopping(r)) start(r);
}

std::string reloadLine(const std::vector<std::string>& before,
                       const std::vector<std::string>& now) {
    change c = compare(before, now);
    if (c.added == 0 && c.removed == 0) return "models unchanged";
    return "models reloaded: " + countOf(now.size()) + " (+" + std::to_string(c.added) + " \u2212" +
           std::to_string(c.removed) + ")";
}

std::string reloadFailedLine(std::string_view error, size_t kept) {
    return "model reload failed: " + std::string(error) + "; keeping " + countOf(kept);
}

}  // namespace connector

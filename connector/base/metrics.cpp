/*
 * Keeps the registry's counters and states up to date as links, requests and drains begin and end,
 * and calls its callbacks once the fields belonging to the change are set. A request's series is
 * looked up at admission and reached through a pointer when it finishes, so a series must stay in
 * the map while its running count is above zero. Totals start from `retired`, which takes over the
 * counts of a series before it is erased.
 */
#include "base/metrics.hpp"

#include <algorithm>

namespace connector {

histogram makeHistogram(std::span<const double> bounds) {
    histogram h;
    h.bounds = bounds;
    h.counts.assign(bounds.size() + 1, 0);
    return h;
}

void observe(histogram& h, double seconds) {
    size_t i = 0;
    // Upper bounds are inclusive. With durationBounds, 0.05 s lands in bucket 0 and 0.07 s in
    // bucket 1, while 400 s passes all twelve bounds and lands in bucket 12, the +Inf one.
    while (i < h.bounds.size() && seconds > h.bounds[i])
        ++i;
    ++h.counts[i];
    h.sum += seconds;
    ++h.count;
}

modelSeries& seriesFor(metricsRegistry& r, std::string_view model) {
    auto it = r.models.find(model);
    if (it == r.models.end()) it = r.models.emplace(std::string(model), modelSeries{}).first;
    return it->second;
}

void setLinkState(metricsRegistry& r, linkState s) {
    r.state = s;
    // Cleared before the callback, so that a reader never sees the old drain cause beside the new
    // state.
    r.draining.reset();
    if (r.onLinkChange) r.onLinkChange();
}

void noteStopping(metricsRegistry& r) {
    if (r.stopping) return;
    r.stopping = true;
    if (r.onStopping) r.onStopping();
}

void noteDrain(metricsRegistry& r, drainCause why) {
    ++r.drains[ordinal(why)];
    r.draining = why;
    if (why == drainCause::stop) noteStopping(r);
    if (r.onLinkChange) r.onLinkChange();
}

void noteLinkUp(metricsRegistry& r, const std::vector<std::string>& models, int capacity) {
    // Series of models this hello no longer names go, as a client library
    // retires a label set; what they served stays in the status line's totals.
    for (auto it = r.models.begin(); it != r.models.end();) {
        const modelSeries& s = it->second;
        bool named = std::find(models.begin(), models.end(), it->first) != models.end();
        // The "" series collects refusals and is kept whatever the list says. Erasing one with
        // running requests would leave their meters pointing at freed memory.
        if (it->first.empty() || named || s.running > 0) {
            ++it;
            continue;
        }
        r.retired.done += s.requests[ordinal(requestOutcome::done)];
        r.retired.tokens += s.promptTokens + s.completionTokens;
        it = r.models.erase(it);
    }
    for (auto& m : models)
        seriesFor(r, m);
    r.capacity = capacity;
    // Comes last because it fires onLinkChange, which then finds the new series and capacity in
    // place.
    setLinkState(r, linkState::serving);
}

void noteLinkEnd(metricsRegistry& r, linkEnd reason, monoClock::time_point next) {
    r.lastEnd = reason;
    ++r.linkEnds[ordinal(reason)];
    r.nextAttempt = next;
    setLinkState(r, linkState::waiting);
}

void noteFinished(const requestMeter& m, requestOutcome o, const std::optional<usage>& use) {
    metricsRegistry& r = *m.registry;
    --r.running;
    --m.series->running;
    ++m.series->requests[ordinal(o)];
    if (o == requestOutcome::done && use) {
        // Absent, zero and negative counts add nothing; the cast would turn -1 into a huge
        // unsigned number.
        if (use->prompt && *use->prompt > 0) m.series->promptTokens += uint64_t(*use->prompt);
        if (use->completion && *use->completion > 0)
            m.series->completionTokens += uint64_t(*use->completion);
    }
    observe(r.duration, std::chrono::duration<double>(monoClock::now() - m.start).count());
}

void noteChunk(relayMeter& m, size_t bytes) {
    metricsRegistry& r = *m.registry;
    r.relayedBytes += bytes;
    if (m.first) {
        m.first = false;
        observe(r.firstChunk, std::chrono::duration<double>(monoClock::now() - m.start).count());
    }
}

void noteUpstreamState(metricsRegistry& r, bool up, bool idle) {
    r.upstreamUp = up;
    // setLinkState calls onLinkChange itself, so either branch notifies once.
    if (idle)
        setLinkState(r, linkState::idle);
    else if (r.onLinkChange)
        r.onLinkChange();
}

void noteUpstreamWait(metricsRegistry& r, monoClock::time_point next) {
    r.upstreamRetry = next;
    if (r.onUpstreamWait) r.onUpstreamWait();
}

servedTotals totals(const metricsRegistry& r) {
    servedTotals t = r.retired;
    for (auto& [name, s] : r.models) {
        t.done += s.requests[ordinal(requestOutcome::done)];
        t.tokens += s.promptTokens + s.completionTokens;
    }
    return t;
}

std::optional<std::string_view> notReadyBecause(const metricsRegistry& r) {
    // The order decides which reason wins when several hold: a stop hides a model server that is
    // down, and that hides a drain.
    if (r.stopping || r.state == linkState::stopping) return "stopping";
    if (!r.upstreamUp) return "the model server is down";
    if (r.draining) return "draining the link for a model reload";
    switch (r.state) {
        case linkState::starting:
            return r.upstreamRetry ? "waiting for the model server" : "discovering models";
        case linkState::serving:
            return std::nullopt;
        default:
            return "no link to the hub";
    }
}

}  // namespace connector

// What a running connector counts (its Prometheus text form is in exposition.hpp).
//
// Monitoring is off unless METRICS_ADDR or NOTIFY_SOCKET is set. The registry
// then travels as a pointer in the link settings and the relay's arguments;
// while it is off that pointer is null and every hook below returns at its
// first test: no clock read, no lookup, no allocation. The link, the relay and
// the supervisor call the hooks at fixed points; everything else (the
// endpoint, the systemd status line) reads the registry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/outcomes.hpp"

namespace connector {

// idle: no link and none dialed while the model server is down.
enum class linkState : uint8_t { starting, connecting, serving, waiting, idle, stopping };

// A Prometheus histogram: per-bucket counts (not cumulative), the last bucket
// is +Inf.
struct histogram {
    std::span<const double> bounds;  // upper bounds in seconds, ascending
    std::vector<uint64_t> counts;    // bounds.size() + 1
    double sum = 0;
    uint64_t count = 0;
};
histogram makeHistogram(std::span<const double> bounds);
void observe(histogram& h, double seconds);

inline constexpr std::array<double, 13> firstChunkBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
inline constexpr std::array<double, 12> durationBounds = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                          5,    10,  30,   60,  120, 300};

struct modelSeries {
    std::array<uint64_t, outcomeCount> requests{};
    uint64_t promptTokens = 0;
    uint64_t completionTokens = 0;
    int64_t running = 0;  // admitted and not finished: the series must stay
};

// Totals over all models, for the status line.
struct servedTotals {
    uint64_t done = 0;
    uint64_t tokens = 0;  // prompt + completion
};

struct metricsRegistry {
    std::string version;
    // The build info's other labels, in order: how the executable is linked and the versions
    // of the libraries it runs with (see libraryVersions).
    std::vector<std::pair<std::string, std::string>> buildLabels;
    linkState state = linkState::starting;
    // While the link is up but refuses new requests: why. Any change of
    // `state` ends it (the drained link is gone, or a new one serves).
    std::optional<drainCause> draining;
    bool stopping = false;                     // a stop has begun: nothing new will be served again
    linkEnd lastEnd = linkEnd::connectFailed;  // why the last link ended
    monoClock::time_point nextAttempt;         // while waiting: when the next dial starts
    // While start-up waits for the model server (UPSTREAM_WAIT): when the next
    // try starts. Cleared once the first model list is known.
    std::optional<monoClock::time_point> upstreamRetry;
    // UPSTREAM_CHECK_INTERVAL is set: the model server's state and the checks are shown.
    bool checksOn = false;
    bool upstreamUp = true;
    std::array<uint64_t, 2> checks{};  // ok, failed
    uint64_t dials = 0;
    std::array<uint64_t, linkEndCount> linkEnds{};
    int64_t capacity = 0;
    int64_t running = 0;
    // Per model id; "" holds the refusals of models that are not advertised, so
    // label values stay within the advertised list. Entries are created when a
    // hello goes out; the next hello removes those of models it no longer
    // names once no request of theirs runs (a map keeps addresses stable).
    std::map<std::string, modelSeries, std::less<>> models;
    servedTotals retired;  // what removed series had served
    uint64_t relayedBytes = 0;
    histogram firstChunk = makeHistogram(firstChunkBounds);
    histogram duration = makeHistogram(durationBounds);
    std::array<uint64_t, drainCauseCount> drains{};
    std::array<uint64_t, reloadOutcomeCount> reloads{};
    // Called after every change of `state` (the systemd status line follows it).
    std::function<void()> onLinkChange;
    // Called once, when a stop begins: a drain on the first signal, or the
    // process context's end (systemd hears STOPPING=1).
    std::function<void()> onStopping;
    // Called when start-up begins to wait for the model server's next try
    // (systemd hears that the start takes longer).
    std::function<void()> onUpstreamWait;
};

servedTotals totals(const metricsRegistry& r);

// Whether the link serves new requests; otherwise why not, as /ready says it
// ("no link to the hub", "stopping", ...).
std::optional<std::string_view> notReadyBecause(const metricsRegistry& r);

// ---- Hooks; each takes the registry, null while monitoring is off ----

// The series of `model`, created when missing.
modelSeries& seriesFor(metricsRegistry& r, std::string_view model);
void setLinkState(metricsRegistry& r, linkState s);
// A stop has begun (once: later calls do nothing).
void noteStopping(metricsRegistry& r);

// A dial starts.
inline void meterDial(metricsRegistry* r) {
    if (r) {
        ++r->dials;
        setLinkState(*r, linkState::connecting);
    }
}

// The hello went out: the link serves `models` with `capacity`.
void noteLinkUp(metricsRegistry& r, const std::vector<std::string>& models, int capacity);
inline void meterLinkUp(metricsRegistry* r, const std::vector<std::string>& models, int capacity) {
    if (r) noteLinkUp(*r, models, capacity);
}

// A link ended for `reason`; the next dial starts at `next`.
void noteLinkEnd(metricsRegistry& r, linkEnd reason, monoClock::time_point next);
inline void meterLinkEnd(metricsRegistry* r, linkEnd reason, monoClock::time_point next) {
    if (r) noteLinkEnd(*r, reason, next);
}

// A request refused; `model` is "" when the model is not advertised.
inline void meterRefused(metricsRegistry* r, std::string_view model) {
    if (r) ++seriesFor(*r, model).requests[ordinal(requestOutcome::refused)];
}

// One admitted request, from admission to its final message.
struct requestMeter {
    metricsRegistry* registry = nullptr;  // null while monitoring is off
    modelSeries* series = nullptr;
    monoClock::time_point start{};
};
inline requestMeter meterAdmitted(metricsRegistry* r, std::string_view model) {
    requestMeter m;
    if (r) {
        m.registry = r;
        m.series = &seriesFor(*r, model);
        m.start = monoClock::now();
        ++r->running;
        ++m.series->running;
    }
    return m;
}
// The request ended with `o`; `use` is the usage record of its done message.
void noteFinished(const requestMeter& m, requestOutcome o, const std::optional<usage>& use);
inline void meterFinished(const requestMeter& m, requestOutcome o,
                          const std::optional<usage>& use) {
    if (m.registry) noteFinished(m, o, use);
}

// The chunks of one relay: bytes relayed and the time to the first one.
struct relayMeter {
    metricsRegistry* registry = nullptr;  // null while monitoring is off
    bool first = true;
    monoClock::time_point start{};
};
inline relayMeter meterRelayStart(metricsRegistry* r) {
    relayMeter m;
    if (r) {
        m.registry = r;
        m.start = monoClock::now();
    }
    return m;
}
void noteChunk(relayMeter& m, size_t bytes);
inline void meterChunk(relayMeter& m, size_t bytes) {
    if (m.registry) noteChunk(m, bytes);
}

// A drain of the link began: new requests are refused from now on. A stop's
// drain is where stopping begins.
void noteDrain(metricsRegistry& r, drainCause why);
inline void meterDrain(metricsRegistry* r, drainCause why) {
    if (r) noteDrain(*r, why);
}

// The model server is now `up` (or down); `idle`: the link is gone and none is dialed.
void noteUpstreamState(metricsRegistry& r, bool up, bool idle);
inline void meterUpstreamState(metricsRegistry* r, bool up, bool idle) {
    if (r) noteUpstreamState(*r, up, idle);
}
// A check of the model server ended.
inline void meterCheck(metricsRegistry* r, bool ok) {
    if (r) ++r->checks[ok ? 0 : 1];
}

// Start-up's discovery failed; the next try starts at `next`.
void noteUpstreamWait(metricsRegistry& r, monoClock::time_point next);
inline void meterUpstreamWait(metricsRegistry* r, monoClock::time_point next) {
    if (r) noteUpstreamWait(*r, next);
}

// A stop began while the link drains for a reload (which then ends the process).
inline void meterStopping(metricsRegistry* r) {
    if (r) noteStopping(*r);
}

inline void meterReload(metricsRegistry* r, reloadOutcome o) {
    if (r) ++r->reloads[ordinal(o)];
}

}  // namespace connector

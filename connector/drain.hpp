// Graceful drain of the proxy link: take no new requests, let the running
// ones finish within a bound, then close the link. A stop drains when
// DRAIN_TIMEOUT is set (a second SIGINT or SIGTERM cuts it short); a model
// reload drains the link before replacing it with one that announces the new
// list.
//
// A drain is a wait on the link's request wait group bound to a child of the
// link context with the drain's deadline: the link's end, a forced stop
// (processCtx) or the deadline end it, whichever comes first. At the deadline
// the requests still running are cancelled (each reports its error to the hub)
// before the link itself goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "context.hpp"

namespace connector {

// The link being served, as a drain sees it. connect fills one in once the
// dial has succeeded and registers it with a linkEntry until it returns.
struct servedLink {
    context linkCtx;
    context requestsCtx;  // child of linkCtx, parent of every request context
    waitGroup* requests = nullptr;
    bool refusing = false;  // a drain has begun: every new request gets "error"
};

struct drainControl {
    drainControl(context processCtx, std::optional<monoClock::duration> stopDrain);

    context processCtx;
    // DRAIN_TIMEOUT: how long a stop waits for running requests; none: a stop
    // ends everything at once.
    std::optional<monoClock::duration> stopDrain;
    servedLink* link = nullptr;  // the registered link, if any
    bool stopping = false;       // a stop waits for a drain to end
    bool replaced = false;       // the last link was closed to be replaced
    waitGroup tasks;             // drains started by a stop signal
};

// Registers a link with the drain control (when there is one) for its lifetime.
// When the link ends while a stop waits for its drain, the process stops at once.
struct linkEntry {
    linkEntry(drainControl* d, servedLink& l);
    ~linkEntry();
    linkEntry(const linkEntry&) = delete;
    linkEntry& operator=(const linkEntry&) = delete;

    drainControl* d;
    servedLink* l;
};

// SIGINT or SIGTERM. Without DRAIN_TIMEOUT, or on a second signal, or when no
// link is being served or it runs no request: processCtx is cancelled.
// Otherwise the link is drained and processCtx cancelled once it is idle, the
// drain time is up or the link is lost.
void onStopSignal(drainControl& d);

// Drains the registered link for at most `limit`, then closes it so that the
// supervisor dials a new one at once (takeReplaced). Returns at once when no
// link is registered: the next dial's hello is the new one anyway. When a stop
// arrives meanwhile, the drain ends the process instead.
asio::awaitable<void> replaceLink(drainControl& d, monoClock::duration limit);

// True once after replaceLink closed a link: the supervisor dials again at
// once, without a log line or a backoff wait.
bool takeReplaced(drainControl& d);

// How long the requests cut at the end of a drain may take to report their
// errors (each write has its own 10 s limit too).
inline constexpr std::chrono::seconds cutLimit{10};

// How long a reload drains the link when DRAIN_TIMEOUT is not set.
inline constexpr std::chrono::seconds defaultReloadDrain{30};

// DRAIN_TIMEOUT: a whole number of seconds ("45") or a duration of one or more
// number-and-unit pairs ("30s", "2m", "1m30s", "1.5m", "500ms"; units ms, s, m,
// h), at most 24 h. Empty or zero: 0 (no drain). nullopt when invalid.
std::optional<std::chrono::milliseconds> parseDrainTimeout(std::string_view text);

}  // namespace connector

// The life of the process and of its link to the hub, decided in one place.
//
// What SIGTERM, a second SIGTERM, SIGHUP, a lost link or a failed dial lead to
// is this machine's whole policy. It never waits, never touches a socket or a
// clock: the caller passes the time in with each event, carries out the
// actions that come back, and reports what happened as further events. The
// supervisor is that caller; the metrics, the readiness answer and the systemd
// status follow the actions, so they cannot disagree with what was decided.
//
// Phases of the link: starting (the first model discovery), dialing, linked,
// draining (new requests refused, running ones let finish; for a stop or a
// model reload), backingOff (after a lost link), stopping. A model discovery
// (at start, or a reload on SIGHUP) runs beside the link.
//
//   SIGTERM during start-up          stop at once (the cut discovery's line is fatal;
//                                    with UPSTREAM_WAIT set, exit 0 without it)
//   discovery fails at start         fatal; with UPSTREAM_WAIT, a line and another try
//                                    after 1, 2, 4 ... 30 s plus jitter, until the wait
//                                    is over (then fatal)
//   SIGHUP while start-up waits      try at once; the tries after it keep their times
//   SIGTERM, no DRAIN_TIMEOUT        stop at once
//   SIGTERM, link serving requests   drain for DRAIN_TIMEOUT, cut what is left, stop
//   SIGTERM, nothing running         stop at once
//   SIGTERM during a reload's drain  that drain ends the process instead
//   a second SIGTERM                 stop at once
//   SIGHUP                           discover again; a changed list drains the link
//                                    (DRAIN_TIMEOUT, or 30 s), closes it, dials at once
//   SIGHUP while one runs            one more reload after it
//   a new supplier key, with         as a changed list: a link dialed with the old key
//   SUPPLIER_KEY_ROTATION=redial     drains and is replaced (a dialing one once it is up);
//                                    without it, nothing: the next dial takes the new key
//   link lost                        log, back off 1, 2, 4 ... 30 s plus jitter, dial
//   link lost while a stop drains    stop at once
//
// With UPSTREAM_CHECK_INTERVAL the model server is checked (its model list,
// and a health path when set) every interval once the first list is known:
//
//   a check finds a changed list     as a SIGHUP that found it: drain, new link
//   a check fails                    nothing but the count, while the server is up
//   3 failed checks in a row, or     the model server is down: a line, refuse new
//   3 requests in a row without a    requests, drain (bound of a reload), close
//   response head                    the link, dial none while it is down
//   a check succeeds while down      a line, the list it found, dial at once
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/outcomes.hpp"

namespace connector {

// Reconnect backoff: 1 s, doubling up to 30 s, plus 0-999 ms of jitter; a link
// that stayed up longer than a minute starts it over.
inline constexpr std::chrono::seconds firstBackoff{1};
inline constexpr std::chrono::seconds maxBackoff{30};
inline constexpr std::chrono::seconds longConnection{60};
// How long a reload drains the link when DRAIN_TIMEOUT is not set.
inline constexpr std::chrono::seconds defaultReloadDrain{30};
// How long the requests cut at the end of a drain may take to report their
// errors (each write has its own 10 s limit too).
inline constexpr std::chrono::seconds cutLimit{10};
// Failed checks, or requests without a response head, in a row that make the
// model server count as down.
inline constexpr int downAfter = 3;

// upstreamDown: no link, none dialed, while the model server is down.
enum class lifePhase : uint8_t {
    starting,
    dialing,
    linked,
    draining,
    backingOff,
    upstreamDown,
    stopping
};

struct lifeSettings {
    // DRAIN_TIMEOUT: how long a stop lets running requests finish; none: a
    // stop ends everything at once.
    std::optional<monoClock::duration> stopDrain;
    monoClock::duration reloadDrain = defaultReloadDrain;
    // UPSTREAM_WAIT: how long start-up tries the model server again when
    // discovery fails; none: the first failure is fatal; duration::max(): forever.
    std::optional<monoClock::duration> upstreamWait;
    // UPSTREAM_CHECK_INTERVAL: how often the model server is checked; none: never.
    std::optional<monoClock::duration> checkInterval;
    std::function<int()> jitterMs;  // uniform in 0..999
};

struct lifeEvent {
    enum kind : uint8_t {
        stopSignal,     // SIGINT or SIGTERM; `running`: requests running on the link
        reloadSignal,   // SIGHUP
        discovered,     // a discovery ended: `models`, or `error`
        linked,         // link `link` sent its hello, announcing list `list`
        linkEnded,      // link `link` is gone, for `reason`
        idle,           // no request runs any more on link `link` (reported while it drains)
        deadline,       // the wait `wait` asked for is over
        checkDue,       // the check wait `wait` is over
        checked,        // a check of the model server ended: `models`, or `error`
        upstreamReply,  // a request's exchange ended: `answered` (a response head came) or not
        keyChanged,     // the supplier key changed, and the link dialed with the old one goes
    } k;
    size_t running = 0;
    uint64_t link = 0;
    uint64_t list = 0;
    uint64_t wait = 0;
    linkEnd reason = linkEnd::disconnected;
    bool answered = false;
    std::vector<std::string> models{};
    std::string error{};
};

struct lifeAction {
    enum kind : uint8_t {
        discover,       // run model discovery
        ready,          // the first model list is known (systemd hears READY=1)
        dial,           // dial link `link`; its hello announces the list in effect then
        refuseNew,      // the link takes no new request (for `cause`) and reports idle
        stopping,       // a stop has begun while the link drains for a reload
        cutRunning,     // end the requests still running; each reports its error
        closeLink,      // close the link (to be replaced)
        waitUntil,      // report deadline `wait` at `at`; replaces any earlier wait
        backOff,        // the link ended for `reason`: as waitUntil, the next dial at `at`
        awaitUpstream,  // start-up waits for the model server: as waitUntil, the next try at `at`
        check,          // check the model server (its list, and its health path when set)
        checkAt,        // report checkDue `wait` at `at`; replaces any earlier check wait
        upstreamState,  // the model server is now `up` (or down)
        reloaded,       // a reload ended with `outcome`
        log,            // log `line`
        fatal,          // log `line`, exit with status 1
        stop,           // end the process context; everything winds down, exit 0
    } k;
    uint64_t link = 0;
    uint64_t wait = 0;
    monoClock::time_point at{};
    drainCause cause = drainCause::stop;
    linkEnd reason = linkEnd::disconnected;
    reloadOutcome outcome = reloadOutcome::unchanged;
    bool up = true;
    std::string line{};
};

struct lifeMachine {
    lifeSettings settings;
    lifePhase phase = lifePhase::starting;

    std::vector<std::string> models;  // the list in effect
    uint64_t list = 0;                // its version; each change counts one up
    uint64_t announced = 0;           // the version the link's hello announced

    uint64_t key = 0;        // the supplier key's version; each keyChanged counts one up
    uint64_t dialedKey = 0;  // the version the current link dialed with

    uint64_t link = 0;  // the current link's number (one up per dial)
    uint64_t wait = 0;  // the current wait's number
    monoClock::time_point dialedAt{};
    monoClock::duration backoff =
        firstBackoff;  // the next backoff: of the link, or of start-up's tries
    monoClock::time_point startedAt{};
    monoClock::time_point nextTry{};  // start-up's next try for the model server

    bool upstreamUp = true;  // false while the model server counts as down
    int failedChecks = 0;    // in a row
    int unanswered = 0;      // requests in a row without a response head
    bool checking = false;   // a check runs
    uint64_t checkWait = 0;  // the current check wait's number

    bool started = false;                 // the first model list is known
    bool discovering = false;             // a discovery runs
    bool reloadPending = false;           // SIGHUP came while one ran or a drain was under way
    bool stopAsked = false;               // a stop waits for the drain to end
    drainCause cause = drainCause::stop;  // while draining
    bool cutting = false;                 // while draining: the running requests were cut
    bool replacing = false;               // while draining: the link was closed to be replaced
};

// The first actions: the start-up discovery.
std::vector<lifeAction> start(lifeMachine& m, monoClock::time_point now);
// The actions that follow `e` at `now`.
std::vector<lifeAction> on(lifeMachine& m, const lifeEvent& e, monoClock::time_point now);

// True while the link takes new requests.
inline bool admitting(const lifeMachine& m) {
    return m.phase == lifePhase::linked;
}

// The line logged for a reload that found `now` where `before` was in effect:
// "models unchanged" or "models reloaded: 5 models (+1 −0)". The lists are
// compared as sets: a new order alone is no change.
std::string reloadLine(const std::vector<std::string>& before, const std::vector<std::string>& now);
// "model reload failed: <discovery error>; keeping 4 models".
std::string reloadFailedLine(std::string_view error, size_t kept);

}  // namespace connector

// Reload of the model list on SIGHUP: discovery runs again with the start-up
// rules and allow-list. An unchanged list leaves everything as it is; a
// changed one becomes the list in effect, and the link being served is
// drained and replaced by a new one whose hello announces it. A failed
// discovery keeps the list and the link. One line is logged per reload.
//
// At most one reload runs at a time; signals arriving meanwhile (or during
// start-up discovery) are folded into one more reload after it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "discovery.hpp"
#include "drain.hpp"

namespace connector {

struct reloadControl {
    reloadControl(drainControl& drains, monoClock::duration drainLimit);

    drainControl& drains;
    monoClock::duration drainLimit;  // DRAIN_TIMEOUT when set, else 30 s
    // Set once start-up discovery has succeeded (reloadReady):
    std::vector<std::string>* models =
        nullptr;  // the list in effect; connect reads it for its hello
    std::function<asio::awaitable<discoveryResult>()> discover;
    std::function<void(std::string_view)> log;

    bool ready = false;    // start-up discovery is over
    bool running = false;  // a reload task runs
    bool pending = false;  // another reload was asked for
    waitGroup tasks;
};

// SIGHUP: starts a reload, or asks for one more after the running one (or
// after start-up discovery). Ignored once the process is stopping.
void onReloadSignal(reloadControl& r);

// Start-up discovery is over and `models`, `discover` and `log` are set: runs
// the reload asked for meanwhile, if any.
void reloadReady(reloadControl& r);

// The line logged for a reload that found `now` where `before` was in effect:
// "models unchanged" or "models reloaded: 5 models (+1 −0)". The lists are
// compared as sets: a new order alone is no change.
std::string reloadLine(const std::vector<std::string>& before, const std::vector<std::string>& now);
// "model reload failed: <discovery error>; keeping 4 models".
std::string reloadFailedLine(std::string_view error, size_t kept);

}  // namespace connector

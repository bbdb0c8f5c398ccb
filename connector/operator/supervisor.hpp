// The program's main loop: carries out what the life-cycle machine decides
// (discover, dial, drain, back off, stop) and reports to it what happens:
// signals, discovery results, the link's news and the deadlines it asked for.
// It holds no policy of its own; see lifecycle.hpp for what leads to what.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/metrics.hpp"
#include "link/proxy.hpp"
#include "operator/lifecycle.hpp"
#include "upstream/discovery.hpp"

namespace connector {

struct supervisorSettings {
    urlParts proxy;
    std::string key;
    std::string upstreamBase;
    int concurrency = 1;
    std::chrono::milliseconds headerLimit = defaultHeaderLimit;  // as in linkSettings
    std::chrono::milliseconds requestLimit = defaultRequestLimit;
    lifeSettings life;
    metricsRegistry* metrics = nullptr;  // null: nothing counted
    std::function<asio::awaitable<discoveryResult>()> discover;
    // A check of the model server (with UPSTREAM_CHECK_INTERVAL): its list, or why it failed.
    std::function<asio::awaitable<discoveryResult>()> check;
    std::function<void(std::string_view)> log;
    std::function<void()> ready;  // the first model list is known
};

struct supervisor {
    supervisor(context processCtx, supervisorSettings s);
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    context processCtx;
    supervisorSettings s;
    lifeMachine m;
    asio::steady_timer timer;       // the machine's wait
    asio::steady_timer checkTimer;  // and its check wait
    waitGroup tasks;                // the link, discovery and idle watches under way
    servedLink* link = nullptr;     // the link while it serves
    uint64_t announcing = 0;        // the list version the dialing link's hello read
    std::deque<lifeEvent> queue;
    bool dispatching = false;
};

// Signals: SIGINT or SIGTERM, and SIGHUP.
void onStopSignal(supervisor& sv);
void onReloadSignal(supervisor& sv);

// A new supplier key: the next dial uses it; with `redial` the link dialed with the old one
// is drained and replaced now.
void useSupplierKey(supervisor& sv, std::string key, bool redial);

// Runs from the first discovery to the stop, and returns once everything it
// started has wound down.
asio::awaitable<void> supervise(supervisor& sv);

}  // namespace connector

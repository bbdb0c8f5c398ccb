#include "operator/monitor.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "operator/exposition.hpp"
#include "operator/metrics_endpoint.hpp"
#include "operator/notify.hpp"
#include "upstream/http.hpp"

#ifndef CONNECTOR_VERSION
#define CONNECTOR_VERSION "unknown"
#endif
#ifndef CONNECTOR_ARCH
#define CONNECTOR_ARCH "unknown"
#endif

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto statusRefresh = 2s;  // request counts in STATUS are at most this old
constexpr auto owedRetryFirst = 10ms;
constexpr auto owedRetryMax = 500ms;
constexpr auto owedAtExit = 1s;  // how long the last reports may hold up the exit
// How long systemd gives a try for the model server beyond its start: the
// discovery's own 30 s limit and a margin.
constexpr auto upstreamTryLimit = 45s;

struct monitorState {
    asio::any_io_executor ex;
    metricsRegistry registry;
    notifier notify;
    bool notifying = false;
    bool resending = false;  // a task sends again what systemd must hear
    std::string lastStatus;
    ctxHook onStop;
};

// Lives until the process exits: tasks on the loop refer to it.
monitorState* state = nullptr;

void sendStatus(monitorState& m) {
    std::string line = statusLine(m.registry, monoClock::now());
    if (line == m.lastStatus) return;
    m.lastStatus = line;
    notifySend(m.notify, "STATUS=" + line);
}

asio::awaitable<void> resendOwed(monitorState& m) {
    asio::steady_timer timer(m.ex);
    auto pause = owedRetryFirst;
    // Not bound to the process context: STOPPING=1 is owed as it ends. The
    // loop's end stops this task; what is owed then goes out at the exit.
    while (!notifyOwed(m.notify)) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min<std::chrono::milliseconds>(pause * 2, owedRetryMax);
    }
    m.resending = false;
}

// READY=1 or STOPPING=1: sent now, or again until the socket takes it.
void sendMust(monitorState& m, std::string text) {
    if (notifyMust(m.notify, std::move(text)) || m.resending) return;
    m.resending = true;
    asio::co_spawn(m.ex, resendOwed(m), asio::detached);
}

asio::awaitable<void> refreshStatus(monitorState& m, context ctx) {
    for (;;) {
        bool slept = co_await sleepFor(ctx, statusRefresh);
        if (!slept) co_return;
        sendStatus(m);
    }
}

asio::awaitable<void> watchdog(monitorState& m, context ctx, monoClock::duration every) {
    for (;;) {
        notifySend(m.notify, "WATCHDOG=1");
        bool slept = co_await sleepFor(ctx, every);
        if (!slept) co_return;
    }
}

}  // namespace

metricsRegistry* startMonitoring(asio::any_io_executor ex, const context& processCtx,
                                 const envSettings& env) {
    std::optional<asio::ip::tcp::acceptor> acceptor;
    if (const auto& where = env.metricsAddr) {
        acceptor.emplace(ex);
        boost::system::error_code ec;
        acceptor->open(where->protocol(), ec);
        if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec && where->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(*where, ec);
        if (!ec) acceptor->listen(16, ec);
        if (ec) fatal(metricsListenError);
        if (!where->address().is_loopback()) logLine(metricsExposedWarning);
    }
    const notifySettings& ns = env.notify;
    if (!acceptor && ns.socket.empty()) return nullptr;  // off: nothing is counted

    state = new monitorState;
    monitorState& m = *state;
    m.ex = ex;
    m.registry.version = CONNECTOR_VERSION;
    m.registry.buildLabels = libraryVersions();
    m.registry.buildLabels.insert(m.registry.buildLabels.begin(), {"arch", CONNECTOR_ARCH});

    if (acceptor) {
        endpointHandlers h;
        h.metricsText = [&m](std::string& out) {
            writeExposition(m.registry, readProcessStats(), out);
        };
        h.notReady = [&m] { return notReadyBecause(m.registry); };
        asio::co_spawn(ex, serveEndpoint(std::move(*acceptor), processCtx, std::move(h)),
                       asio::detached);
    }
    if (!ns.socket.empty() && openNotifier(m.notify, ns.socket)) {
        m.notifying = true;
        m.registry.onLinkChange = [&m] { sendStatus(m); };
        m.registry.onStopping = [&m] {
            sendMust(m, "STOPPING=1");
            sendStatus(m);
        };
        // A start that waits for the model server is not a hung start: each try
        // extends systemd's start timeout past the next one's result.
        m.registry.onUpstreamWait = [&m] {
            const auto until = *m.registry.upstreamRetry - monoClock::now() + upstreamTryLimit;
            const auto usec = std::chrono::ceil<std::chrono::microseconds>(until).count();
            sendMust(m, "EXTEND_TIMEOUT_USEC=" + std::to_string(std::max<int64_t>(usec, 0)));
            sendStatus(m);
        };
        asio::co_spawn(ex, refreshStatus(m, processCtx), asio::detached);
        if (ns.watchdog.count() > 0)
            asio::co_spawn(ex, watchdog(m, processCtx, watchdogPingInterval(ns.watchdog)),
                           asio::detached);
    }
    // The process context's end is a stop too, drained or not.
    m.onStop.onEnd = [&m] {
        noteStopping(m.registry);
        setLinkState(m.registry, linkState::stopping);
    };
    attach(processCtx, m.onStop);
    return &m.registry;
}

void monitoringReady() {
    if (!state) return;
    state->registry.state = linkState::connecting;  // the supervisor dials next
    state->registry.upstreamRetry.reset();
    if (!state->notifying) return;
    sendMust(*state, "READY=1");
    sendStatus(*state);
}

void monitoringExit() {
    if (!state || state->notify.owed.empty()) return;
    const auto until = monoClock::now() + owedAtExit;
    while (!notifyOwed(state->notify) && monoClock::now() < until)
        usleep(10000);
}

}  // namespace connector

/*
 * Sets up the metrics endpoint and the service manager's notifications, each only if the
 * environment asks for it. Both work from one monitorState, whose registry is published through
 * liveMetrics for the rest of the program to count in. startMonitoring comes first;
 * monitoringReady follows once start-up is done, and does nothing if monitoring is off. From then
 * on timers, link changes and the end of the process context drive what is sent.
 */
#include "monitor.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <memory>

#include "log.hpp"
#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "notify.hpp"

#ifndef CONNECTOR_VERSION
#define CONNECTOR_VERSION "unknown"
#endif

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto statusRefresh = 2s;  // request counts in STATUS are at most this old

struct monitorState {
    metricsRegistry registry;
    notifier notify;
    bool notifying = false;
    // The last status text sent, without "STATUS="; sendStatus compares with it to stay quiet when
    // nothing changed.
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

asio::awaitable<void> refreshStatus(monitorState& m, context ctx) {
    for (;;) {
        bool slept = co_await sleepFor(ctx, statusRefresh);
        if (!slept) co_return;
        sendStatus(m);
    }
}

// Pings from the loop itself, so a blocked loop stops the pings. The first goes out at once, then
// one per `every`.
asio::awaitable<void> watchdog(monitorState& m, context ctx, monoClock::duration every) {
    for (;;) {
        notifySend(m.notify, "WATCHDOG=1");
        bool slept = co_await sleepFor(ctx, every);
        if (!slept) co_return;
    }
}

}  // namespace

void startMonitoring(asio::any_io_executor ex, const context& processCtx, const envReader& env) {
    std::string addr = env("METRICS_ADDR");
    std::optional<asio::ip::tcp::acceptor> acceptor;
    if (!addr.empty()) {
        auto where = parseListenAddress(addr);
        // fatal must not return: `where` is dereferenced below.
        if (!where) fatal(metricsAddrError);
        acceptor.emplace(ex);
        boost::system::error_code ec;
        acceptor->open(where->protocol(), ec);
        // Each step runs only if those before it succeeded, so `ec` keeps the first failure for
        // the check at the end.
        if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        // Keeps "[::]:port" from taking IPv4 connections as well.
        if (!ec && where->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(*where, ec);
        if (!ec) acceptor->listen(16, ec);
        if (ec) fatal(metricsListenError);
    }
    auto notifyOr = readNotifySettings(env, getpid());
    if (auto* err = std::get_if<std::string>(&notifyOr)) fatal(*err);
    const notifySettings& ns = std::get<notifySettings>(notifyOr);
    if (!acceptor && ns.socket.empty()) return;  // off: the hooks stay null

    state = new monitorState;
    monitorState& m = *state;
    m.registry.version = CONNECTOR_VERSION;
    liveMetrics = &m.registry;

    if (acceptor) {
        endpointHandlers h;
        h.metricsText = [&m](std::string& out) {
            writeExposition(m.registry, readProcessStats(), out);
        };
        h.ready = [&m] { return m.registry.state == linkState::serving; };
        asio::co_spawn(ex, serveEndpoint(std::move(*acceptor), processCtx, std::move(h)),
                       asio::detached);
    }
    if (!ns.socket.empty() && openNotifier(m.notify, ns.socket)) {
        m.notifying = true;
        m.registry.onLinkChange = [&m] { sendStatus(m); };
        m.registry.onStopping = [&m] {
            if (m.registry.state == linkState::stopping) return;  // told once
            // Cleared first, so the state change cannot send a STATUS of its own ahead of
            // STOPPING=1.
            m.registry.onLinkChange = nullptr;
            setLinkState(m.registry, linkState::stopping);
            m.lastStatus = "stopping";
            notifySend(m.notify, "STOPPING=1\nSTATUS=stopping");
        };
        // Covers a stop that nobody announced through onStopping before the context ended.
        m.onStop.onEnd = [&m] { m.registry.onStopping(); };
        attach(processCtx, m.onStop);
        asio::co_spawn(ex, refreshStatus(m, processCtx), asio::detached);
        // Half the interval leaves room for a late ping: a 30 s watchdog is fed every 15 s.
        if (ns.watchdog.count() > 0)
            asio::co_spawn(ex, watchdog(m, processCtx, ns.watchdog / 2), asio::detached);
    } else {
        // Without a notifier the registry still has to show the stop.
        m.onStop.onEnd = [&m] { setLinkState(m.registry, linkState::stopping); };
        attach(processCtx, m.onStop);
    }
}

void monitoringReady() {
    if (!state) return;
    state->registry.state = linkState::connecting;  // the supervisor dials next
    if (!state->notifying) return;
    // Taken after the state is set, so READY=1 already says connecting, and remembered so the next
    // refresh does not repeat it.
    state->lastStatus = statusLine(state->registry, monoClock::now());
    notifySend(state->notify, "READY=1\nSTATUS=" + state->lastStatus);
}

}  // namespace connector

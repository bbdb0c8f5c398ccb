// Entry point: options and environment, validation, the process context, then
// the program's main loop on a single-threaded event loop.
#include <malloc.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "discovery.hpp"
#include "drain.hpp"
#include "http.hpp"
#include "log.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "proxy.hpp"
#include "reload.hpp"
#include "supervisor.hpp"

namespace connector {

namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

asio::awaitable<discoveryResult> discover(const context& processCtx, std::string_view base,
                                          std::string_view allowList) {
    auto ex = co_await asio::this_coro::executor;
    // Discovery's client: the process-wide pool, 30 s for the whole exchange.
    auto client = newHttpClient(ex, {.exchangeLimit = std::chrono::seconds(30)});
    co_return co_await discoverModels(processCtx, *client, base, allowList);
}

// Everything after start-up validation runs here, on the loop.
asio::awaitable<void> run(const config& cfg, context processCtx, drainControl& drains,
                          reloadControl& reloads) {
    const std::string allowList = envOrEmpty("LIMIT_MODELS_TO");
    discoveryResult found = co_await discover(processCtx, cfg.upstreamBase, allowList);
    if (!found.error.empty()) fatal(found.error);
    monitoringReady();

    linkSettings link{
        cfg.proxy, cfg.key, cfg.upstreamBase, cfg.concurrency, std::move(found.models), &drains};
    reloads.models = &link.models;
    reloads.discover = [&]() { return discover(processCtx, cfg.upstreamBase, allowList); };
    reloads.log = [](std::string_view line) { logLine(line); };
    reloadReady(reloads);

    supervisorHooks hooks = defaultHooks(processCtx, [&]() { return connect(processCtx, link); });
    hooks.replaced = [&]() { return takeReplaced(drains); };
    co_await supervise(processCtx, hooks);
    // A drain or reload still winding down ends promptly with processCtx.
    co_await wait(drains.tasks);
    co_await wait(reloads.tasks);
}

// Calls `on` for every delivery of the set's signals, for as long as the set lives.
struct signalWatch {
    signalWatch(asio::io_context& io, std::initializer_list<int> signals, std::function<void()> fn)
        : set(io), on(std::move(fn)) {
        for (int s : signals)
            set.add(s);
    }
    asio::signal_set set;
    std::function<void()> on;
};

void arm(signalWatch& w) {
    w.set.async_wait([&w](const boost::system::error_code& ec, int) {
        if (ec) return;
        w.on();
        arm(w);
    });
}

}  // namespace

}  // namespace connector

int main(int argc, char** argv) {
    using namespace connector;

    // A closed standard error or peer must never kill the process; sockets and
    // pipes report EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    // Buffers above 256 KiB (a large request body or proxy message, an event
    // line that runs long) are rare and short-lived. Fixed thresholds keep them
    // in their own mappings, returned to the system when freed; by default
    // glibc raises its mapping threshold after the first such buffer and serves
    // later ones from the heap, which then stays megabytes above its idle size.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);

    std::string program = argc > 0 ? argv[0] : "connector";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    optionsResult parsed = parseOptions(args, envOrEmpty);
    if (parsed.k == optionsResult::help) {
        writeStderr(helpListing(program, parsed.opts));
        return 0;
    }
    if (parsed.k == optionsResult::error) {
        writeStderr(parsed.errorLine + "\n" + helpListing(program, parsed.opts));
        return 2;
    }

    auto validated = validate(parsed.opts, logLine);
    if (auto* msg = std::get_if<std::string>(&validated)) fatal(*msg);
    const config& cfg = std::get<config>(validated);

    auto drainTimeout = parseDrainTimeout(envOrEmpty("DRAIN_TIMEOUT"));
    if (!drainTimeout) fatal("invalid DRAIN_TIMEOUT");
    std::optional<monoClock::duration> stopDrain;
    if (drainTimeout->count() > 0) stopDrain = *drainTimeout;

    asio::io_context io(1);
    context processCtx = newContext(io.get_executor());
    drainControl drains(processCtx, stopDrain);
    reloadControl reloads(drains, stopDrain.value_or(defaultReloadDrain));

    // From here on SIGINT and SIGTERM go to the drain control: the first one
    // cancels processCtx, or starts a drain when DRAIN_TIMEOUT is set, and a
    // second one cancels it. SIGHUP reloads the models. Destroying the sets
    // restores the default effect of the three signals.
    auto stops = std::make_unique<signalWatch>(io, std::initializer_list<int>{SIGINT, SIGTERM},
                                               [&drains] { onStopSignal(drains); });
    auto hangups = std::make_unique<signalWatch>(io, std::initializer_list<int>{SIGHUP},
                                                 [&reloads] { onReloadSignal(reloads); });
    arm(*stops);
    arm(*hangups);

    // METRICS_ADDR and NOTIFY_SOCKET: checked here, before model discovery.
    startMonitoring(io.get_executor(), processCtx, envOrEmpty);

    asio::co_spawn(io, run(cfg, processCtx, drains, reloads), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
    });
    io.run();
    monitoringExit();

    stops.reset();  // back to the default effect of the signals
    hangups.reset();
    return 0;
}

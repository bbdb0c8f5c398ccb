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
#include <string>
#include <vector>

#include "context.hpp"
#include "discovery.hpp"
#include "http.hpp"
#include "log.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "proxy.hpp"
#include "supervisor.hpp"

namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Everything after start-up validation runs here, on the loop.
asio::awaitable<void> run(const config& cfg, context processCtx) {
    const std::string allowList = envOrEmpty("LIMIT_MODELS_TO");
    auto ex = co_await asio::this_coro::executor;
    discoveryResult found;
    {
        // Discovery's client: the process-wide pool, 30 s for the whole exchange.
        auto client = newHttpClient(ex, {.exchangeLimit = std::chrono::seconds(30)});
        found = co_await discoverModels(processCtx, *client, cfg.upstreamBase, allowList);
    }
    if (!found.error.empty()) fatal(found.error);
    monitoringReady();

    linkSettings link{cfg.proxy, cfg.key, cfg.upstreamBase, cfg.concurrency,
                      std::move(found.models)};
    const supervisorHooks hooks =
        defaultHooks(processCtx, [&]() { return connect(processCtx, link); });
    co_await supervise(processCtx, hooks);
}

}  // namespace

int main(int argc, char** argv) {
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

    asio::io_context io(1);
    context processCtx = newContext(io.get_executor());

    // From here on the first SIGINT or SIGTERM cancels processCtx and later
    // ones are swallowed; destroying the set restores the default effect.
    auto signals = std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([processCtx](const boost::system::error_code& ec, int) {
        if (!ec) cancel(processCtx);
    });

    // METRICS_ADDR and NOTIFY_SOCKET: checked here, before model discovery.
    startMonitoring(io.get_executor(), processCtx, envOrEmpty);

    asio::co_spawn(io, run(cfg, processCtx), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
    });
    io.run();

    signals.reset();  // back to the default effect of both signals
    return 0;
}

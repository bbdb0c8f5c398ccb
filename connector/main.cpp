// Entry point: options and environment, validation, the process context, then
// the program's main loop on a single-threaded event loop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/tls.hpp"
#include "codecs/keys.hpp"
#include "codecs/options.hpp"
#include "codecs/settings.hpp"
#include "operator/monitor.hpp"
#include "operator/supervisor.hpp"
#include "upstream/discovery.hpp"
#include "upstream/http.hpp"

namespace connector {

namespace {

asio::awaitable<discoveryResult> discover(const context& processCtx, std::string_view base,
                                          std::string_view allowList) {
    auto ex = co_await asio::this_coro::executor;
    // Discovery's client: the process-wide pool, 30 s for the whole exchange.
    auto client = newHttpClient(ex, {.exchangeLimit = std::chrono::seconds(30)});
    co_return co_await discoverModels(processCtx, *client, base, allowList);
}

// A check of the model server: its health path first when there is one, then
// the model list, both within the check's own limit (checkLimit).
asio::awaitable<discoveryResult> check(const context& processCtx, std::string_view base,
                                       std::string_view allowList, std::string_view healthPath,
                                       monoClock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    context ctx = withTimeout(processCtx, limit);
    auto client = newHttpClient(
        ex, {.exchangeLimit = std::chrono::ceil<std::chrono::milliseconds>(limit)});
    discoveryResult r;
    if (!healthPath.empty()) r.error = co_await checkHealth(ctx, *client, base, healthPath);
    if (r.error.empty()) r = co_await discoverModels(ctx, *client, base, allowList);
    cancel(ctx);  // its timer goes with it
    co_return r;
}

// The key files in use, read again on SIGHUP.
struct keyFiles {
    std::optional<keyFile> supplier;
    std::optional<keyFile> upstream;
    std::string supplierKey;  // as last read
    std::string upstreamKey;
    bool redial = false;  // SUPPLIER_KEY_ROTATION=redial
};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The key file `kind` comes from, if any; two sources for it are fatal.
std::optional<keyFile> keyFileOrFatal(keyKind kind, bool givenOtherwise) {
    auto f = keyFileOf(kind, processEnv, givenOtherwise, fileExists);
    if (auto* msg = std::get_if<std::string>(&f)) fatal(*msg);
    return std::get<std::optional<keyFile>>(f);
}

std::string loadKeyOrFatal(const keyFile& f) {
    keyRead r = loadKey(f, logLine);
    if (!r.error.empty()) fatal(r.error);
    return std::move(r.key);
}

// A key file read again: the new key, or nullopt when it is the same or cannot be read (the
// key in use stays; a line says why).
std::optional<std::string> rereadKey(const keyFile& f, const std::string& inUse) {
    keyRead r = readKey(f.path);
    if (!r.error.empty()) {
        logLine("WARNING: " + f.name + " read again: " + r.error + "; the key in use stays");
        return std::nullopt;
    }
    if (r.everyoneMayRead) logLine(everyoneMayReadWarning(f));
    if (r.key == inUse) return std::nullopt;
    return std::move(r.key);
}

void rereadKeys(keyFiles& k, supervisor& sv) {
    if (k.supplier) {
        if (auto key = rereadKey(*k.supplier, k.supplierKey)) {
            k.supplierKey = *key;
            logLine(k.redial ? "supplier key changed; the link is replaced"
                             : "supplier key changed; the next dial uses it");
            useSupplierKey(sv, std::move(*key), k.redial);
        }
    }
    if (k.upstream) {
        if (auto key = rereadKey(*k.upstream, k.upstreamKey)) {
            k.upstreamKey = *key;
            setUpstreamKeyFromFile(std::move(*key));
            logLine("upstream API key changed; the next request uses it");
        }
    }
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
    tuneHeap();
    initTlsLibrary();

    std::string program = argc > 0 ? argv[0] : "connector";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    optionsResult parsed = parseOptions(args, processEnv);
    if (parsed.k == optionsResult::help) {
        writeStderr(helpListing(program, parsed.opts));
        return 0;
    }
    if (parsed.k == optionsResult::error) {
        writeStderr(parsed.errorLine + "\n" + helpListing(program, parsed.opts));
        return 2;
    }

    // Keys kept in files (keys.hpp): read before the checks, which need the supplier key.
    keyFiles keys;
    keys.supplier = keyFileOrFatal(keyKind::supplier, !parsed.opts.key.empty());
    if (keys.supplier) parsed.opts.key = keys.supplierKey = loadKeyOrFatal(*keys.supplier);
    keys.upstream = keyFileOrFatal(keyKind::upstream, !processEnv("UPSTREAM_API_KEY").empty());
    if (keys.upstream) {
        keys.upstreamKey = loadKeyOrFatal(*keys.upstream);
        setUpstreamKeyFromFile(keys.upstreamKey);
    }

    auto validated = validate(parsed.opts, logLine);
    if (auto* msg = std::get_if<std::string>(&validated)) fatal(*msg);
    const config& cfg = std::get<config>(validated);

    // The rest of the environment: checked here, before model discovery.
    auto read = readSettings(processEnv, getpid());
    if (auto* msg = std::get_if<std::string>(&read)) fatal(*msg);
    const envSettings& env = std::get<envSettings>(read);
    keys.redial = env.redialOnNewKey;
    // Without trusted roots every TLS handshake would fail, and the link would
    // only ever say it is reconnecting.
    if (cfg.proxy.scheme == "wss" || cfg.upstream.scheme == "https") {
        if (const auto& problem = trustedRoots().problem; !problem.empty()) fatal(problem);
    }

    asio::io_context io(1);
    context processCtx = newContext(io.get_executor());
    metricsRegistry* metrics = startMonitoring(io.get_executor(), processCtx, env);
    if (metrics && env.checkInterval) metrics->checksOn = true;

    supervisor sv(
        processCtx,
        {.proxy = cfg.proxy,
         .key = cfg.key,
         .upstreamBase = cfg.upstreamBase,
         .concurrency = cfg.concurrency,
         .headerLimit = env.upstreamHeaderLimit,
         .requestLimit = env.requestLimit,
         .life = {.stopDrain = env.stopDrain,
                  .reloadDrain = env.stopDrain.value_or(defaultReloadDrain),
                  .upstreamWait = env.upstreamWait,
                  .checkInterval = env.checkInterval,
                  .jitterMs =
                      [] {
                          static std::mt19937 gen(std::random_device{}());
                          return std::uniform_int_distribution<int>(0, 999)(gen);
                      }},
         .metrics = metrics,
         .discover = [&] { return discover(processCtx, cfg.upstreamBase, env.allowList); },
         .check =
             [&] {
                 return check(processCtx, cfg.upstreamBase, env.allowList, env.healthPath,
                              checkLimit(*env.checkInterval));
             },
         .log = [](std::string_view line) { logLine(line); },
         .ready = [] { monitoringReady(); }});

    // From here on SIGINT, SIGTERM and SIGHUP go to the supervisor (see
    // lifecycle.hpp for what they lead to). Destroying the sets restores the
    // default effect of the three signals.
    auto stops = std::make_unique<signalWatch>(io, std::initializer_list<int>{SIGINT, SIGTERM},
                                               [&sv] { onStopSignal(sv); });
    auto hangups = std::make_unique<signalWatch>(io, std::initializer_list<int>{SIGHUP},
                                                 [&sv, &keys] {
                                                     rereadKeys(keys, sv);
                                                     onReloadSignal(sv);
                                                 });
    arm(*stops);
    arm(*hangups);

    asio::co_spawn(io, supervise(sv), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
    });
    io.run();
    monitoringExit();

    stops.reset();  // back to the default effect of the signals
    hangups.reset();
    return 0;
}

/*
 * Runs connections one after another until the process context ends, waiting longer after each
 * loss in a row of short ones. Clock, wait, log and jitter come in through the hooks, so the loop
 * itself touches no real timer.
 */
#include "supervisor.hpp"

#include <random>

#include "log.hpp"
#include "metrics.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto firstBackoff = 1s;
constexpr auto maxBackoff = 30s;
constexpr auto longConnection = 60s;

}  // namespace

supervisorHooks defaultHooks(const context& processCtx,
                             std::function<asio::awaitable<std::string_view>()> connectOnce) {
    supervisorHooks h;
    h.connectOnce = std::move(connectOnce);
    // Captures its own copy of the context, so the hook does not depend on the caller's reference.
    h.wait = [processCtx](monoClock::duration d) { return sleepFor(processCtx, d); };
    h.now = [] { return monoClock::now(); };
    h.log = [](std::string_view line) { logLine(line); };
    h.jitterMs = [] {
        static std::mt19937 gen(std::random_device{}());
        return std::uniform_int_distribution<int>(0, 999)(gen);
    };
    return h;
}

asio::awaitable<void> supervise(const context& processCtx, const supervisorHooks& h) {
    monoClock::duration backoff = firstBackoff;
    while (!ended(processCtx)) {
        auto start = h.now();
        std::string_view reason = co_await h.connectOnce();
        if (ended(processCtx)) break;
        if (h.now() - start > longConnection) backoff = firstBackoff;
        // Checked after the reset but before the doubling, so a replacement never lengthens the
        // backoff.
        if (h.replaced && h.replaced()) continue;
        h.log(std::string(reason) + "; reconnecting");
        const monoClock::duration pause = backoff + std::chrono::milliseconds(h.jitterMs());
        meterLinkEnd(reason, pause);
        if (!co_await h.wait(pause)) break;
        // Successive values are 1, 2, 4, 8, 16, then 30 s (32 is cut). Jitter comes on top, so a
        // pause can reach 30.999 s.
        if (backoff < maxBackoff) backoff = std::min<monoClock::duration>(backoff * 2, maxBackoff);
    }
}

}  // namespace connector

// The program's main loop: keeps one proxy connection running for as long as
// the process lives, logging each lost connection and reconnecting after a
// capped, jittered, exponential backoff.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "context.hpp"

namespace connector {

struct supervisorHooks {
    // Runs one connection and returns why it ended.
    std::function<asio::awaitable<std::string_view>()> connectOnce;
    // Waits; false when the process context ended first.
    std::function<asio::awaitable<bool>(monoClock::duration)> wait;
    std::function<monoClock::time_point()> now;
    std::function<void(std::string_view)> log;
    std::function<int()> jitterMs;  // uniform in 0..999
    // True when the connection that just ended was closed on purpose to be
    // replaced (new models): the next one is dialled at once, without a log
    // line or a wait. Empty: never.
    std::function<bool()> replaced{};
};

// The real clock, timer, logger and jitter source around `connectOnce`.
supervisorHooks defaultHooks(const context& processCtx,
                             std::function<asio::awaitable<std::string_view>()> connectOnce);

asio::awaitable<void> supervise(const context& processCtx, const supervisorHooks& h);

}  // namespace connector

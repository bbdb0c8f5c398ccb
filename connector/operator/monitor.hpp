// Monitoring from the environment: METRICS_ADDR opens the local metrics and
// readiness endpoint, NOTIFY_SOCKET (and WATCHDOG_USEC) speak to systemd. With
// neither set nothing is created and the link and relay hooks stay off.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string_view>

#include "base/context.hpp"
#include "base/metrics.hpp"
#include "codecs/settings.hpp"

namespace connector {

inline constexpr std::string_view metricsListenError = "cannot listen on METRICS_ADDR";
inline constexpr std::string_view metricsExposedWarning =
    "WARNING: METRICS_ADDR is not a loopback address; the endpoint has no authentication";

// Binds the endpoint and starts its tasks on `ex`, all bound to `processCtx`.
// An address that cannot be bound is fatal (one log line, exit status 1). The
// registry to count in, or null when monitoring is off.
metricsRegistry* startMonitoring(asio::any_io_executor ex, const context& processCtx,
                                 const envSettings& env);

// Model discovery succeeded: READY=1 goes to systemd.
void monitoringReady();

// The loop has ended: a report systemd must get and has not yet taken
// (STOPPING=1 on a full queue) is tried for a little longer.
void monitoringExit();

}  // namespace connector

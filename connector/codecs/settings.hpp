// The environment beyond the options, read and checked here and nowhere else.
// The README's environment table and the man page's ENVIRONMENT section list
// the same variables:
//
//   PROXY_URL, SUPPLIER_KEY, UPSTREAM_URL   defaults of the options (options.hpp)
//   LIMIT_MODELS_TO                         at start; discovery applies it
//   DRAIN_TIMEOUT                           at start
//   UPSTREAM_HEADER_TIMEOUT, REQUEST_TIMEOUT at start
//   UPSTREAM_WAIT                           at start
//   UPSTREAM_CHECK_INTERVAL, UPSTREAM_HEALTH_PATH  at start
//   METRICS_ADDR                            at start
//   NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID  at start
//   UPSTREAM_API_KEY                        at every upstream request (upstreamApiKey)
//   SUPPLIER_KEY_FILE, UPSTREAM_API_KEY_FILE, CREDENTIALS_DIRECTORY  at start and on SIGHUP
//                                           (keys.hpp)
//   SUPPLIER_KEY_ROTATION                   at start
//   HTTPS_PROXY, HTTP_PROXY, NO_PROXY       at the first upstream request (and lower-case forms)
//   SSL_CERT_FILE, SSL_CERT_DIR             by OpenSSL, when it loads the trusted roots
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.hpp"
#include "codecs/options.hpp"

namespace connector {

inline constexpr std::string_view drainTimeoutError = "invalid DRAIN_TIMEOUT";
inline constexpr std::string_view metricsAddrError = "invalid METRICS_ADDR";
inline constexpr std::string_view headerTimeoutError = "invalid UPSTREAM_HEADER_TIMEOUT";
inline constexpr std::string_view requestTimeoutError = "invalid REQUEST_TIMEOUT";
inline constexpr std::string_view upstreamWaitError = "invalid UPSTREAM_WAIT";
inline constexpr std::string_view checkIntervalError = "invalid UPSTREAM_CHECK_INTERVAL";
inline constexpr std::string_view healthPathError = "invalid UPSTREAM_HEALTH_PATH";
inline constexpr std::string_view keyRotationError = "invalid SUPPLIER_KEY_ROTATION";
inline constexpr std::string_view healthWithoutChecksError =
    "UPSTREAM_HEALTH_PATH needs UPSTREAM_CHECK_INTERVAL";
// The shortest interval between two checks of the model server.
inline constexpr std::chrono::seconds minCheckInterval{1};
// How long one check may take, health path and model list together: its
// interval, and never more than 10 s. A check is a small request, so a hung
// server is found down within 3 x (interval + this), whatever the requests'
// own header limit.
inline constexpr std::chrono::seconds maxCheckLimit{10};
inline monoClock::duration checkLimit(monoClock::duration interval) {
    return std::min<monoClock::duration>(interval, maxCheckLimit);
}

// The upstream's limits when the environment does not set them: on its
// response head (from the moment the request is written) and on a whole request.
inline constexpr std::chrono::seconds defaultHeaderLimit{30};
inline constexpr std::chrono::seconds defaultRequestLimit{300};

// The process environment as an envReader: "" when a variable is unset.
std::string processEnv(const char* name);

// UPSTREAM_API_KEY, read now: a changed key takes effect at the next request. A key read
// from a file (keys.hpp) takes its place.
std::string upstreamApiKey();

// A duration as DRAIN_TIMEOUT and the other durations are written: a whole
// number of seconds ("45") or one or more number-and-unit pairs ("30s", "2m",
// "1m30s", "1.5m", "500ms"; units ms, s, m, h), at most 24 h. Empty: 0.
// nullopt when invalid, and when the value is not zero but below `minimum`,
// as written: "0.4ms" is no zero, and "999.6ms" no second.
std::optional<std::chrono::milliseconds> parseDuration(
    std::string_view text, std::chrono::milliseconds minimum = std::chrono::milliseconds(1));

// METRICS_ADDR: "host:port" with an IPv4 literal or a bracketed IPv6 literal
// and a port 1-65535 ("127.0.0.1:9464", "[::1]:9464"); nullopt otherwise.
std::optional<asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// UPSTREAM_HEALTH_PATH: an absolute path, with a query if need be ("/health",
// "/api/ready?full=1"), of the characters a URL's path and query may hold as
// they are (percent-escapes included); never "//..." (another host), no
// fragment, at most 1024 bytes. It is put after the upstream's base URL.
bool validHealthPath(std::string_view path);

struct notifySettings {
    std::string socket;  // empty: off; otherwise the path, "\0name" when abstract
    std::chrono::microseconds watchdog{0};  // 0: no watchdog
};

inline constexpr std::string_view notifySocketError = "invalid NOTIFY_SOCKET";
inline constexpr std::string_view watchdogError = "invalid WATCHDOG_USEC";

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID for the process `self`:
// the settings, or the fatal line for an invalid value. The watchdog applies
// only with a socket, and only when WATCHDOG_PID is unset or names `self`.
std::variant<notifySettings, std::string> readNotifySettings(const envReader& env, pid_t self);

struct envSettings {
    std::string allowList;                         // LIMIT_MODELS_TO, as given
    std::optional<monoClock::duration> stopDrain;  // DRAIN_TIMEOUT; none: a stop is immediate
    std::chrono::milliseconds upstreamHeaderLimit = defaultHeaderLimit;  // UPSTREAM_HEADER_TIMEOUT
    std::chrono::milliseconds requestLimit = defaultRequestLimit;        // REQUEST_TIMEOUT
    // UPSTREAM_WAIT: how long start-up tries the model server again; none: a
    // failed discovery is fatal at once; duration::max(): "forever".
    std::optional<monoClock::duration> upstreamWait;
    // UPSTREAM_CHECK_INTERVAL: how often the model server is checked; none: never.
    std::optional<monoClock::duration> checkInterval;
    std::string healthPath;                              // UPSTREAM_HEALTH_PATH; empty: none
    std::optional<asio::ip::tcp::endpoint> metricsAddr;  // METRICS_ADDR; none: no endpoint
    // SUPPLIER_KEY_ROTATION=redial: a new supplier key read on SIGHUP drains and replaces the
    // link at once; "next-dial" (the default) leaves it to the next dial.
    bool redialOnNewKey = false;
    notifySettings notify;
};

// The values read at start, or the fatal line of the first invalid one.
std::variant<envSettings, std::string> readSettings(const envReader& env, pid_t self);

}  // namespace connector

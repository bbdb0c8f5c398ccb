// The local monitoring endpoint: HTTP/1.1 on the program's own loop, GET and
// HEAD of /metrics (Prometheus text) and /ready (200 while a link serves, 503
// otherwise). It is built to stay out of the relay's way: a few connections
// at once (more are closed at once), a few seconds and a few KiB for a request
// head, a write deadline, and nothing in it but counters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"

namespace connector {

struct endpointLimits {
    int maxConnections = 4;
    std::chrono::milliseconds headTime{5000};  // from waiting for a request to its whole head
    size_t headLimit = 8192;
    std::chrono::milliseconds writeTime{5000};  // per answer
};

struct endpointHandlers {
    std::function<void(std::string& out)> metricsText;  // replaces out with the exposition
    std::function<bool()> ready;
};

// "host:port" with an IPv4 literal or a bracketed IPv6 literal and a port
// 1-65535 ("127.0.0.1:9464", "[::1]:9464"); nullopt otherwise.
std::optional<asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// The answer to one parsed request (pure): status, content type and body.
struct endpointAnswer {
    int status = 200;
    std::string_view contentType;
    std::string body;
    bool allowHeader = false;  // 405: "Allow: GET, HEAD"
};
endpointAnswer answerRequest(std::string_view method, std::string_view target,
                             const endpointHandlers& h);

inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Serves connections from `acceptor` until `ctx` ends.
asio::awaitable<void> serveEndpoint(asio::ip::tcp::acceptor acceptor, context ctx,
                                    endpointHandlers h, endpointLimits limits = {});

}  // namespace connector

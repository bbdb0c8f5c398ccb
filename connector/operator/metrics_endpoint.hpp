// The local monitoring endpoint: HTTP/1.1 on the program's own loop, GET and
// HEAD of /metrics (Prometheus text), /ready (200 while a link serves, 503
// otherwise) and /live (200 whenever the loop answers, whatever the link and
// the model server do: a liveness probe that a hub's restart cannot fail). It is built to stay out of the relay's way: a few connections
// at once, a short time and a few KiB for a request head, a write deadline,
// nothing in it but counters, and renderings of the text that cost the loop
// about 0.2 % of its time however many scrapers ask.
//
// When every connection is taken, a new one replaces the one that has waited
// longest for its request head (a slow or idle client) or for its turn to
// render; it is closed at once only when every other connection is busy
// writing an answer. A readiness probe thus gets through while slow clients
// and scrapers in a loop hang around.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace connector {

struct endpointLimits {
    int maxConnections = 4;
    std::chrono::milliseconds headTime{2000};  // from waiting for a request to its whole head
    size_t headLimit = 8192;
    std::chrono::milliseconds writeTime{5000};  // per answer
    // After a rendering of the exposition that took d, the next one starts no
    // sooner than renderShare * d later, and never waits for more than
    // maxRenderWait: a scrape that comes sooner waits for that moment, and
    // every scrape waiting then shares one fresh rendering.
    int renderShare = 500;
    std::chrono::milliseconds maxRenderWait{1000};
};

struct endpointHandlers {
    std::function<void(std::string& out)> metricsText;  // replaces out with the exposition
    // Why the connector takes no requests now ("no link to the hub"); nullopt
    // while it does. Unset: never ready.
    std::function<std::optional<std::string_view>()> notReady;
};

// The path of a request target in origin form ("/ready?x") or absolute form
// ("http://host:9464/ready"), without its query; "" for any other form.
std::string_view targetPath(std::string_view target);

// The answer to one parsed request (pure): status, content type and body.
struct endpointAnswer {
    int status = 200;
    std::string_view contentType;
    std::string body;
    bool allowHeader = false;  // 405: "Allow: GET, HEAD"
    bool exposition = false;   // the body is the exposition, rendered by the caller
};
endpointAnswer answerRequest(std::string_view method, std::string_view target,
                             const endpointHandlers& h);

inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Serves connections from `acceptor` until `ctx` ends.
asio::awaitable<void> serveEndpoint(asio::ip::tcp::acceptor acceptor, context ctx,
                                    endpointHandlers h, endpointLimits limits = {});

}  // namespace connector

// One proxy connection from dial to teardown: the hello, the read loop that
// carries out what the link's rules (linkcore.hpp) decide for each message,
// one request task per admitted request, and the teardown that stops and
// awaits them all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/metrics.hpp"
#include "base/outcomes.hpp"
#include "codecs/settings.hpp"
#include "codecs/url.hpp"
#include "link/linkcore.hpp"

namespace connector {

// What the life cycle may do to a link while it serves: stop it admitting,
// cut its requests, close it, and wait for its requests to end.
struct servedLink {
    context linkCtx;
    context requestsCtx;  // child of linkCtx, parent of every request context
    waitGroup* requests = nullptr;
    bool admitting = true;  // false: every new request gets "error"
};

struct linkSettings {
    urlParts proxy;
    std::string key;
    std::string upstreamBase;
    int concurrency = 1;
    // The limits on the upstream's response head (from the moment the request
    // is written) and on a whole request, from admission to its final message.
    std::chrono::milliseconds headerLimit = defaultHeaderLimit;
    std::chrono::milliseconds requestLimit = defaultRequestLimit;
    metricsRegistry* metrics = nullptr;  // null: nothing counted
    // The list the hello announces, read once the dial has succeeded: a reload
    // during the dial is announced by this link's hello. The link serves it.
    std::function<std::vector<std::string>()> models;
    // The hello is out: the link serves until connect returns.
    std::function<void(servedLink&)> onServing;
    // When set: called as each request's exchange with the upstream ends, with
    // whether a response head arrived. Requests ended from this side before
    // that (cancelled, cut, timed out) are not reported.
    std::function<void(bool answered)> onUpstreamReply;
};

// Runs one connection and returns why it ended.
asio::awaitable<linkEnd> connect(const context& processCtx, const linkSettings& s);

}  // namespace connector

// Request relay: carries one admitted request to the upstream and its event
// stream back to the proxy, chunk by chunk, ending with exactly one done or
// error message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/metrics.hpp"
#include "base/outcomes.hpp"
#include "codecs/wire.hpp"
#include "upstream/http.hpp"

namespace connector {

// Writes one message to the proxy; true when it was written. The message's
// data may refer to a buffer the caller reuses once the call returns.
using sendFn = std::function<asio::awaitable<bool>(const message&)>;

inline constexpr int maxRedirects = 10;

// The request context is taken by value: the relay may outlive the caller's
// expression that started it.

// How a relay ended.
struct relayResult {
    // The request's final message (done, or error), not yet sent; none when a
    // chunk could not be sent (the link is gone: nothing more goes out for this id).
    std::optional<message> last;
    // done, upstreamError, or failed (whether the hub had cancelled it is the caller's to tell).
    requestOutcome outcome = requestOutcome::failed;
    // A response head arrived (whatever its status).
    bool answered = false;
};

// Posts the request upstream and sends each piece of the answer as a chunk,
// counting them in `metrics` (null: not counted). Returns the final message
// without sending it, so that the caller sends exactly one. The upstream
// response is released before it returns.
asio::awaitable<relayResult> relayStream(context reqCtx, httpClient& upstream,
                                         std::string_view base, const sendFn& send,
                                         const message& request,
                                         metricsRegistry* metrics = nullptr);

// relayStream, then its final message through `send`.
asio::awaitable<void> relay(context reqCtx, httpClient& upstream, std::string_view base,
                            const sendFn& send, const message& request);

}  // namespace connector

// Request relay: carries one admitted request to the upstream and its event
// stream back to the proxy, chunk by chunk, ending with exactly one done or
// error message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "context.hpp"
#include "http.hpp"
#include "wire.hpp"

namespace connector {

// Writes one message to the proxy; true when it was written. The message's
// data may refer to a buffer the caller reuses once the call returns.
using sendFn = std::function<asio::awaitable<bool>(const message&)>;

inline constexpr int maxRedirects = 10;

// The request context is taken by value: the relay may outlive the caller's
// expression that started it.

// Posts the request upstream and sends each piece of the answer as a chunk.
// Returns the request's final message (done, or error) without sending it, so
// that the caller sends exactly one; nothing when a chunk could not be sent
// (the link is gone and nothing more goes out for this id). The upstream
// response is released before it returns.
asio::awaitable<std::optional<message>> relayStream(context reqCtx, httpClient& upstream,
                                                    std::string_view base, const sendFn& send,
                                                    const message& request);

// relayStream, then its final message through `send`.
asio::awaitable<void> relay(context reqCtx, httpClient& upstream, std::string_view base,
                            const sendFn& send, const message& request);

}  // namespace connector

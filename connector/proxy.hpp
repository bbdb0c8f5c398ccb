// One proxy connection from dial to teardown: the hello, the read loop with
// admission and cancel, one request task per admitted request, and the
// teardown that stops and awaits them all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "drain.hpp"
#include "url.hpp"

namespace connector {

inline constexpr std::string_view reasonConnectFailed = "proxy connection failed";
inline constexpr std::string_view reasonHandshakeFailed = "proxy handshake failed";
inline constexpr std::string_view reasonDisconnected = "proxy disconnected";
inline constexpr std::string_view reasonInvalidMessage = "invalid proxy message";

inline constexpr size_t maxInboundMessage = 2097152;
inline constexpr size_t requestIdBytes = 64;
inline constexpr size_t maxRequestBody = 1048576;

struct linkSettings {
    urlParts proxy;
    std::string key;
    std::string upstreamBase;
    int concurrency = 1;
    // Read when the hello is built, after the dial: a reload during the dial is
    // announced by this link's hello.
    std::vector<std::string> models;
    drainControl* drains = nullptr;  // where the link registers for drains, if anywhere
};

// Runs one connection and returns why it ended: one of the four reasons.
asio::awaitable<std::string_view> connect(const context& processCtx, const linkSettings& s);

}  // namespace connector

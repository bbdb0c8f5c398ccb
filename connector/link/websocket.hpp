// WebSocket client (RFC 6455) over TCP ("ws") or TLS ("wss").
//
// Outbound data messages are text, framed in 4096-byte frames, each masked
// with a fresh key; control frames (pongs, close echoes) may go out between
// the frames of a data message. Inbound frames are checked strictly: every
// protocol violation is answered with a close frame (1002 and the list of
// problems), an oversized message with a close frame 1009, and the read fails.
// The frames' encoding and decoding live in wsframe.hpp; here are the reads
// and writes around them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "codecs/url.hpp"

namespace connector {

struct wsLink;

inline constexpr size_t wsFramePayload = 4096;

// The proxy's answer to a ping; returns false when the pong could not be
// written, which fails the read in progress.
using pingHandler = std::function<asio::awaitable<bool>(std::string_view payload)>;

// Dials `url` and performs the opening handshake with the given
// "Authorization" and "User-Agent" values, all within 10 seconds; the end of
// `ctx` abandons the dial at once. Null on any failure. Both values must stay
// alive until the dial is over.
asio::awaitable<std::shared_ptr<wsLink>> wsDial(const context& ctx, const urlParts& url,
                                                std::string_view authorization,
                                                std::string_view userAgent);

// The opening request's bytes.
std::string wsOpeningRequest(const urlParts& url, std::string_view authorization,
                             std::string_view userAgent, std::string_view key);
// The Sec-WebSocket-Accept value expected for `key`.
std::string wsAcceptFor(std::string_view key);

void wsSetReadLimit(wsLink& l, size_t bytes);
void wsSetReadDeadline(wsLink& l, monoClock::time_point when);
void wsSetPingHandler(wsLink& l, pingHandler h);

// Reads the next data message (text or binary, reassembled). False when the
// read failed: closed, deadline passed, violation, oversize, failed pong.
asio::awaitable<bool> wsRead(wsLink& l, std::string& out);

// Writes one text message; every frame must be written by `deadline`. After
// one failed write every later write fails.
//
// Only one data writer may run at a time on a link: the message is framed
// into the link's one write buffer before the frame lock is taken, so a second
// wsWriteText running alongside would overwrite the first one's frames. The
// caller serialises its messages (the proxy connection holds its write lock
// around each call); pongs need no such lock and may go out between frames.
asio::awaitable<bool> wsWriteText(wsLink& l, std::string_view payload,
                                  monoClock::time_point deadline);

// Writes a pong; `deadline` covers waiting for the frame lock and the write.
asio::awaitable<bool> wsWritePong(wsLink& l, std::string_view payload,
                                  monoClock::time_point deadline);

// Closes the connection: for TLS the close alert goes out first (within 5 s)
// unless a write is in progress; no close frame is sent. Idempotent: later
// calls wait until the first one has finished.
asio::awaitable<void> wsClose(wsLink& l);

}  // namespace connector

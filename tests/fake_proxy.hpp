// A fake proxy for end-to-end tests of the proxy link: a WebSocket server on
// 127.0.0.1 (ephemeral port) written at the raw-frame level, so a test controls
// every bit the connector receives and sees every bit it sends.
//
// The server accepts connections on its own thread and serves each one on a
// thread of its own. For every connection it records the raw opening request,
// answers the upgrade as the test asked (a correct 101 or one of several bad
// answers), then parses every frame the client sends: each frame's header bits,
// mask key and unmasked payload, the reassembled data messages in order, close
// frames with their status and reason, and pongs. The test thread sends
// arbitrary bytes (frames built with the helpers below), pauses reading (so
// the client's writes stall), and closes or resets the connection. An optional
// TLS mode serves "wss" with a given certificate (linkrig::makeTestCa makes one).
// The WebSocket pieces themselves come from the hub-side codec (hubws.hpp).
//
//   auto px = fakeProxy::start({});
//   ... start the connector with PROXY_URL=fakeProxy::url(*px) ...
//   ASSERT_TRUE(fakeProxy::waitMessages(*px, 0, 1, 5s));  // the hello
//   fakeProxy::sendText(*px, 0, R"({"type":"cancel","id":"x"})");
//
// Connections are numbered from 0 in accept order. Everything is in namespace
// fakeProxy so that its record names cannot meet the program's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubws.hpp"

namespace fakeProxy {

using millis = std::chrono::milliseconds;
using steadyTime = std::chrono::steady_clock::time_point;

// How the fake answers a connection's opening request.
enum class upgradeAnswer {
    accept,             // 101 with the right accept key and tokens
    acceptOddCase,      // 101, tokens in mixed case inside lists, header names in lower case
    wrongAcceptKey,     // 101 with the accept value of another key
    unauthorized,       // 401 with a short body
    noUpgradeToken,     // 101 without the "Upgrade: websocket" line
    noConnectionToken,  // 101 with "Connection: keep-alive" only
    silent,             // no answer at all
};

// ---- Frames (pure) ----

using hubws::opBinary;
using hubws::opClose;
using hubws::opcode;
using hubws::opCont;
using hubws::opPing;
using hubws::opPong;
using hubws::opText;

struct frameSpec {
    uint8_t op = opText;  // any 4-bit value
    bool fin = true;
    uint8_t rsv = 0;    // bit 0: RSV3, bit 1: RSV2, bit 2: RSV1
    bool mask = false;  // a server never masks; set it to break the rule
    std::string payload{};
    // 0: the shortest length form; 7, 16 or 64: that form (7 only fits 0..125).
    int lengthForm = 0;
    // When set, written as the length instead of the payload's size (the payload
    // still follows in full).
    std::optional<uint64_t> declaredLength{};
};

std::string buildFrame(const frameSpec& f);
std::string textFrame(std::string_view payload);
std::string binaryFrame(std::string_view payload);
std::string pingFrame(std::string_view payload);
std::string pongFrame(std::string_view payload);
// A close frame: status (two bytes, big-endian) then reason; none: empty payload.
std::string closeFrame(std::optional<int> status, std::string_view reason = "");
// One data message cut after each of `sizes` bytes (the rest forms the last
// frame): the first frame carries `op`, the others are continuations, FIN only
// on the last.
std::vector<std::string> fragments(uint8_t op, std::string_view payload,
                                   const std::vector<size_t>& sizes);

// ---- Records ----

// One frame as the client sent it.
struct frame {
    uint8_t op = 0;
    bool fin = false;
    uint8_t rsv = 0;
    bool masked = false;
    uint32_t maskKey = 0;   // the four key bytes, big-endian
    uint64_t length = 0;    // declared payload length
    std::string payload{};  // unmasked
};

struct closeRecord {
    std::optional<int> status{};  // none when the payload was shorter than two bytes
    std::string reason{};
    std::string payload{};  // the whole payload, unmasked
};

enum class connEnd {
    open,
    peerClosed,  // the client closed (end of stream)
    peerReset,   // the client reset it
    closedHere,  // the test closed it
    resetHere,   // the test reset it
    stopped,     // the fake stopped
    tlsFailed,   // the TLS handshake failed
};

struct connectionRecord {
    int index = 0;
    steadyTime accepted{};
    steadyTime ended{};
    connEnd end = connEnd::open;
    std::string openingRequest{};  // request line, header lines and blank line, byte for byte
    upgradeAnswer answered = upgradeAnswer::accept;
    bool upgraded = false;  // a 101 went out
    std::vector<frame> frames{};
    std::vector<std::string> messages{};               // reassembled data messages, in order
    std::vector<std::vector<size_t>> messageFrames{};  // indexes into `frames` per message
    std::vector<closeRecord> closes{};
    std::vector<std::string> pongs{};
};

// ---- The server ----

struct options {
    std::function<upgradeAnswer(int index)> answer{};  // empty: accept every connection
    bool tls = false;
    std::string certFile{};  // PEM server certificate (chain) for TLS mode
    std::string keyFile{};   // PEM private key for TLS mode
    int receiveBuffer = 0;   // SO_RCVBUF of accepted connections when > 0
    // Called on the connection's own thread for each data message the client
    // completes; every text returned goes back at once as one text frame (a
    // hub that answers without waiting for the test thread).
    std::function<std::vector<std::string>(int index, const std::string& message)> reply{};
};

struct server;
struct serverStopper {
    void operator()(server* s) const;
};
using handle = std::unique_ptr<server, serverStopper>;

// Binds 127.0.0.1 on an ephemeral port and starts accepting. Empty on failure
// (the reason in `error` when given).
handle start(options o, std::string* error = nullptr);
// Stops accepting, closes every connection, joins every thread. Idempotent.
void stop(server& s);

uint16_t port(const server& s);
// "ws://127.0.0.1:PORT" + path ("wss://" in TLS mode).
std::string url(const server& s, std::string_view path = "/supply");

// Copies of the records.
std::vector<connectionRecord> connections(const server& s);
connectionRecord connection(const server& s, int index);  // empty record when unknown

// Blocks until `done(records)` holds (true) or `limit` passes (false); the
// predicate runs under the fake's lock after every change.
bool waitUntil(const server& s,
               const std::function<bool(const std::vector<connectionRecord>&)>& done, millis limit);
bool waitConnections(const server& s, size_t n, millis limit);
bool waitMessages(const server& s, int index, size_t n, millis limit);
// Until `done(messages)` holds for connection `index`'s data messages so far.
bool waitMessagesWhere(const server& s, int index,
                       const std::function<bool(const std::vector<std::string>&)>& done,
                       millis limit);
bool waitCloses(const server& s, int index, size_t n, millis limit);
bool waitPongs(const server& s, int index, size_t n, millis limit);
bool waitEnded(const server& s, int index, millis limit);

// Writes bytes to connection `index` (all of them, within 10 s); false on failure.
bool sendRaw(server& s, int index, std::string_view bytes);
bool sendText(server& s, int index, std::string_view payload);  // one text frame, FIN
bool sendPing(server& s, int index, std::string_view payload);
bool sendClose(server& s, int index, std::optional<int> status, std::string_view reason = "");
// Stops or resumes reading from the connection: while paused, what the client
// writes stays in the socket buffers.
void pauseReading(server& s, int index, bool paused);
// Closes the connection (FIN) or resets it (RST); waits until done.
void closeConnection(server& s, int index);
void resetConnection(server& s, int index);

// Standard base64 with padding decoded (nullopt on bad input).
std::optional<std::string> unbase64(std::string_view text);

}  // namespace fakeProxy

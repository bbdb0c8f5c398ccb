// The hub's side of the WebSocket link, as pure functions for the peers that stand in for the
// hub (the fake proxy of the tests, devhub, the benchmark's proxy): the Sec-WebSocket-Accept
// value, header lookup in an upgrade request, a writer of server frames (never masked) and an
// incremental parser of client frames (masked) that unmasks their payloads.
//
// It is written apart from the connector's own WebSocket code on purpose, so that the client is
// never checked against itself. Each peer keeps its own I/O (threads and sockets, Asio
// coroutines, blocking reads): the parser only takes bytes and hands out frames.
//
//   hubws::frameParser p;
//   p.feed(bytes);                       // or recv straight into p.prepare(n), then p.commit(k)
//   hubws::frameHead h;
//   std::string payload;
//   while (p.next(h, payload)) { ... }   // one whole frame at a time, payload unmasked
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubws {

// Frame opcodes.
enum opcode : uint8_t {
    opCont = 0,
    opText = 1,
    opBinary = 2,
    opClose = 8,
    opPing = 9,
    opPong = 10
};

// ---- The opening handshake ----

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string acceptFor(std::string_view key);

// The plain 101 answer that accepts an upgrade with `key`.
std::string switchingProtocols(std::string_view key);

// The value of header `name` (any case) in a request or response head (the first line is skipped,
// the head ends at its blank line), without surrounding blanks; nullopt when absent.
std::optional<std::string> headerValue(std::string_view head, std::string_view name);

// Whether a comma-separated header value ("keep-alive, Upgrade") holds `token` (any case).
bool hasToken(std::string_view list, std::string_view token);

// ---- Frames ----

// Everything a frame header says.
struct frameHead {
    uint8_t op = 0;  // 4 bits
    bool fin = false;
    uint8_t rsv = 0;  // bit 0: RSV3, bit 1: RSV2, bit 2: RSV1
    bool masked = false;
    std::array<uint8_t, 4> key{};  // the mask key, when masked
    uint64_t length = 0;           // declared payload length
    size_t size = 0;               // bytes of the header itself (2 to 14)
};

// The mask key as one big-endian number.
uint32_t keyNumber(const frameHead& h);

// The header at the start of `bytes`; nullopt while it is incomplete.
std::optional<frameHead> parseHead(std::string_view bytes);

// XORs `n` bytes at `p` with the mask key, `offset` being the position of p[0] in the payload
// (masking and unmasking are the same operation).
void applyMask(char* p, size_t n, const std::array<uint8_t, 4>& key, size_t offset = 0);

// How a header is written. A server frame is never masked; `key` breaks that rule on purpose.
struct headLayout {
    uint8_t op = opText;
    bool fin = true;
    uint8_t rsv = 0;
    uint64_t length = 0;
    int lengthForm = 0;  // 0: the shortest; 7, 16 or 64: that form (7 keeps only the low 7 bits)
    std::optional<std::array<uint8_t, 4>> key{};
};

// Appends the header `h` describes to `out`.
void appendHead(std::string& out, const headLayout& h);

// One whole unmasked frame: header then payload.
std::string frame(uint8_t op, std::string_view payload, bool fin = true);

// A close frame: the status (two bytes, big-endian) then the reason; no status: empty payload.
std::string closeFrame(std::optional<int> status, std::string_view reason = "");

// ---- The parser ----

// Takes the bytes a client sends, in pieces of any size, and hands out whole frames in order.
class frameParser {
  public:
    // Appends received bytes.
    void feed(std::string_view bytes);
    // Room for `n` more bytes at the end of the buffer, to receive into directly; `commit` then
    // says how many of them arrived.
    char* prepare(size_t n);
    void commit(size_t n);

    // The next frame's header once it is complete, its payload maybe still on its way
    // (for checks before the payload has arrived); nullptr before.
    const frameHead* head();

    // Takes the next frame when it is complete: its header into `h`, its payload (unmasked when
    // it was masked) into `payload`, replacing what was there. False while incomplete.
    bool next(frameHead& h, std::string& payload);

    // Bytes received and not taken yet.
    size_t buffered() const { return end_ - at_; }

  private:
    std::string buf_;
    size_t at_ = 0;   // start of the bytes not taken yet
    size_t end_ = 0;  // end of the received bytes in buf_
    std::optional<frameHead> head_;
};

}  // namespace hubws

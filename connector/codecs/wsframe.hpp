// WebSocket frames (RFC 6455) apart from any I/O: the encoding of the client's
// masked frames, and the decoding of inbound ones (the frame header from the
// bytes buffered so far, and the payload of a close frame). The read loop in
// websocket.cpp feeds the decoder with what it has read and acts on the
// outcome (read more, take the payload, or answer with a close frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace connector {

enum wsOpcode : uint8_t {
    wsOpCont = 0,
    wsOpText = 1,
    wsOpBinary = 2,
    wsOpClose = 8,
    wsOpPing = 9,
    wsOpPong = 10
};

inline constexpr size_t wsMaxControlPayload = 125;

// Bytes of a client frame (header, mask key and payload) with `len` payload bytes.
inline size_t wsFrameSize(size_t len) {
    return 2 + (len < 126 ? 0 : len <= 0xFFFF ? 2 : 8) + 4 + len;
}

// Writes one client frame at `p` (wsFrameSize(payload.size()) bytes): `first`
// is its first byte (FIN and opcode), the payload is masked with `key` as it
// is copied. Returns the frame's end.
char* wsPutFrame(char* p, uint8_t first, std::string_view payload, const unsigned char key[4]);

// Where the reader stands within the data message being read.
struct wsMessageState {
    bool fragmented = false;  // a data frame without FIN came last: continuations follow
    uint64_t size = 0;        // payload bytes of the message's frames so far
};

struct wsFrameHeader {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;         // always false once decoded: a server never masks
    uint64_t payloadLength = 0;  // below 2^63
    size_t headerSize = 0;       // 2, 4 or 10 (no mask key)
};

enum class wsHeaderStatus {
    needMore,   // `more` bytes beyond those given are needed to go on
    header,     // `header` is whole; `next` is the reader's state after the frame
    violation,  // the first two bytes break the framing rules: `violations`, close 1002
    tooBig,     // the data message outgrows the limit: close 1009 (`header` is filled)
    badLength,  // the 64-bit length has its top bit set: the read fails, no close frame
};

struct wsHeaderResult {
    wsHeaderStatus status = wsHeaderStatus::needMore;
    size_t more = 0;
    wsFrameHeader header{};
    wsMessageState next{};
    // In the order they are reported: RSV1, RSV2, RSV3, then the opcode's
    // problems, then the mask.
    std::vector<std::string> violations{};
};

// Decodes the frame header at the start of `bytes` (the bytes buffered so far;
// the payload need not be there). `limit` caps the payload bytes of one data
// message, summed over its frames; 0 means no cap. Control frames do not count
// towards it and leave the state as it was. After a data frame with FIN the
// next state is a fresh message. Every problem of the first two bytes is
// reported at once, before the extended length has arrived.
wsHeaderResult wsDecodeHeader(std::string_view bytes, const wsMessageState& state, size_t limit);

struct wsCloseResult {
    int code = -1;  // the peer's status; -1 when it gave none (fewer than two bytes)
    std::vector<std::string> violations{};  // at most one: a bad code is not checked further
};

// Decodes a close frame's payload: a status accepted from a peer (1000-1003,
// 1007-1013, 3000-4999) and a UTF-8 reason, or nothing at all.
wsCloseResult wsDecodeClose(std::string_view payload);

// The reason text of a close 1002: the violations joined by ", ".
std::string wsCloseReason(const std::vector<std::string>& violations);

}  // namespace connector

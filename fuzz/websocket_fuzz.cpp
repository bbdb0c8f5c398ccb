// The WebSocket read path's decoding, fed straight from the input. The input is the byte stream a
// server sends after the opening handshake; it is walked frame by frame as the read loop walks it
// (header, payload, next header) with the proxy link's size limit, with none and with a small one.
// Every answer of the decoders is checked against the bytes it was given:
// - "need more" asks for exactly the bytes the header still lacks, never past a 10-byte header;
// - a decoded header's sizes match its bytes (re-encoding them gives the input back), it never
//   claims more bytes than it was given, and its state step and size accounting add up;
// - every prefix of a header decodes to "need more", and bytes after it change nothing;
// - violations come from the first two bytes alone, in the reporting order, and their close
//   reason fits a control frame;
// - a close payload's status is read from its first two bytes and only an accepted one gets its
//   reason checked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "codecs/wsframe.hpp"
#include "link/proxy.hpp"

using namespace connector;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool sameResult(const wsHeaderResult& a, const wsHeaderResult& b) {
    return a.status == b.status && a.more == b.more && a.violations == b.violations &&
           a.header.opcode == b.header.opcode && a.header.fin == b.header.fin &&
           a.header.masked == b.header.masked && a.header.payloadLength == b.header.payloadLength &&
           a.header.headerSize == b.header.headerSize && a.next.fragmented == b.next.fragmented &&
           a.next.size == b.next.size;
}

// Where a violation stands in the reporting order; -1 for an unknown text.
int rank(std::string_view v, uint8_t opcode) {
    if (v == "RSV1 set") return 0;
    if (v == "RSV2 set") return 1;
    if (v == "RSV3 set") return 2;
    if (v == "len > 125 for control") return 3;
    if (v == "FIN not set on control") return 4;
    if (v == "data before FIN" || v == "continuation after FIN") return 4;
    if (v == "bad opcode " + std::to_string(opcode)) return 4;
    if (v == "bad MASK") return 5;
    return -1;
}

bool hasViolation(const wsHeaderResult& r, std::string_view v) {
    for (const auto& x : r.violations)
        if (x == v) return true;
    return false;
}

bool isControl(uint8_t op) {
    return op == wsOpClose || op == wsOpPing || op == wsOpPong;
}

// Decodes the header at the start of `rest` and checks the answer; returns it.
wsHeaderResult checkedHeader(std::string_view rest, const wsMessageState& state, size_t limit) {
    const wsHeaderResult r = wsDecodeHeader(rest, state, limit);
    switch (r.status) {
        case wsHeaderStatus::needMore: {
            require(r.more > 0 && rest.size() + r.more <= 10 && r.violations.empty());
            if (rest.size() < 2) require(r.more == 2 - rest.size());
            return r;
        }
        case wsHeaderStatus::violation: {
            require(rest.size() >= 2 && !r.violations.empty());
            auto b0 = uint8_t(rest[0]), b1 = uint8_t(rest[1]);
            int last = -1;
            for (const auto& v : r.violations) {
                int at = rank(v, b0 & 0x0F);
                require(at > last);
                last = at;
            }
            require(hasViolation(r, "RSV1 set") == bool(b0 & 0x40));
            require(hasViolation(r, "RSV2 set") == bool(b0 & 0x20));
            require(hasViolation(r, "RSV3 set") == bool(b0 & 0x10));
            require(hasViolation(r, "bad MASK") == bool(b1 & 0x80));
            require(wsCloseReason(r.violations).size() + 2 <= wsMaxControlPayload);
            // Decided by the first two bytes alone.
            require(sameResult(r, wsDecodeHeader(rest.substr(0, 2), state, limit)));
            return r;
        }
        case wsHeaderStatus::header:
        case wsHeaderStatus::tooBig:
        case wsHeaderStatus::badLength:
            break;
    }
    const wsFrameHeader& h = r.header;
    const size_t hs = h.headerSize;
    require(r.violations.empty() && r.more == 0);
    require(hs == 2 || hs == 4 || hs == 10);
    require(hs <= rest.size());
    // Re-encoding the decoded fields gives the header's bytes back.
    std::string again(1, static_cast<char>((h.fin ? 0x80 : 0) | h.opcode));
    if (hs == 2) {
        require(h.payloadLength < 126);
        again += static_cast<char>(h.payloadLength);
    } else if (hs == 4) {
        require(h.payloadLength <= 0xFFFF);
        again += static_cast<char>(126);
        again += static_cast<char>(h.payloadLength >> 8);
        again += static_cast<char>(h.payloadLength & 0xFF);
    } else {
        again += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            again += static_cast<char>((h.payloadLength >> (8 * i)) & 0xFF);
    }
    require(!h.masked && again == rest.substr(0, hs));
    // Every prefix asks for the missing bytes; the header's bytes alone decide.
    for (size_t n = 0; n < hs; ++n) {
        const wsHeaderResult part = wsDecodeHeader(rest.substr(0, n), state, limit);
        require(part.status == wsHeaderStatus::needMore);
        require(part.more == (n < 2 ? 2 - n : hs - n));
    }
    require(sameResult(r, wsDecodeHeader(rest.substr(0, hs), state, limit)));

    const bool data = h.opcode == wsOpText || h.opcode == wsOpBinary || h.opcode == wsOpCont;
    require(data || isControl(h.opcode));
    if (data) require((h.opcode == wsOpCont) == state.fragmented);
    if (r.status == wsHeaderStatus::badLength) {
        require(h.payloadLength >> 63);
        return r;
    }
    require(!(h.payloadLength >> 63));
    if (r.status == wsHeaderStatus::tooBig) {
        require(data && limit > 0 && state.size + h.payloadLength > limit);
        return r;
    }
    if (isControl(h.opcode)) {
        require(h.fin && h.payloadLength <= wsMaxControlPayload);
        require(r.next.fragmented == state.fragmented && r.next.size == state.size);
    } else {
        if (limit > 0) require(state.size + h.payloadLength <= limit);
        if (h.fin)
            require(!r.next.fragmented && r.next.size == 0);
        else
            require(r.next.fragmented && r.next.size == state.size + h.payloadLength);
    }
    return r;
}

void checkClose(std::string_view payload) {
    const wsCloseResult r = wsDecodeClose(payload);
    if (payload.size() < 2) {
        require(r.code == -1 && r.violations.empty());
        return;
    }
    require(r.code == (uint8_t(payload[0]) << 8 | uint8_t(payload[1])));
    require(r.violations.size() <= 1);
    // The status alone decides whether it is accepted.
    const wsCloseResult bare = wsDecodeClose(payload.substr(0, 2));
    require(bare.code == r.code && bare.violations.size() <= 1);
    if (!bare.violations.empty()) {
        require(r.violations == bare.violations);
        require(bare.violations[0] == "bad close code " + std::to_string(r.code));
    } else if (isValidUtf8(payload.substr(2))) {
        require(r.violations.empty());
    } else {
        require(r.violations.size() == 1 &&
                r.violations[0] == "invalid utf8 payload in close frame");
    }
    require(wsCloseReason(r.violations).size() + 2 <= wsMaxControlPayload);
}

// Walks the stream as the read loop does until the read would end: a violation,
// an oversized message, a close, or the end of the input.
void walk(std::string_view in, size_t limit) {
    wsMessageState state;
    size_t at = 0;
    for (;;) {
        const std::string_view rest = in.substr(at);
        const wsHeaderResult r = checkedHeader(rest, state, limit);
        if (r.status != wsHeaderStatus::header) return;
        at += r.header.headerSize;
        const uint64_t len = r.header.payloadLength;
        if (len > in.size() - at) return;  // the payload is cut off
        const std::string_view payload = in.substr(at, len);
        at += len;
        state = r.next;
        if (r.header.opcode == wsOpClose) {
            checkClose(payload);
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(bytes), size);
    walk(in, maxInboundMessage);
    walk(in, 0);
    walk(in, 64);
    // Close payloads of any content, not only those that arrive whole in a stream.
    checkClose(in.substr(0, wsMaxControlPayload));
    return 0;
}

/*
 * Turns payloads into masked frames ready to send, and decodes received frame headers and close
 * payloads, with no I/O of its own. The header decoder keeps nothing between calls: the caller
 * passes in the message state and adopts `next` only when the status is `header`. After needMore
 * it calls again with the same frame start and more bytes. Broken rules are gathered as texts,
 * which wsCloseReason joins into one reason.
 */
#include "codecs/wsframe.hpp"

#include <cstring>

#include "base/text.hpp"

namespace connector {

namespace {

// 1005 and 1006 are reserved for reporting a close locally and may not travel in a frame, so they
// are refused, as are 1004 and 1014 to 2999.
bool validReceivedCloseCode(int code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1013) return true;
    return code >= 3000 && code <= 4999;
}

// Copies `n` payload bytes to `out`, masked with `key` from the frame's first byte.
void maskInto(char* out, const char* in, size_t n, const unsigned char key[4]) {
    uint32_t k32;
    std::memcpy(&k32, key, 4);
    // Both halves hold the same four key bytes, so the word masks correctly in either byte order.
    const uint64_t k64 = (uint64_t(k32) << 32) | k32;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, in + i, 8);
        v ^= k64;
        std::memcpy(out + i, &v, 8);
    }
    // Eight is a multiple of the key length, so the tail keeps the key's phase: with n = 11, bytes
    // 8, 9 and 10 use key bytes 0, 1 and 2.
    for (; i < n; ++i)
        out[i] = static_cast<char>(in[i] ^ key[i & 3]);
}

}  // namespace

char* wsPutFrame(char* p, uint8_t first, std::string_view payload, const unsigned char key[4]) {
    const size_t len = payload.size();
    *p++ = static_cast<char>(first);
    // The shortest length form is chosen: 125 fits the second byte, 126 becomes FE 00 7E, and
    // 65536 takes the eight-byte form.
    if (len < 126) {
        *p++ = static_cast<char>(0x80 | len);
    } else if (len <= 0xFFFF) {
        *p++ = static_cast<char>(0x80 | 126);
        *p++ = static_cast<char>(len >> 8);
        *p++ = static_cast<char>(len & 0xFF);
    } else {
        *p++ = static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            *p++ = static_cast<char>((uint64_t(len) >> (8 * i)) & 0xFF);
    }
    std::memcpy(p, key, 4);
    p += 4;
    maskInto(p, payload.data(), len, key);
    return p + len;
}

wsHeaderResult wsDecodeHeader(std::string_view bytes, const wsMessageState& state, size_t limit) {
    wsHeaderResult r;
    if (bytes.size() < 2) {
        r.more = 2 - bytes.size();
        return r;
    }
    auto b0 = static_cast<uint8_t>(bytes[0]);
    auto b1 = static_cast<uint8_t>(bytes[1]);
    wsFrameHeader& h = r.header;
    h.opcode = b0 & 0x0F;
    h.fin = b0 & 0x80;
    h.masked = b1 & 0x80;
    uint8_t len7 = b1 & 0x7F;

    // Every problem of the first two bytes is reported together.
    auto& problems = r.violations;
    if (b0 & 0x40) problems.emplace_back("RSV1 set");
    if (b0 & 0x20) problems.emplace_back("RSV2 set");
    if (b0 & 0x10) problems.emplace_back("RSV3 set");
    bool data = false;
    switch (h.opcode) {
        case wsOpClose:
        case wsOpPing:
        case wsOpPong:
            if (len7 > wsMaxControlPayload) problems.emplace_back("len > 125 for control");
            if (!h.fin) problems.emplace_back("FIN not set on control");
            break;
        case wsOpText:
        case wsOpBinary:
            if (state.fragmented) problems.emplace_back("data before FIN");
            data = true;
            break;
        case wsOpCont:
            if (!state.fragmented) problems.emplace_back("continuation after FIN");
            data = true;
            break;
        default:
            problems.push_back("bad opcode " + std::to_string(h.opcode));
    }
    if (h.masked) problems.emplace_back("bad MASK");  // a server never masks
    if (!problems.empty()) {
        r.status = wsHeaderStatus::violation;
        return r;
    }

    // No room is counted for a mask key, since masked frames were turned away above. With len7 127
    // and 6 bytes buffered, `more` is 4.
    h.headerSize = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (bytes.size() < h.headerSize) {
        r.more = h.headerSize - bytes.size();
        return r;
    }
    // Lengths in a longer form than needed are taken as they are.
    uint64_t len = len7;
    if (len7 == 126) {
        len = (uint64_t(uint8_t(bytes[2])) << 8) | uint8_t(bytes[3]);
    } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i)
            len = (len << 8) | uint8_t(bytes[2 + i]);
    }
    h.payloadLength = len;
    if (len >> 63) {
        r.status = wsHeaderStatus::badLength;
        return r;
    }

    // A control frame keeps this copy as it is, so a ping between two fragments does not disturb
    // the message.
    r.next = state;
    if (data) {
        // Subtracting avoids a sum that could wrap, and the first test keeps the subtraction from
        // going below zero. With limit 100 and 60 bytes counted, a frame of 40 passes and 41 is
        // too big.
        if (limit > 0 && (state.size > limit || len > limit - state.size)) {
            r.status = wsHeaderStatus::tooBig;
            return r;
        }
        if (h.fin) {
            r.next = wsMessageState{};
        } else {
            r.next.fragmented = true;
            r.next.size = state.size + len;
        }
    }
    r.status = wsHeaderStatus::header;
    return r;
}

wsCloseResult wsDecodeClose(std::string_view payload) {
    wsCloseResult r;
    if (payload.size() < 2) return r;
    // The status is big-endian: 03 E8 gives 1000.
    r.code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
    if (!validReceivedCloseCode(r.code))
        r.violations.push_back("bad close code " + std::to_string(r.code));
    else if (!isValidUtf8(payload.substr(2)))
        r.violations.emplace_back("invalid utf8 payload in close frame");
    return r;
}

std::string wsCloseReason(const std::vector<std::string>& violations) {
    std::string reason;
    for (const auto& v : violations) {
        if (!reason.empty()) reason += ", ";
        reason += v;
    }
    return reason;
}

}  // namespace connector

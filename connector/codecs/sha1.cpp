/*
 * Computes a digest in one call. Whole 64-byte blocks are compressed straight from the input, then
 * the rest is padded in a stack buffer and compressed too. Both steps update the same five-word
 * state, so blocks must go in message order.
 */
#include "codecs/sha1.hpp"

#include <cstdint>
#include <cstring>

namespace connector {

namespace {

// n must lie in 1..31: with n = 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Folds one block into h; block must have 64 readable bytes, with no alignment needed because
// words are assembled byte by byte.
void compress(uint32_t h[5], const unsigned char* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

std::array<unsigned char, 20> sha1(std::string_view data) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    for (; n >= 64; p += 64, n -= 64)
        compress(h, p);
    // The tail, a 1 bit, zeros, and the length in bits: one or two blocks.
    unsigned char last[128] = {};
    std::memcpy(last, p, n);
    last[n] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes: 55 left over still fit one block (55 + 9
    // = 64), 56 need a second.
    const size_t blocks = n < 56 ? 1 : 2;
    const uint64_t bits = uint64_t(data.size()) * 8;
    // Big-endian, ending at the last byte used: for "abc", bits is 24 and last[63] becomes 24.
    for (int i = 0; i < 8; ++i)
        last[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t b = 0; b < blocks; ++b)
        compress(h, last + 64 * b);
    std::array<unsigned char, 20> out;
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
    return out;
}

}  // namespace connector

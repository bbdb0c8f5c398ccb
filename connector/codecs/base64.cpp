#include "codecs/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

// The encoder's SSSE3 and AVX2 loops, compiled for those instruction sets alone and chosen at
// run time.
#if defined(__SSE2__) && !defined(CONNECTOR_NO_SIMD) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define BASE64_USE_X86 1
#else
#define BASE64_USE_X86 0
#endif

namespace connector {

namespace {

using uchar = unsigned char;

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 input bits, first character in the low byte.
constexpr std::array<uint16_t, 4096> makeBase64Pairs() {
    std::array<uint16_t, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i) {
        t[i] = uint16_t(uchar(base64Alphabet[i >> 6]) | (uchar(base64Alphabet[i & 63]) << 8));
    }
    return t;
}
constexpr auto base64Pairs = makeBase64Pairs();

constexpr std::array<uint8_t, 256> makeBase64Values() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = 0xFF;
    for (unsigned i = 0; i < 64; ++i)
        t[uchar(base64Alphabet[i])] = uint8_t(i);
    return t;
}
constexpr auto base64Values = makeBase64Values();

inline uint64_t loadBigEndian64(const uchar* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Four pairs in output order as one 8-byte store.
inline void storePairs(char* w, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        v = a | (b << 16) | (c << 32) | (d << 48);
    } else {
        v = (uint64_t(__builtin_bswap16(uint16_t(a))) << 48) |
            (uint64_t(__builtin_bswap16(uint16_t(b))) << 32) |
            (uint64_t(__builtin_bswap16(uint16_t(c))) << 16) | __builtin_bswap16(uint16_t(d));
    }
    std::memcpy(w, &v, 8);
}

inline void storePair(char* w, uint16_t pair) {
    w[0] = char(pair & 0xFF);
    w[1] = char(pair >> 8);
}

// Decodes base64 text of n bytes at in to out; out may equal in (every quantum is written only
// after its four characters were read, and never ahead of them).
bool base64DecodeTo(const char* in, size_t n, char* out, size_t& outLen) {
    auto src = reinterpret_cast<const uchar*>(in);
    size_t si = 0;
    size_t w = 0;
    auto isNewline = [](uchar c) { return c == '\n' || c == '\r'; };
    while (si < n) {
        if (n - si >= 4) {
            const uint32_t a = base64Values[src[si]], b = base64Values[src[si + 1]],
                           c = base64Values[src[si + 2]], d = base64Values[src[si + 3]];
            if ((a | b | c | d) < 64) {
                const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                out[w] = char(v >> 16);
                out[w + 1] = char(v >> 8);
                out[w + 2] = char(v);
                w += 3;
                si += 4;
                continue;
            }
        }
        // One quantum the careful way: line breaks skipped, padding checked.
        uint32_t q[4] = {0, 0, 0, 0};
        int len = 4;
        for (int j = 0; j < 4; ++j) {
            if (si == n) {
                if (j == 0) {
                    outLen = w;
                    return true;
                }
                return false;  // unpadded final quantum
            }
            const uchar ch = src[si++];
            const uint8_t v = base64Values[ch];
            if (v != 0xFF) {
                q[j] = v;
                continue;
            }
            if (isNewline(ch)) {
                --j;
                continue;
            }
            if (ch != '=' || j < 2) return false;
            if (j == 2) {
                // "==" expected: the second one may follow line breaks.
                while (si < n && isNewline(src[si]))
                    ++si;
                if (si == n || src[si] != '=') return false;
                ++si;
            }
            while (si < n && isNewline(src[si]))
                ++si;
            if (si < n) return false;  // anything after the padding
            len = j;
            break;
        }
        const uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
        out[w++] = char(v >> 16);
        if (len >= 3) out[w++] = char(v >> 8);
        if (len == 4) out[w++] = char(v);
    }
    outLen = w;
    return true;
}

// n bytes at p as base64 at w, padding included; returns the end of the text.
char* writeBase64Scalar(char* w, const uchar* p, size_t n) {
    // Six input bytes make eight characters; the 8-byte load reads two bytes it does not use.
    while (n >= 14) {
        const uint64_t x = loadBigEndian64(p);
        const uint64_t y = loadBigEndian64(p + 6);
        storePairs(w, base64Pairs[x >> 52], base64Pairs[(x >> 40) & 0xFFF],
                   base64Pairs[(x >> 28) & 0xFFF], base64Pairs[(x >> 16) & 0xFFF]);
        storePairs(w + 8, base64Pairs[y >> 52], base64Pairs[(y >> 40) & 0xFFF],
                   base64Pairs[(y >> 28) & 0xFFF], base64Pairs[(y >> 16) & 0xFFF]);
        p += 12;
        n -= 12;
        w += 16;
    }
    while (n >= 3) {
        const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        storePair(w, base64Pairs[v >> 12]);
        storePair(w + 2, base64Pairs[v & 0xFFF]);
        p += 3;
        n -= 3;
        w += 4;
    }
    if (n == 1) {
        w[0] = base64Alphabet[p[0] >> 2];
        w[1] = base64Alphabet[(p[0] & 3) << 4];
        w[2] = '=';
        w[3] = '=';
        w += 4;
    } else if (n == 2) {
        w[0] = base64Alphabet[p[0] >> 2];
        w[1] = base64Alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        w[2] = base64Alphabet[(p[1] & 0xF) << 2];
        w[3] = '=';
        w += 4;
    }
    return w;
}

#if BASE64_USE_X86
// The vector loops (after Muła and Lemire) turn every 12 input bytes into 16 characters, one
// 3-byte group per 32-bit lane:
//  1. pshufb spreads the bytes to lanes of [b1 b0 b2 b1], so that the lane's low 16-bit word is
//     b0:b1 and its high word b1:b2, both big-endian;
//  2. masks keep one 6-bit field in each word; mulhi_epu16 moves the first and the third field
//     down to bits 0-5 of their word, mullo_epi16 the second and the fourth up to bits 8-13,
//     which leaves the four fields in the lane's four bytes, in output order;
//  3. each field gets the offset from its value to its character ('A' - 0, 'a' - 26, '0' - 52,
//     '+' - 62, '/' - 63): subs_epu8 makes 52..63 into 1..12 and everything below 52 into 0,
//     values below 26 become 13, and pshufb looks those up in a table of the offsets.
// Every load reads 16 bytes of which the step uses the first 12, so the loops take a step only
// while at least 16 bytes are left; they return how many bytes they consumed (a multiple of 12)
// and the scalar code writes the rest and the padding.

__attribute__((target("ssse3"))) inline __m128i base64Chars(__m128i in) {
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i ac =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i bd =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i v = _mm_or_si128(ac, bd);
    __m128i k = _mm_subs_epu8(v, _mm_set1_epi8(51));
    k = _mm_or_si128(k, _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(26)), _mm_set1_epi8(13)));
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(v, _mm_shuffle_epi8(offsets, k));
}

// The same steps on two 12-byte blocks, one in each 128-bit half.
__attribute__((target("avx2"))) inline __m256i base64Chars(__m256i in) {
    in = _mm256_shuffle_epi8(
        in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                             4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i v = _mm256_or_si256(ac, bd);
    __m256i k = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    k = _mm256_or_si256(
        k, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v), _mm256_set1_epi8(13)));
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, k));
}

__attribute__((target("ssse3"))) size_t base64BlocksSsse3(char* w, const uchar* p, size_t n) {
    size_t done = 0;
    for (; n - done >= 16; done += 12, w += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), base64Chars(in));
    }
    return done;
}

// 24 bytes a step, from two 16-byte loads 12 bytes apart; one 12-byte step more when it fits.
__attribute__((target("avx2"))) size_t base64BlocksAvx2(char* w, const uchar* p, size_t n) {
    size_t done = 0;
    for (; n - done >= 28; done += 24, w += 32) {
        const auto q = reinterpret_cast<const __m128i*>(p + done);
        const __m256i in = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(q)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), base64Chars(in));
    }
    if (n - done >= 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), base64Chars(in));
        done += 12;
    }
    return done;
}
#endif

using base64Blocks = size_t (*)(char* w, const uchar* p, size_t n);

// The vector loop for isa, or null for the scalar code alone (also when isa is not built in).
base64Blocks base64BlocksFor(base64Isa isa) {
#if BASE64_USE_X86
    switch (isa) {
        case base64Isa::ssse3:
            return base64BlocksSsse3;
        case base64Isa::avx2:
            return base64BlocksAvx2;
        case base64Isa::scalar:
            break;
    }
#else
    (void)isa;
#endif
    return nullptr;
}

char* writeBase64Using(base64Blocks blocks, char* w, std::string_view bytes) {
    auto p = reinterpret_cast<const uchar*>(bytes.data());
    size_t n = bytes.size();
    if (blocks) {
        const size_t done = blocks(w, p, n);
        w += done / 3 * 4;
        p += done;
        n -= done;
    }
    return writeBase64Scalar(w, p, n);
}

// The fastest loop this CPU runs, looked up once.
base64Blocks bestBase64Blocks() {
    static const base64Blocks best = [] {
        for (base64Isa isa : {base64Isa::avx2, base64Isa::ssse3})
            if (base64IsaAvailable(isa)) return base64BlocksFor(isa);
        return base64Blocks(nullptr);
    }();
    return best;
}

}  // namespace

bool base64IsaAvailable(base64Isa isa) {
#if BASE64_USE_X86
    __builtin_cpu_init();  // in case this runs in a static initialiser before libgcc's
    switch (isa) {
        case base64Isa::scalar:
            return true;
        case base64Isa::ssse3:
            return __builtin_cpu_supports("ssse3");
        case base64Isa::avx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
#else
    return isa == base64Isa::scalar;
#endif
}

char* writeBase64With(base64Isa isa, char* w, std::string_view bytes) {
    return writeBase64Using(base64BlocksFor(isa), w, bytes);
}

char* writeBase64(char* w, std::string_view bytes) {
    return writeBase64Using(bestBase64Blocks(), w, bytes);
}

void base64Encode(std::string& out, std::string_view bytes) {
    const size_t old = out.size();
    out.resize(old + base64Size(bytes.size()));
    writeBase64(out.data() + old, bytes);
}

bool base64Decode(std::string_view text, std::string& out) {
    out.resize(text.size() / 4 * 3 + 3);
    size_t n = 0;
    if (!base64DecodeTo(text.data(), text.size(), out.data(), n)) {
        out.clear();
        return false;
    }
    out.resize(n);
    return true;
}

bool base64DecodeInPlace(std::string& buf) {
    size_t n = 0;
    if (!base64DecodeTo(buf.data(), buf.size(), buf.data(), n)) {
        buf.clear();
        return false;
    }
    buf.resize(n);
    return true;
}

}  // namespace connector

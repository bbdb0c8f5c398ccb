#include "codecs/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/text.hpp"

#if defined(__SSE2__) && !defined(CONNECTOR_NO_SIMD)
#include <emmintrin.h>
#define JSON_USE_SSE2 1
#else
#define JSON_USE_SSE2 0
#endif

namespace connector {

namespace json {
namespace {

using uchar = unsigned char;

// Bytes that end a plain stretch of string text while reading: the quotation mark, the
// backslash, control characters (errors) and the first byte of a multi-byte sequence (checked).
constexpr std::array<bool, 256> makeReadStops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[size_t(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
}
constexpr auto readStops = makeReadStops();

// Bytes that need more than a plain copy while writing.
constexpr std::array<bool, 256> makeWriteStops() {
    std::array<bool, 256> t = makeReadStops();
    t['<'] = t['>'] = t['&'] = true;
    return t;
}
constexpr auto writeStops = makeWriteStops();

#if JSON_USE_SSE2
inline __m128i load16(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit i set when byte i of v is '"', '\\', below 0x20 or at least 0x80 (the signed compare
// catches both of the last two).
inline unsigned readStopMask(__m128i v) {
    const __m128i q = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i b = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i c = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(q, b), c)));
}

// Bit i set when byte i is '"', '\\' or below 0x20 (bytes >= 0x80 pass).
inline unsigned skipStopMask(__m128i v) {
    const __m128i q = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i b = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i c = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(q, b), c)));
}

inline unsigned writeStopMask(__m128i v) {
    const __m128i lt = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
    const __m128i gt = _mm_cmpeq_epi8(v, _mm_set1_epi8('>'));
    const __m128i amp = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    return readStopMask(v) | unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(lt, gt), amp)));
}
#endif

// First byte at or after p (before end) that stops a plain read, or end.
inline const char* scanReadStop(const char* p, const char* end) {
#if JSON_USE_SSE2
    while (end - p >= 16) {
        const unsigned m = readStopMask(load16(p));
        if (m) return p + std::countr_zero(m);
        p += 16;
    }
#endif
    while (p < end && !readStops[uchar(*p)])
        ++p;
    return p;
}

// First '"', '\\' or control byte at or after p, or end.
inline const char* scanSkipStop(const char* p, const char* end) {
#if JSON_USE_SSE2
    while (end - p >= 16) {
        const unsigned m = skipStopMask(load16(p));
        if (m) return p + std::countr_zero(m);
        p += 16;
    }
#endif
    while (p < end) {
        const uchar c = uchar(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p;
    }
    return p;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p (p + 4 <= end checked by the caller), or -1.
inline int32_t hex4(const char* p) {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

#if JSON_USE_SSE2
// Bit i set when byte i of the 64 bytes at p equals c.
inline uint64_t eqMask64(const char* p, char c) {
    const __m128i k = _mm_set1_epi8(c);
    const uint64_t m0 = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), k)));
    const uint64_t m1 = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 16), k)));
    const uint64_t m2 = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 32), k)));
    const uint64_t m3 = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 48), k)));
    return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
}

// Given the backslashes of a 64-byte block, returns the bytes they escape: in a run of
// backslashes every second one escapes the next byte. carry is 1 when the block before ended in
// an escaping backslash, and is updated for the block after.
inline uint64_t escapedBytes(uint64_t backslashes, uint64_t& carry) {
    constexpr uint64_t evenBits = 0x5555555555555555ull;
    backslashes &= ~carry;  // an escaped backslash escapes nothing
    const uint64_t followsEscape = (backslashes << 1) | carry;
    const uint64_t oddStarts = backslashes & ~evenBits & ~followsEscape;
    uint64_t evenStartRuns;
    carry = __builtin_add_overflow(oddStarts, backslashes, &evenStartRuns) ? 1 : 0;
    const uint64_t invert = evenStartRuns << 1;
    return (evenBits ^ invert) & followsEscape;
}
#endif

// The closing quotation mark of a string whose text continues at p, or nullptr when the text
// ends first. Escapes are stepped over, not checked.
const char* findStringEnd(const char* p, const char* end) {
#if JSON_USE_SSE2
    // 64 bytes at a time without a branch per escape: strings of chat text escape a quotation
    // mark every few dozen bytes.
    uint64_t carry = 0;
    while (end - p >= 64) {
        const uint64_t escaped = escapedBytes(eqMask64(p, '\\'), carry);
        const uint64_t quotes = eqMask64(p, '"') & ~escaped;
        if (quotes) return p + std::countr_zero(quotes);
        p += 64;
    }
    p += carry;  // the first byte left is escaped
#endif
    while (p < end) {
        if (*p == '"') return p;
        p += *p == '\\' ? 2 : 1;
    }
    return nullptr;
}

// What the byte after a backslash stands for, for the one-byte escapes; 0 for the rest.
constexpr std::array<char, 256> makeShortEscapes() {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}
constexpr auto shortEscapes = makeShortEscapes();

// Decodes string text [s, e), e being the closing quotation mark, into out. The stretch [s, q)
// is known to be plain. Returns false on a control byte or a bad escape.
bool decodeStringText(const char* s, const char* q, const char* e, const char* inputEnd,
                      std::string& out) {
    // Decoded text is never longer than its source except where a bad byte grows into the
    // three bytes of U+FFFD; the 16 spare bytes let the copy loop store whole blocks.
    out.resize(size_t(e - s) + 16);
    char* base = out.data();
    char* wend = base + out.size();
    char* w = base;
    std::memcpy(w, s, size_t(q - s));
    w += q - s;
    const char* p = q;
    // Invariant: wend - w >= (e - p) + 16.
    for (;;) {
#if JSON_USE_SSE2
        while (inputEnd - p >= 16) {
            const __m128i v = load16(p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            const unsigned m = readStopMask(v);
            if (m) {
                const int k = std::countr_zero(m);
                p += k;
                w += k;
                break;
            }
            p += 16;
            w += 16;
        }
#endif
        while (p < e && !readStops[uchar(*p)])
            *w++ = *p++;
        const uchar c = uchar(*p);
        if (c == '\\') {
            // findStringEnd saw to it that the escaped byte comes before e.
            const char shortForm = shortEscapes[uchar(p[1])];
            if (shortForm) {
                *w++ = shortForm;
                p += 2;
                continue;
            }
            if (p[1] != 'u' || e - p < 6) return false;
            const int32_t u = hex4(p + 2);
            if (u < 0) return false;
            p += 6;
            char32_t rune = char32_t(u);
            if (u >= 0xD800 && u <= 0xDFFF) {
                // Only a high surrogate followed by an escaped low one forms a pair; otherwise
                // this one becomes U+FFFD and the next escape stands on its own.
                rune = runeError;
                if (u < 0xDC00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    const int32_t u2 = hex4(p + 2);
                    if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                        rune = char32_t(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
                        p += 6;
                    }
                }
            }
            w += encodeRune(rune, w);
            continue;
        }
        if (c >= 0x80) {
            // Copy valid sequences as they are; a bad byte becomes U+FFFD.
            do {
                const decodedRune d = decodeMultiByteRune(reinterpret_cast<const uchar*>(p),
                                                          reinterpret_cast<const uchar*>(e));
                if (d.rune == runeError && d.size == 1) {
                    if (wend - w < (e - p) + 18) {
                        const size_t used = size_t(w - base);
                        out.resize(std::max(out.size() * 2, used + size_t(e - p) + 18));
                        base = out.data();
                        wend = base + out.size();
                        w = base + used;
                    }
                    std::memcpy(w, "\xEF\xBF\xBD", 3);
                    w += 3;
                    p += 1;
                } else {
                    // A fixed-size copy is cheaper; the spare bytes leave room to write it.
                    if (inputEnd - p >= 4) {
                        std::memcpy(w, p, 4);
                    } else {
                        std::memcpy(w, p, size_t(d.size));
                    }
                    w += d.size;
                    p += d.size;
                }
            } while (p < e && uchar(*p) >= 0x80);
            continue;
        }
        if (p == e) break;  // the closing quotation mark
        return false;       // a control byte
    }
    out.resize(size_t(w - base));
    return true;
}

// Steps over string text starting after the opening quotation mark, checking escapes and
// control bytes; returns the position after the closing mark or nullptr.
const char* skipStringText(const char* p, const char* end) {
    for (;;) {
        p = scanSkipStop(p, end);
        if (p == end) return nullptr;
        const char c = *p;
        if (c == '"') return p + 1;
        if (c != '\\') return nullptr;  // control byte
        if (end - p < 2) return nullptr;
        switch (p[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p += 2;
                break;
            case 'u':
                if (end - p < 6 || hex4(p + 2) < 0) return nullptr;
                p += 6;
                break;
            default:
                return nullptr;
        }
    }
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Steps over a number, checking its syntax; returns the position after it or nullptr.
const char* skipNumber(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    if (p == end) return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        ++p;
        while (p < end && isDigit(*p))
            ++p;
    } else {
        return nullptr;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p == end || !isDigit(*p)) return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !isDigit(*p)) return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    return p;
}

inline bool matchLiteral(const char* p, const char* end, std::string_view lit) {
    return size_t(end - p) >= lit.size() && std::memcmp(p, lit.data(), lit.size()) == 0;
}

// Reads the digits of a plain unsigned integer (no sign, no leading zero, no fraction, no
// exponent) into v; false when more than 19 digits or not such an integer.
inline bool readPlainDigits(const char*& p, const char* end, uint64_t& v) {
    if (p == end || !isDigit(*p)) return false;
    const char* start = p;
    v = 0;
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && isDigit(*p)) {
            v = v * 10 + uint64_t(*p - '0');
            ++p;
            if (p - start > 19) return false;
        }
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    return true;
}

}  // namespace

bool readString(reader& r, std::string& out) {
    skipSpace(r);
    if (r.pos == r.end || *r.pos != '"') return false;
    const char* s = r.pos + 1;
    const char* q = scanReadStop(s, r.end);
    if (q == r.end) return false;
    if (*q == '"') {
        out.assign(s, size_t(q - s));
        r.pos = q + 1;
        return true;
    }
    const char* e = findStringEnd(q, r.end);
    if (!e || !decodeStringText(s, q, e, r.end, out)) return false;
    r.pos = e + 1;
    return true;
}

bool readName(reader& r, std::string_view& name) {
    skipSpace(r);
    if (r.pos == r.end || *r.pos != '"') return false;
    const char* s = r.pos + 1;
    const char* q = scanReadStop(s, r.end);
    if (q == r.end) return false;
    if (*q == '"') {
        name = std::string_view(s, size_t(q - s));
        r.pos = q + 1;
        return true;
    }
    const char* e = findStringEnd(q, r.end);
    if (!e || !decodeStringText(s, q, e, r.end, r.scratch)) return false;
    name = r.scratch;
    r.pos = e + 1;
    return true;
}

bool readInt64(reader& r, int64_t& out) {
    skipSpace(r);
    const char* p = r.pos;
    bool negative = false;
    if (p < r.end && *p == '-') {
        negative = true;
        ++p;
    }
    uint64_t v;
    if (!readPlainDigits(p, r.end, v)) return false;
    constexpr uint64_t maxPositive = uint64_t(INT64_MAX);
    if (negative) {
        if (v > maxPositive + 1) return false;
        out = v == maxPositive + 1 ? INT64_MIN : -int64_t(v);
    } else {
        if (v > maxPositive) return false;
        out = int64_t(v);
    }
    r.pos = p;
    return true;
}

bool readByte(reader& r, uint8_t& out) {
    skipSpace(r);
    const char* p = r.pos;
    uint64_t v;
    if (!readPlainDigits(p, r.end, v) || v > 255) return false;
    out = uint8_t(v);
    r.pos = p;
    return true;
}

bool skipValue(reader& r) {
    // One bit per open container (set = object), enough for the whole nesting limit, so nesting
    // costs no native stack.
    uint64_t isObject[(maxDepth + 63) / 64];
    int open = 0;  // containers opened by this call
    const char* p = r.pos;
    const char* const end = r.end;
    auto space = [&] {
        while (p < end && isJsonSpace(*p))
            ++p;
    };
    auto push = [&](bool object) {
        if (r.depth + open >= maxDepth) return false;
        const uint64_t bit = uint64_t(1) << (open & 63);
        if (object) {
            isObject[open >> 6] |= bit;
        } else {
            isObject[open >> 6] &= ~bit;
        }
        ++open;
        return true;
    };
    auto topIsObject = [&] { return (isObject[(open - 1) >> 6] >> ((open - 1) & 63)) & 1; };
    // Expects a member name and its colon.
    auto memberName = [&] {
        space();
        if (p == end || *p != '"') return false;
        p = skipStringText(p + 1, end);
        if (!p) return false;
        space();
        if (p == end || *p != ':') return false;
        ++p;
        return true;
    };

    for (;;) {
        // A value is expected at p.
        space();
        if (p == end) return false;
        switch (*p) {
            case '{':
                if (!push(true)) return false;
                ++p;
                space();
                if (p < end && *p == '}') {
                    ++p;
                    --open;
                    break;
                }
                if (!memberName()) return false;
                continue;
            case '[':
                if (!push(false)) return false;
                ++p;
                space();
                if (p < end && *p == ']') {
                    ++p;
                    --open;
                    break;
                }
                continue;
            case '"':
                p = skipStringText(p + 1, end);
                if (!p) return false;
                break;
            case 't':
                if (!matchLiteral(p, end, "true")) return false;
                p += 4;
                break;
            case 'f':
                if (!matchLiteral(p, end, "false")) return false;
                p += 5;
                break;
            case 'n':
                if (!matchLiteral(p, end, "null")) return false;
                p += 4;
                break;
            default:
                p = skipNumber(p, end);
                if (!p) return false;
                break;
        }
        // A value ended: close containers as far as they end here.
        for (;;) {
            if (open == 0) {
                r.pos = p;
                return true;
            }
            space();
            if (p == end) return false;
            if (*p == ',') {
                ++p;
                if (topIsObject() && !memberName()) return false;
                break;  // next value
            }
            if (*p != (topIsObject() ? '}' : ']')) return false;
            ++p;
            --open;
        }
    }
}

// ---- writer ----

size_t quotedSize(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    size_t n = 2;
    for (;;) {
#if JSON_USE_SSE2
        while (end - p >= 16) {
            const unsigned m = writeStopMask(load16(p));
            if (m) {
                const int k = std::countr_zero(m);
                p += k;
                n += size_t(k);
                break;
            }
            p += 16;
            n += 16;
        }
#endif
        while (p < end && !writeStops[uchar(*p)]) {
            ++p;
            ++n;
        }
        if (p == end) return n;
        const uchar c = uchar(*p);
        if (c < 0x80) {
            switch (c) {
                case '"':
                case '\\':
                case '\b':
                case '\f':
                case '\n':
                case '\r':
                case '\t':
                    n += 2;
                    break;
                default:
                    n += 6;  // \u00xx, \u003c, \u003e, \u0026
                    break;
            }
            ++p;
            continue;
        }
        const decodedRune d = decodeMultiByteRune(reinterpret_cast<const uchar*>(p),
                                                  reinterpret_cast<const uchar*>(end));
        if (d.rune == 0x2028 || d.rune == 0x2029) {
            n += 6;
        } else if (d.rune == runeError && d.size == 1) {
            n += 3;
        } else {
            n += size_t(d.size);
        }
        p += d.size;
    }
}

char* writeQuoted(char* w, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* p = s.data();
    const char* const end = p + s.size();
    *w++ = '"';
    for (;;) {
#if JSON_USE_SSE2
        while (end - p >= 16) {
            const __m128i v = load16(p);
            const unsigned m = writeStopMask(v);
            if (m) {
                const int k = std::countr_zero(m);
                std::memcpy(w, p, size_t(k));
                p += k;
                w += k;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            p += 16;
            w += 16;
        }
#endif
        while (p < end && !writeStops[uchar(*p)])
            *w++ = *p++;
        if (p == end) break;
        const uchar c = uchar(*p);
        if (c < 0x80) {
            ++p;
            char e = 0;
            switch (c) {
                case '"':
                    e = '"';
                    break;
                case '\\':
                    e = '\\';
                    break;
                case '\b':
                    e = 'b';
                    break;
                case '\f':
                    e = 'f';
                    break;
                case '\n':
                    e = 'n';
                    break;
                case '\r':
                    e = 'r';
                    break;
                case '\t':
                    e = 't';
                    break;
                default:
                    break;
            }
            if (e) {
                w[0] = '\\';
                w[1] = e;
                w += 2;
            } else {
                std::memcpy(w, "\\u00", 4);
                w[4] = hex[c >> 4];
                w[5] = hex[c & 0xF];
                w += 6;
            }
            continue;
        }
        const decodedRune d = decodeMultiByteRune(reinterpret_cast<const uchar*>(p),
                                                  reinterpret_cast<const uchar*>(end));
        if (d.rune == 0x2028 || d.rune == 0x2029) {
            std::memcpy(w, d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
            w += 6;
        } else if (d.rune == runeError && d.size == 1) {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
        } else {
            std::memcpy(w, p, size_t(d.size));
            w += d.size;
        }
        p += d.size;
    }
    *w++ = '"';
    return w;
}

void appendString(std::string& out, std::string_view s) {
    const size_t old = out.size();
    out.resize(old + quotedSize(s));
    writeQuoted(out.data() + old, s);
}

size_t intSize(int64_t v) {
    uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    size_t n = v < 0 ? 2 : 1;
    while (u >= 10) {
        u /= 10;
        ++n;
    }
    return n;
}

char* writeInt(char* out, int64_t v) {
    return std::to_chars(out, out + 20, v).ptr;
}

void appendInt(std::string& out, int64_t v) {
    char buf[20];
    out.append(buf, size_t(writeInt(buf, v) - buf));
}

}  // namespace json

}  // namespace connector

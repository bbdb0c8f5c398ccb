// UTF-8 and white-space helpers shared by the JSON code, model discovery and the event-stream
// scanner. Decoding follows Go's unicode/utf8 rules, so text is judged the same way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace connector {

// The replacement character that stands in for every byte that is not valid UTF-8.
inline constexpr char32_t runeError = 0xFFFD;
inline constexpr char32_t maxRune = 0x10FFFF;

// One rune read from the front (or back) of a text: size is the number of bytes it took.
// An invalid byte decodes as {runeError, 1}; an empty text as {runeError, 0}.
struct decodedRune {
    char32_t rune;
    int size;
};

// Decodes the first rune of a text that starts with a byte >= 0x80 (p < end). Surrogates,
// overlong forms, values above U+10FFFF and truncated sequences are each one bad byte.
[[gnu::always_inline]] inline decodedRune decodeMultiByteRune(const unsigned char* p,
                                                              const unsigned char* end) {
    const unsigned c = p[0];
    const std::ptrdiff_t n = end - p;
    auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
    if (c < 0xC2) return {runeError, 1};  // continuation byte or overlong two-byte lead
    if (c < 0xE0) {
        if (n < 2 || !cont(p[1])) return {runeError, 1};
        return {char32_t(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    }
    if (c < 0xF0) {
        if (n < 3) return {runeError, 1};
        const unsigned b1 = p[1];
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
        if (b1 < lo || b1 > hi || !cont(p[2])) return {runeError, 1};
        return {char32_t(((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
    }
    if (c < 0xF5) {
        if (n < 4) return {runeError, 1};
        const unsigned b1 = p[1];
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
        if (b1 < lo || b1 > hi || !cont(p[2]) || !cont(p[3])) return {runeError, 1};
        return {char32_t(((c & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                         (p[3] & 0x3F)),
                4};
    }
    return {runeError, 1};
}

// Go's utf8.DecodeRune.
inline decodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {runeError, 0};
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    if (p[0] < 0x80) return {p[0], 1};
    return decodeMultiByteRune(p, p + s.size());
}

// Go's utf8.DecodeLastRune: the rune that ends the text.
decodedRune decodeLastRune(std::string_view s);

// Writes the UTF-8 form of r (1 to 4 bytes) to out and returns its length; surrogates and values
// above U+10FFFF are written as U+FFFD.
int encodeRune(char32_t r, char* out);
void appendRune(std::string& out, char32_t r);

bool isValidUtf8(std::string_view s);

// Appends s to out with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD (three bytes).
void appendValidUtf8(std::string& out, std::string_view s);

// Unicode White_Space, as Go's unicode.IsSpace.
bool isSpaceRune(char32_t r);

// Removes white space (isSpaceRune) from both ends. Bytes that are not valid UTF-8 are never
// white space.
std::string_view trimSpace(std::string_view s);

// Compares a decoded JSON member name with a field name written in ASCII: equal exactly or under
// Unicode simple case folding. Besides the ASCII letters, only U+017F (long s) and U+212A (Kelvin
// sign) fold onto ASCII letters (s and k), so those two are the only non-ASCII runes that can
// match.
bool equalFoldName(std::string_view decoded, std::string_view asciiName);

// ---- ASCII, for protocol texts (header names and tokens, schemes, host names) ----

inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when ASCII letters are compared without regard to case.
bool equalsAsciiFold(std::string_view a, std::string_view b);

// Removes spaces and tabs (HTTP's optional white space) from both ends.
std::string_view trimOws(std::string_view s);

}  // namespace connector

/*
 * Decodes, encodes, checks and trims UTF-8 held in plain byte strings, and compares names with
 * letter case folded. Bytes below 0x80 are mostly handled on the spot, and the rest go to the rune
 * decoder. A result of runeError with size 1 means a malformed byte; a properly encoded U+FFFD
 * also decodes to runeError but has size 3, so the checks look at both fields. Forward walks
 * advance by the decoded size, and trimming from the right relies on decodeLastRune to step
 * backwards.
 */
#include "base/text.hpp"

#include <cstring>

namespace connector {

decodedRune decodeLastRune(std::string_view s) {
    if (s.empty()) return {runeError, 0};
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const std::ptrdiff_t end = std::ptrdiff_t(s.size());
    std::ptrdiff_t start = end - 1;
    if (p[start] < 0x80) return {p[start], 1};
    // Look back at most three more bytes for the lead byte, so long runs of stray continuation
    // bytes cost linear time when a caller walks backwards.
    std::ptrdiff_t lim = end - 4;
    if (lim < 0) lim = 0;
    // Skips continuation bytes (10xxxxxx). For E2 82 AC, start moves from 2 past 82 to E2 at 0,
    // and decoding there gives size 3, which ends exactly at the end.
    for (--start; start >= lim; --start) {
        if ((p[start] & 0xC0) != 0x80) break;
    }
    // The loop leaves -1 here when every byte down to the first is a continuation byte.
    if (start < 0) start = 0;
    decodedRune d = decodeRune(s.substr(size_t(start)));
    // A rune that stops short of the end does not own the last byte. For 41 80, decoding at 0
    // yields 'A' with size 1, not 2, so the final 80 is reported alone as a bad byte.
    if (start + d.size != end) return {runeError, 1};
    return d;
}

// Returns the number of bytes written; `out` must have room for four. For example, 0x20AC takes
// the three-byte form and becomes E2 82 AC.
int encodeRune(char32_t r, char* out) {
    if (r < 0x80) {
        out[0] = char(r);
        return 1;
    }
    if (r < 0x800) {
        out[0] = char(0xC0 | (r >> 6));
        out[1] = char(0x80 | (r & 0x3F));
        return 2;
    }
    // Surrogates and values above maxRune have no valid encoding. Replacing them before the size
    // test below sends them through the three-byte form.
    if (r > maxRune || (r >= 0xD800 && r <= 0xDFFF)) r = runeError;
    if (r < 0x10000) {
        out[0] = char(0xE0 | (r >> 12));
        out[1] = char(0x80 | ((r >> 6) & 0x3F));
        out[2] = char(0x80 | (r & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (r >> 18));
    out[1] = char(0x80 | ((r >> 12) & 0x3F));
    out[2] = char(0x80 | ((r >> 6) & 0x3F));
    out[3] = char(0x80 | (r & 0x3F));
    return 4;
}

void appendRune(std::string& out, char32_t r) {
    char buf[4];
    out.append(buf, size_t(encodeRune(r, buf)));
}

bool isValidUtf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    auto end = p + s.size();
    while (p < end) {
        // Eight ASCII bytes at a time while they last.
        while (end - p >= 8) {
            uint64_t w;
            // memcpy because p may be unaligned for a 64-bit load. The mask tests the top bit of
            // all eight bytes at once, so byte order does not matter.
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        decodedRune d = decodeMultiByteRune(p, end);
        if (d.rune == runeError && d.size == 1) return false;
        p += d.size;
    }
    return true;
}

// Each malformed byte gets its own U+FFFD, so 61 FF FF 62 comes out as 'a', two replacement
// characters and 'b'. Valid input is appended unchanged.
void appendValidUtf8(std::string& out, std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    auto end = p + s.size();
    while (p < end) {
        // Copy the longest valid stretch in one go.
        auto run = p;
        while (run < end) {
            if (*run < 0x80) {
                ++run;
                continue;
            }
            decodedRune d = decodeMultiByteRune(run, end);
            if (d.rune == runeError && d.size == 1) break;
            run += d.size;
        }
        out.append(reinterpret_cast<const char*>(p), size_t(run - p));
        p = run;
        if (p < end) {
            out.append("\xEF\xBF\xBD", 3);
            ++p;
        }
    }
}

// Takes a code point, not a byte: 0x85 and 0xA0 are white space as runes, but as single bytes they
// may be the tail of another character.
bool isSpaceRune(char32_t r) {
    if (r <= 0xFF) {
        switch (r) {
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case ' ':
            case 0x85:
            case 0xA0:
                return true;
            default:
                return false;
        }
    }
    if (r >= 0x2000 && r <= 0x200A) return true;
    switch (r) {
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        const auto c = static_cast<unsigned char>(s[start]);
        if (c >= 0x80) {
            decodedRune d = decodeRune(s.substr(start));
            if (!isSpaceRune(d.rune)) break;  // U+FFFD (a bad byte) is not white space
            start += size_t(d.size);
            continue;
        }
        if (!isAsciiSpace(c)) break;
        ++start;
    }
    size_t stop = s.size();
    while (stop > start) {
        const auto c = static_cast<unsigned char>(s[stop - 1]);
        if (c >= 0x80) {
            // The view begins at `start`, so looking back for a lead byte cannot reach into the
            // part already trimmed.
            decodedRune d = decodeLastRune(s.substr(start, stop - start));
            if (!isSpaceRune(d.rune)) break;
            stop -= size_t(d.size);
            continue;
        }
        if (!isAsciiSpace(c)) break;
        --stop;
    }
    return s.substr(start, stop - start);
}

bool equalFoldName(std::string_view decoded, std::string_view asciiName) {
    auto lower = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? c | 0x20 : c;
    };
    // Every rune that can match takes one to three bytes for one ASCII byte of the name.
    if (decoded.size() < asciiName.size() || decoded.size() > 3 * asciiName.size()) return false;
    size_t i = 0;
    size_t j = 0;
    while (i < decoded.size() && j < asciiName.size()) {
        const auto c = static_cast<unsigned char>(decoded[i]);
        const auto want = lower(static_cast<unsigned char>(asciiName[j]));
        if (c < 0x80) {
            if (lower(c) != want) return false;
            ++i;
            ++j;
            continue;
        }
        decodedRune d = decodeRune(decoded.substr(i));
        // Two runes outside ASCII fold to ASCII letters: U+017F (long s) to 's' and U+212A (Kelvin
        // sign) to 'k'. "tasks" spelled with the Kelvin sign is seven bytes against five and still
        // matches.
        if (!((d.rune == 0x17F && want == 's') || (d.rune == 0x212A && want == 'k'))) return false;
        i += size_t(d.size);
        ++j;
    }
    // Both sides must be used up: "names" against "name" leaves the loop with one byte over and
    // does not match.
    return i == decoded.size() && j == asciiName.size();
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Strips only spaces and tabs, so line breaks stay. The result is a view into the same bytes as
// `s` and lives no longer than they do.
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace connector

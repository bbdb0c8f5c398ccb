// Strict JSON reader and the writer primitives.
//
// Input rules, the same for every JSON text the connector reads: strict syntax (lower-case
// literals, no comments, no trailing commas, no leading zeros, only space, tab, CR and LF as white
// space), at most 10000 nested arrays and objects, invalid UTF-8 and unpaired escaped surrogates
// in strings accepted and replaced by U+FFFD. The behaviour mirrors Go's encoding/json, which is
// what the proxy speaks.
//
// The reader is a cursor. Every read function skips leading white space, consumes one value and
// returns false on any syntax error or on a value of the wrong JSON type; after a false the
// cursor position is meaningless and the whole decode is expected to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace connector {

namespace json {

// Arrays and objects may nest this deep; one more level is an error.
inline constexpr int maxDepth = 10000;

struct reader {
    const char* pos = nullptr;
    const char* end = nullptr;
    int depth = 0;        // arrays and objects open around the cursor
    std::string scratch;  // decoded member names that held escapes
};

inline reader makeReader(std::string_view text) {
    reader r;
    r.pos = text.data();
    r.end = text.data() + text.size();
    return r;
}

inline bool isJsonSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline void skipSpace(reader& r) {
    while (r.pos < r.end && isJsonSpace(*r.pos))
        ++r.pos;
}

// The next byte after white space, or 0 at the end of the text.
inline char peek(reader& r) {
    skipSpace(r);
    return r.pos < r.end ? *r.pos : '\0';
}

// Consumes a null literal if one comes next; otherwise consumes nothing and returns false.
inline bool consumeNull(reader& r) {
    skipSpace(r);
    if (r.end - r.pos >= 4 && r.pos[0] == 'n' && r.pos[1] == 'u' && r.pos[2] == 'l' &&
        r.pos[3] == 'l') {
        r.pos += 4;
        return true;
    }
    return false;
}

// Reads a string into out (replacing its content), decoding escapes. Each byte that is not valid
// UTF-8 and each escaped surrogate that is not part of a valid pair becomes U+FFFD.
bool readString(reader& r, std::string& out);

// Reads a member name: a view of the input when the name holds no escape and no invalid UTF-8,
// else the decoded name in r.scratch. The view is valid until the next readName on r.
bool readName(reader& r, std::string_view& name);

// Reads a number written as a plain integer within the signed 64-bit range ("-0" is 0). A
// fraction, an exponent, a quoted number or any other value is an error.
bool readInt64(reader& r, int64_t& out);

// Reads an integer 0..255 written with digits only (Go's rule for a byte in an array).
bool readByte(reader& r, uint8_t& out);

// Skips one value of any type, checking its syntax and the nesting limit without recursion.
bool skipValue(reader& r);

// Reads an object, calling onMember(name, r) for each member with its decoded name (valid only
// until the member's value is read); onMember must consume exactly one value and return false
// to fail the read. Use skipValue for members of no interest.
template <class F>
bool readObject(reader& r, F&& onMember) {
    skipSpace(r);
    if (r.pos == r.end || *r.pos != '{') return false;
    if (r.depth >= maxDepth) return false;
    ++r.depth;
    ++r.pos;
    skipSpace(r);
    if (r.pos < r.end && *r.pos == '}') {
        ++r.pos;
        --r.depth;
        return true;
    }
    for (;;) {
        std::string_view name;
        if (!readName(r, name)) return false;
        skipSpace(r);
        if (r.pos == r.end || *r.pos != ':') return false;
        ++r.pos;
        if (!onMember(name, r)) return false;
        skipSpace(r);
        if (r.pos == r.end) return false;
        if (*r.pos == ',') {
            ++r.pos;
            continue;
        }
        if (*r.pos != '}') return false;
        ++r.pos;
        --r.depth;
        return true;
    }
}

// Reads an array, calling onElement(r) for each element; onElement must consume exactly one value.
template <class F>
bool readArray(reader& r, F&& onElement) {
    skipSpace(r);
    if (r.pos == r.end || *r.pos != '[') return false;
    if (r.depth >= maxDepth) return false;
    ++r.depth;
    ++r.pos;
    skipSpace(r);
    if (r.pos < r.end && *r.pos == ']') {
        ++r.pos;
        --r.depth;
        return true;
    }
    for (;;) {
        if (!onElement(r)) return false;
        skipSpace(r);
        if (r.pos == r.end) return false;
        if (*r.pos == ',') {
            ++r.pos;
            continue;
        }
        if (*r.pos != ']') return false;
        ++r.pos;
        --r.depth;
        return true;
    }
}

// Reads a whole text: exactly one value (read by readValue(r)), optionally surrounded by white
// space, and nothing else.
template <class F>
bool readWhole(std::string_view text, F&& readValue) {
    reader r = makeReader(text);
    if (!readValue(r)) return false;
    skipSpace(r);
    return r.pos == r.end;
}

// Reads the first value of a text (leading white space allowed) and ignores whatever follows it.
template <class F>
bool readFirst(std::string_view text, F&& readValue) {
    reader r = makeReader(text);
    return readValue(r);
}

// Writer primitives. Output form: strings escape '"', '\\', \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lower-case hex), '<' '>' '&' as \u003c \u003e \u0026 and U+2028, U+2029 as
// \u2028 \u2029; everything else, DEL and '/' included, is written raw, and each byte that is not
// valid UTF-8 is written as the raw character U+FFFD. Writing never fails.

// Length of the quoted form of s, quotation marks included.
size_t quotedSize(std::string_view s);
// Writes the quoted form of s (exactly quotedSize(s) bytes) at out and returns the end.
char* writeQuoted(char* out, std::string_view s);
void appendString(std::string& out, std::string_view s);

size_t intSize(int64_t v);
char* writeInt(char* out, int64_t v);
void appendInt(std::string& out, int64_t v);

}  // namespace json

}  // namespace connector

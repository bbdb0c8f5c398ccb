/*
 * Checks the UTF-8 and text helpers with tables of inputs and expected results, mostly at the
 * edges where an encoding length, a valid range or a class of characters begins or ends. Decoding,
 * replacement and trimming share one rule, which the tables pin down from several sides: a
 * malformed sequence is taken one byte at a time, and a bad byte is never white space. Where a
 * helper appends to a string, the test starts from a non-empty one to show that the earlier
 * content survives.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace connector;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Text, IsSpaceRune) {
    // Both tables lean on neighbours: 0x08 and 0x0E lie just outside \t to \r, 0x1FFF and 0x200B
    // just outside 0x2000 to 0x200A. 0x110000 is past the last code point and must simply give
    // false.
    const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',
                               0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // C++20 deletes the stream output of char32_t to a narrow stream, hence the cast to a number.
    for (char32_t r : spaces)
        EXPECT_TRUE(isSpaceRune(r)) << std::hex << uint32_t(r);
    const char32_t others[] = {0,      'a',    0x08,     0x0E,    0x1C,   0x1F,   0x7F,
                               0x84,   0x86,   0x9F,     0xA1,    0x180E, 0x1FFF, 0x200B,
                               0x200C, 0x2027, 0x202A,   0x205E,  0x2060, 0x2FFF, 0x3001,
                               0xFEFF, 0xFFFD, 0x10FFFF, 0x110000};
    for (char32_t r : others)
        EXPECT_FALSE(isSpaceRune(r)) << std::hex << uint32_t(r);
}

// Shared by the two decoding tests. size is how many bytes the rune takes up: 0 only for empty
// text, 1 for a bad byte, so a caller that steps by size always moves on through non-empty text.
struct runeCase {
    std::string text;
    char32_t rune;
    int size;
};

TEST(Text, DecodeRune) {
    // The valid rows take the first and last code points of the encoding lengths and both sides of
    // the surrogate gap. For example, E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC. A properly
    // encoded U+FFFD has size 3 and a bad byte size 1, so the size tells them apart. The row with
    // a NUL passes its length, since the literal would otherwise end there.
    const std::vector<runeCase> cases = {
        {"", runeError, 0},
        {"a", 'a', 1},
        {std::string("\0x", 2), 0, 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xC2\xA0x", 0xA0, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xEF\xBF\xBD", 0xFFFD, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        // Each of these is one bad byte.
        {"\x80", runeError, 1},
        {"\xBF", runeError, 1},
        {"\xC0\x80", runeError, 1},          // overlong
        {"\xC1\xBF", runeError, 1},          // overlong
        {"\xC2", runeError, 1},              // truncated
        {"\xC2x", runeError, 1},             // truncated
        {"\xE0\x80\x80", runeError, 1},      // overlong
        {"\xE0\x9F\xBF", runeError, 1},      // overlong
        {"\xED\xA0\x80", runeError, 1},      // surrogate D800
        {"\xED\xBF\xBF", runeError, 1},      // surrogate DFFF
        {"\xE2\x82", runeError, 1},          // truncated
        {"\xE2\x82x", runeError, 1},         // truncated
        {"\xF0\x8F\xBF\xBF", runeError, 1},  // overlong
        {"\xF4\x90\x80\x80", runeError, 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", runeError, 1},
        {"\xF0\x90\x80", runeError, 1},  // truncated
        {"\xFE", runeError, 1},
        {"\xFF", runeError, 1},
    };
    for (const runeCase& c : cases) {
        const decodedRune d = decodeRune(c.text);
        // PrintToString escapes unprintable bytes, so a failing row stays readable in the output.
        EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.text);
        EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.text);
    }
}

TEST(Text, DecodeLastRune) {
    // The rune must end exactly at the end of the text. In E2 82 AC 80 the last byte belongs to no
    // sequence, so it alone is bad, although a whole rune stands before it; in C2 C2 A0 the last
    // two bytes form U+00A0 and the stray first C2 doesn't matter.
    const std::vector<runeCase> cases = {
        {"", runeError, 0},
        {"ab", 'b', 1},
        {"a\xC2\xA0", 0xA0, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"x\xF0\x90\x80\x80", 0x10000, 4},
        {"\xA0", runeError, 1},
        {"a\xE2\x82", runeError, 1},
        {"\xE2\x82\xAC\x80", runeError, 1},  // a stray continuation after a whole rune
        {"\x80\x80\x80\x80\x80", runeError, 1},
        {"\xC2\xC2\xA0", 0xA0, 2},
        {"\xED\xA0\x80", runeError, 1},
    };
    for (const runeCase& c : cases) {
        const decodedRune d = decodeLastRune(c.text);
        EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.text);
        EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.text);
    }
}

TEST(Text, EncodeRune) {
    // The rows sit where the length changes: 0x7F takes one byte and 0x80 two, 0x7FF two and 0x800
    // three, 0xFFFF three and 0x10000 four. Surrogates and values above 0x10FFFF have no valid
    // encoding and come out as U+FFFD.
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0, std::string(1, '\0')},
        {'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, fffd},
        {0xDFFF, fffd},
        {0x110000, fffd},
    };
    for (const auto& [rune, want] : cases) {
        std::string out = "x";
        appendRune(out, rune);
        EXPECT_EQ(out, "x" + want) << std::hex << uint32_t(rune);
    }
}

TEST(Text, ValidUtf8AndReplacement) {
    struct replaceCase {
        std::string in;
        std::string out;  // after replacing every bad byte
    };
    // Each bad byte gets a replacement of its own, not each bad sequence: the truncated E2 82
    // becomes two, the surrogate ED A0 80 three. The rows with 12345678 put the bad byte right
    // after and right before eight good ones.
    const std::vector<replaceCase> cases = {
        {"", ""},
        {"plain ascii text that is longer than eight bytes",
         "plain ascii text that is longer than eight bytes"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82"
         "a",
         fffd + fffd + "a"},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xEF\xBF\xBD", fffd},
        {"12345678\x80", "12345678" + fffd},
        {"\x80"
         "12345678",
         fffd + "12345678"},
    };
    for (const replaceCase& c : cases) {
        std::string out = "<";
        appendValidUtf8(out, c.in);
        EXPECT_EQ(out, "<" + c.out) << testing::PrintToString(c.in);
        // Text is valid exactly when replacement leaves it unchanged. That also holds for an
        // encoded U+FFFD in the input, which is valid and passes through as it is.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(isValidUtf8(c.out));
    }
}

TEST(Text, TrimSpace) {
    // Trimming works on whole runes from both ends and leaves inner white space alone. In the row
    // with a space, E2 80 and a space, both spaces go, but the truncated sequence stops the
    // trimming and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "a"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {" \t \n ", ""},
        {"\xC2\x85"
         "a\xC2\xA0",
         "a"},
        {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"\xE1\x9A\x80 \xE2\x80\x8A id \xE2\x80\xAF\xE2\x81\x9F", "id"},
        {"\xE3\x80\x80 \xC2\xA0", ""},
        // Bad bytes are never white space, even the lone bytes of U+0085 and U+00A0.
        {"\xA0"
         "a\xA0",
         "\xA0"
         "a\xA0"},
        {"\x85", "\x85"},
        {" \xC2", "\xC2"},
        {"\xC2 ", "\xC2"},
        {" \xE2\x80 ", "\xE2\x80"},
        // Not white space.
        {"\xE2\x80\x8B"
         "x\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "x\xE2\x80\x8B"},                   // U+200B
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // U+FEFF
        {"\x1C"
         "a\x1F",
         "\x1C"
         "a\x1F"},
        {"a\xC2\xA0\xC2\xA0"
         "b",
         "a\xC2\xA0\xC2\xA0"
         "b"},
    };
    for (const auto& [in, want] : cases) {
        const std::string_view got = trimSpace(in);
        EXPECT_EQ(got, want) << testing::PrintToString(in);
        // For an all-space input only emptiness is checked, not where the empty view points.
        if (!got.empty()) {
            // The result is a view into the input.
            EXPECT_GE(got.data(), in.data());
            EXPECT_LE(got.data() + got.size(), in.data() + in.size());
        }
    }
}

TEST(Text, EqualFoldName) {
    struct foldCase {
        std::string decoded;
        std::string field;
        bool equal;
    };
    // U+017F and U+212A are the two characters outside ASCII that fold to ASCII letters, s and k,
    // so names of different byte lengths can be equal. The pairs @ and `, [ and { differ by 0x20
    // just as A and a do, but aren't letters, so ignoring that bit for every byte would match them
    // wrongly. The explicit length 5 keeps the trailing NUL, which must count as a difference.
    const std::vector<foldCase> cases = {
        {"type", "type", true},
        {"TYPE", "type", true},
        {"tYpE", "type", true},
        {"typ", "type", false},
        {"types", "type", false},
        {"", "", true},
        {"", "id", false},
        {"id", "", false},
        {"prompt_tokens", "prompt_tokens", true},
        {"PROMPT_TOKENS", "prompt_tokens", true},
        {"prompttokens", "prompt_tokens", false},
        {"prompt-tokens", "prompt_tokens", false},
        {"prompt tokens", "prompt_tokens", false},
        {"\xC5\xBFtatus", "status", true},  // U+017F long s
        {"STATU\xC5\xBF", "status", true},
        {"prompt_to\xE2\x84\xAA"
         "ens",
         "prompt_tokens", true},  // U+212A Kelvin sign
        {"\xE2\x84\xAA", "s", false},
        {"\xC5\xBF", "k", false},
        {"\xC3\xBF", "y", false},            // U+00FF folds to U+0178, not ASCII
        {"\xC4\xB0", "i", false},            // U+0130
        {"\xC4\xB1", "i", false},            // U+0131
        {"\xEF\xBD\x94ype", "type", false},  // fullwidth t
        {std::string("type\0", 5), "type", false},
        {"\xFF", "y", false},
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const foldCase& c : cases) {
        EXPECT_EQ(equalFoldName(c.decoded, c.field), c.equal)
            << testing::PrintToString(c.decoded) << " vs " << c.field;
    }
}

}  // namespace

/*
 * Checks the base64 encoder and decoder with fixed tables and with generated input. Generated
 * input has no known answer, so base64Slow supplies one: it shares no code with the functions
 * under test, and its result is compared with theirs character by character. The fixed encoding
 * table covers known texts, and a round trip feeds the encoder's output back through the decoder.
 * The parameterised suite runs the same inputs once for each instruction set and skips those that
 * are not available. The decoding table also fixes which malformed texts are refused, for both the
 * copying and the in-place decoder.
 */
#include "codecs/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

using namespace connector;

namespace {

// Straightforward bit-by-bit encoder to check the table-driven one against.
std::string base64Slow(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t bits = 0;
    uint32_t acc = 0;
    for (unsigned char c : in) {
        // At most 4 bits are left over from the previous byte, so no more than 12 bits of acc
        // matter at a time. Older bits may fall off the top of the 32-bit value unnoticed, because
        // the mask of 63 picks out six bits only.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += abc[(acc >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    // Leftover bits are moved to the top of a last six-bit group and filled with zeros. For "f"
    // (01100110) the loop emits 011001 = 25 = 'Z' and leaves 10, which becomes 100000 = 32 = 'g';
    // padding then makes "Zg==".
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

TEST(Base64, Encode) {
    // The bytes FF FE FD split into the groups 63, 63, 59 and 61, hence "//79", which reaches the
    // last letter of the alphabet. The single zero byte needs an explicit length, since a plain
    // literal would end at it and give an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"\xFF\xFE\xFD", "//79"},
        {std::string("\0", 1), "AA=="},
        {"The quick brown fox jumps over the lazy dog",
         "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
    };
    for (const auto& [in, want] : cases) {
        // Starting from a non-empty string shows that base64Encode appends and leaves what was
        // there before.
        std::string out = "p";
        base64Encode(out, in);
        EXPECT_EQ(out, "p" + want) << in;
    }
    // Every length around the block sizes, every byte value.
    uint32_t seed = 12345;
    for (size_t n = 0; n < 100; ++n) {
        std::string in;
        for (size_t i = 0; i < n; ++i) {
            // The unsigned multiplication wraps, which is well defined, so the same bytes come out
            // on every run and a failing length can be reproduced.
            seed = seed * 1103515245 + 12345;
            in += char(seed >> 16);
        }
        std::string out;
        base64Encode(out, in);
        EXPECT_EQ(out, base64Slow(in)) << n;
        EXPECT_EQ(out.size(), base64Size(n));
        std::string back;
        // A failed decode ends the test here, as comparing its output would mean nothing.
        ASSERT_TRUE(base64Decode(out, back));
        EXPECT_EQ(back, in);
    }
}

// Every loop of the encoder (scalar, SSSE3, AVX2) against base64Slow: every length up to 200
// and some long inputs, at every offset from 0 to 31 of the input and of the output, reading
// only the input (each one in an allocation of its own exact size, for AddressSanitizer) and
// writing exactly base64Size(n) characters.
class Base64Loops : public testing::TestWithParam<base64Isa> {};

TEST_P(Base64Loops, MatchReferenceEncoder) {
    const base64Isa isa = GetParam();
    if (!base64IsaAvailable(isa)) GTEST_SKIP() << "not built in or not on this CPU";
    std::mt19937 random(2024);
    std::vector<std::string> inputs;
    for (size_t n = 0; n <= 200; ++n)
        inputs.emplace_back(n, '\0');
    // None of these lengths is a multiple of three, so the long inputs end in padding too: two '='
    // for 1000 and 4099, one for 32768 and 32771.
    for (size_t n : {1000, 4099, 32768, 32771})
        inputs.emplace_back(n, '\0');
    for (std::string& in : inputs)
        for (char& c : in)
            c = char(random() & 0xFF);
    std::string everyByte;  // every byte value, ascending then descending
    for (int c = 0; c < 256; ++c)
        everyByte += char(c);
    for (int c = 255; c >= 0; --c)
        everyByte += char(c);
    inputs.push_back(everyByte);

    // '#' is not in the base64 alphabet, so a stray output character cannot pass for an untouched
    // guard byte.
    constexpr size_t guard = 32;
    for (const std::string& in : inputs) {
        const std::string want = base64Slow(in);
        ASSERT_EQ(want.size(), base64Size(in.size()));
        for (size_t offset = 0; offset < 32; ++offset) {
            SCOPED_TRACE(testing::Message() << "length " << in.size() << " offset " << offset);
            std::unique_ptr<char[]> src(new char[offset + in.size()]);
            std::memcpy(src.get() + offset, in.data(), in.size());
            // For 3 input bytes at offset 5 the buffer holds 5 + 4 + 32 = 41 characters; the first
            // 5 and the last 32 must still be '#' afterwards.
            std::string dst(offset + want.size() + guard, '#');
            char* const out = dst.data() + offset;
            char* const end = writeBase64With(isa, out, {src.get() + offset, in.size()});
            ASSERT_EQ(end - out, ptrdiff_t(want.size()));
            ASSERT_EQ(std::string_view(out, want.size()), want);
            ASSERT_EQ(dst.substr(0, offset), std::string(offset, '#'));
            ASSERT_EQ(dst.substr(offset + want.size()), std::string(guard, '#'));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Base64, Base64Loops,
                         testing::Values(base64Isa::scalar, base64Isa::ssse3, base64Isa::avx2),
                         [](const testing::TestParamInfo<base64Isa>& info) {
                             // These strings become part of the test names, so they must differ
                             // from one another and contain no punctuation.
                             switch (info.param) {
                                 case base64Isa::scalar:
                                     return "scalar";
                                 case base64Isa::ssse3:
                                     return "ssse3";
                                 case base64Isa::avx2:
                                     return "avx2";
                             }
                             return "unknown";
                         });

TEST(Base64, Decode) {
    struct decodeCase {
        std::string text;
        // nullopt means the text must be refused, which is different from an empty string: "\n" is
        // valid and decodes to no bytes.
        std::optional<std::string> bytes;
    };
    // In "YR==" the groups are 011000 and 010001: the first eight bits give 01100001 = 'a', and
    // the remaining 0001 is dropped.
    const std::vector<decodeCase> cases = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"//79", "\xFF\xFE\xFD"},
        // Line breaks are skipped anywhere, padding included.
        {"YWJj\r\nZA==", "abcd"},
        {"\r\nY\nQ\r=\n=\r\n", "a"},
        {"YQ=\n=", "a"},
        {"YWJj\n", "abc"},
        {"\n", ""},
        {"\r\n\r\n", ""},
        {"YQ==\n", "a"},
        // Non-zero bits after the last byte are accepted.
        {"YR==", "a"},
        {"YWK=", "ab"},
        // Padding is required and must be right.
        {"YQ", std::nullopt},
        {"YQ=", std::nullopt},
        {"YWI", std::nullopt},
        {"Y", std::nullopt},
        {"Y===", std::nullopt},
        {"====", std::nullopt},
        {"=", std::nullopt},
        {"YWJjZA=", std::nullopt},
        {"YQ==YQ==", std::nullopt},
        {"YQ===", std::nullopt},
        {"YQ==\nx", std::nullopt},
        {"YWI=YWJj", std::nullopt},
        // Only the standard alphabet.
        {"YWJ j", std::nullopt},
        {"YWJ-", std::nullopt},
        {"YWJ_", std::nullopt},
        {"YQ\xC3\xA9=", std::nullopt},
        {std::string("YW\0j", 4), std::nullopt},
        {"YWJj\t", std::nullopt},
    };
    for (const decodeCase& c : cases) {
        // The old content must be gone after a successful decode, so unlike the encoder this call
        // replaces the string.
        std::string out = "stale";
        const bool ok = base64Decode(c.text, out);
        // Success and content are folded into one optional, so the output is looked at only when
        // the decoder reports success.
        EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.bytes)
            << testing::PrintToString(c.text);
        // The in-place variant gets its own copy, and the string must also shrink to the decoded
        // length to compare equal.
        std::string buf = c.text;
        const bool okInPlace = base64DecodeInPlace(buf);
        EXPECT_EQ(okInPlace ? std::optional<std::string>(buf) : std::nullopt, c.bytes)
            << testing::PrintToString(c.text);
    }
}

}  // namespace

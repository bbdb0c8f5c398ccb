/*
 * Exercises the JSON reader and writer through tables that pair an input with the exact result
 * wanted, where an empty optional stands for an error. Reading goes through small helpers that
 * hand a callback to json::readWhole or json::readFirst, so a case covers both the value itself
 * and what may follow it. Long inputs are generated by sliding or mixing tricky sequences, which
 * exposes faults that depend on position. Writing is checked by comparing the appended text, by
 * comparing the size functions with the length of that text, and by reading written strings back
 * through the same helper as the reader cases.
 */
#include "codecs/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace connector;

namespace {

// The three UTF-8 bytes of U+FFFD. It is a std::string rather than a character array so that the
// tables can join it with + to itself and to literals.
const std::string fffd = "\xEF\xBF\xBD";

// Reads text as one whole string value; nullopt when that fails.
std::optional<std::string> wholeString(std::string_view text) {
    // Starts non-empty so that a reader which appends, or leaves the old text in place, fails the
    // comparison, even where the wanted result is the empty string.
    std::string out = "previous content";
    // readWhole allows white space around the value but nothing else, so ( "abc" ) succeeds while
    // "a" "b" is an error although its first string is well formed.
    if (!json::readWhole(text, [&](json::reader& r) { return json::readString(r, out); })) {
        return std::nullopt;
    }
    return out;
}

// The text is the complete JSON source including its quotation marks; decoded holds the bytes
// those marks enclose after escapes and replacements.
struct stringCase {
    std::string text;
    std::optional<std::string> decoded;  // nullopt: an error
};

TEST(Json, ReadStringCases) {
    // Some literals are split in two, as in "\xFF" followed by "b", because a C++ hex escape takes
    // every hex digit that follows it and would swallow the b. Keep the split when adding rows.
    const std::vector<stringCase> cases = {
        {R"("")", ""},
        {R"("abc")", "abc"},
        {R"( "abc" )", "abc"},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC\u20ac")", "A\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\x7F/\"", "\x7F/"},
        {"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        // Surrogate escapes: only a high one followed by a low one is a pair; every other
        // surrogate is U+FFFD and the escape after it stands on its own.
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d")", fffd},
        {R"("\ude00")", fffd},
        {R"("\ude00\ud83d")", fffd + fffd},
        {R"("\udc00\udc00")", fffd + fffd},
        {R"("\ud800\ud800\udbff\udfff")", fffd + fffd + "\xF4\x8F\xBF\xBF"},
        {R"("\ud83dx")", fffd + "x"},
        {R"("\ud83d\u0041")", fffd + "A"},
        {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {R"("\ud83d\n")", fffd + "\n"},
        {R"("\ud83d\\ude00")", fffd + "\\ude00"},
        // Raw bytes that are not valid UTF-8: one U+FFFD per bad byte.
        {"\"a\xFF"
         "b\"",
         "a" + fffd + "b"},
        {"\"\xE2\x82\"", fffd + fffd},
        {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
        {"\"\xC0\xAF\"", fffd + fffd},
        {"\"\xEF\xBF\xBD\"", fffd},
        {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
        // Errors.
        {R"("abc)", std::nullopt},
        {R"(")", std::nullopt},
        {"\"a\x01"
         "b\"",
         std::nullopt},
        {"\"\x1F\"", std::nullopt},
        {"\"a\tb\"", std::nullopt},
        {"\"a\nb\"", std::nullopt},
        {R"("\a")", std::nullopt},
        {R"("\'")", std::nullopt},
        {R"("\x41")", std::nullopt},
        {R"("\U0041")", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\u12g4")", std::nullopt},
        {R"("\u")", std::nullopt},
        {R"("\)", std::nullopt},
        {R"("\ud83d\u12")", std::nullopt},
        {R"('abc')", std::nullopt},
        {R"(abc)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(1)", std::nullopt},
        {R"("a" "b")", std::nullopt},
        {"", std::nullopt},
    };
    for (const stringCase& c : cases) {
        // Comparing optionals keeps an error apart from a decoded empty string. PrintToString
        // makes control bytes and invalid UTF-8 readable in the failure message.
        EXPECT_EQ(wholeString(c.text), c.decoded) << testing::PrintToString(c.text);
    }
}

// Long strings take the block-at-a-time paths: put each kind of escape and multi-byte sequence at
// every offset around the block edges and check the decoded text.
TEST(Json, ReadStringEscapesAtEveryOffset) {
    // raw is the sequence as it stands between the quotation marks, and decoded is what it must
    // become whatever surrounds it.
    struct tricky {
        std::string raw;
        std::string decoded;
    };
    const std::vector<tricky> trickies = {
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\n)", "\n"},
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\ud800)", fffd},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xFF", fffd},
        {"\xE2\x82", fffd + fffd},
    };
    for (const tricky& s : trickies) {
        // The opening mark takes offset 0, so the sequence begins at offsets 1 to 140 of the text
        // and crosses each multiple of 16 up to 128.
        for (size_t before = 0; before < 140; ++before) {
            // The lengths sit on both sides of 16 and 64. With 0 the closing mark comes directly
            // after the sequence, so a reader that looks ahead for more bytes meets the end of the
            // string there.
            for (size_t after : {0, 1, 15, 16, 17, 63, 64, 65, 130}) {
                const std::string text =
                    "\"" + std::string(before, 'a') + s.raw + std::string(after, 'b') + "\"";
                const std::string want =
                    std::string(before, 'a') + s.decoded + std::string(after, 'b');
                EXPECT_EQ(wholeString(text), want) << testing::PrintToString(text);
                // A control byte right after it is still an error.
                const std::string bad = "\"" + std::string(before, 'a') + s.raw + "\x02" +
                                        std::string(after, 'b') + "\"";
                EXPECT_EQ(wholeString(bad), std::nullopt) << testing::PrintToString(bad);
            }
        }
    }
}

// Long strings made of random pieces (runs of backslashes, escaped quotes, multi-byte and bad
// bytes) so that every piece lands on every block edge sooner or later.
TEST(Json, ReadStringRandomPieces) {
    // A fragment of string source with its decoded form. The test joins both sides separately, so
    // a piece must decode the same whatever its neighbours are.
    struct piece {
        std::string raw;
        std::string decoded;
    };
    const std::vector<piece> pieces = {
        {"a", "a"},
        {"0123456789abcdef", "0123456789abcdef"},
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\\\")", "\\\""},
        {R"(\\\\)", "\\\\"},
        {R"(\\\\\\\")", "\\\\\\\""},
        {R"(\/)", "/"},
        {R"(\n)", "\n"},
        {R"(\u0022)", "\""},
        {R"(\u005c)", "\\"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\udbff)", fffd},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", fffd},
        {"'", "'"},
    };
    // A fixed seed gives the same texts on every run, so a failing round can be repeated.
    uint32_t seed = 99;
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^32, which is defined behaviour and is what the
        // generator relies on.
        seed = seed * 1664525 + 1013904223;
        // The low bits of a generator with a power-of-two modulus repeat after short periods (the
        // lowest one merely alternates here), so the bottom eight are dropped before the callers
        // take a remainder.
        return seed >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        std::string text = "\"";
        std::string want;
        // Gives 0 to 119 pieces; with 0 the text is just the two quotation marks and must decode
        // to an empty string.
        const size_t count = next() % 120;
        for (size_t i = 0; i < count; ++i) {
            const piece& p = pieces[next() % pieces.size()];
            text += p.raw;
            want += p.decoded;
        }
        text += "\"";
        // ASSERT rather than EXPECT ends the test at the first bad round, since a single failure
        // already prints a long text.
        ASSERT_EQ(wholeString(text), want) << testing::PrintToString(text);
        // Inside an object, followed by more members, the string must end at the same place.
        std::string got;
        // The second member's value is an escaped quotation mark. If reading k stopped too early
        // or too late, the comma, the name z or that value would no longer parse.
        const std::string object = "{\"k\":" + text + ",\"z\":\"\\\"\"}";
        ASSERT_TRUE(json::readWhole(object, [&](json::reader& r) {
            return json::readObject(r, [&](std::string_view name, json::reader& r) {
                std::string v;
                // The callback has to consume the member's value itself; returning false makes the
                // enclosing read fail.
                if (!json::readString(r, v)) return false;
                // Only k is kept, because z is read through the same callback and would otherwise
                // overwrite the string under test.
                if (name == "k") got = v;
                return true;
            });
        })) << testing::PrintToString(object);
        ASSERT_EQ(got, want);
        // Cut short, or with the closing mark escaped, it is an error.
        ASSERT_EQ(wholeString(text.substr(0, text.size() - 1)), std::nullopt);
        // Here the final mark becomes content, so the string is unterminated. When the last piece
        // is a run of backslashes, the reader has to count them correctly to see that.
        ASSERT_EQ(wholeString(text.substr(0, text.size() - 1) + "\\\""), std::nullopt);
    }
}

TEST(Json, ReadStringFullOfBadBytesAndSurrogates) {
    // Every bad byte triples in size, so the decoded text outgrows its source many times over.
    std::string text = "\"";
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        switch (i % 5) {
            case 0:
                text += "\xFF";
                want += fffd;
                break;
            case 1:
                // As an escape, a lone surrogate counts as one unit and gives a single U+FFFD,
                // unlike the same code point written as raw bytes in the next case.
                text += R"(\udc00)";
                want += fffd;
                break;
            case 2:
                text += "\xED\xB0\x80";  // an encoded surrogate: three bad bytes
                want += fffd + fffd + fffd;
                break;
            case 3:
                // This is the smallest pair, U+10000, and needs four UTF-8 bytes.
                text += R"(\ud800\udc00)";
                want += "\xF0\x90\x80\x80";
                break;
            default:
                // 0x80 is a continuation byte with no lead byte before it, so it is bad on its
                // own.
                text += "\x80";
                want += fffd;
                break;
        }
    }
    text += "\"";
    EXPECT_EQ(wholeString(text), want);
    EXPECT_EQ(wholeString(text.substr(0, text.size() - 1)), std::nullopt);
}

// Calls readString on a reader directly, without readWhole. The target holds 1000 characters and
// must shrink to two, so nothing of the old content may remain behind the new text.
TEST(Json, ReadStringReplacesLongerContent) {
    std::string out(1000, 'x');
    json::reader r = json::makeReader(R"("\u0041b")");
    ASSERT_TRUE(json::readString(r, out));
    EXPECT_EQ(out, "Ab");
}

// Shared by the int64 and byte tables. The value is wide enough for both, and an empty optional
// means that the read must fail.
struct intCase {
    std::string text;
    std::optional<int64_t> value;
};

// The limits are asymmetric: 9223372036854775808 is an error while its negative is INT64_MIN and
// valid. 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic. A
// fraction or exponent is refused even where the value is whole, as in 1.0 or 1e2.
TEST(Json, ReadInt64Cases) {
    const std::vector<intCase> cases = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-7", -7},
        {" 42 ", 42},
        {"1234567890", 1234567890},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775807", -INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"12345678901234567890123", std::nullopt},
        {"1.0", std::nullopt},
        {"1.5", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"0e0", std::nullopt},
        {"-0.0", std::nullopt},
        {"\"5\"", std::nullopt},
        {"+1", std::nullopt},
        {"-", std::nullopt},
        {"- 1", std::nullopt},
        {"01", std::nullopt},
        {"-01", std::nullopt},
        {"00", std::nullopt},
        {".5", std::nullopt},
        {"1.", std::nullopt},
        {"0x10", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const intCase& c : cases) {
        // No row of the table expects 99, so a reader that reports success without storing a value
        // is noticed.
        int64_t v = 99;
        const bool ok =
            json::readWhole(c.text, [&](json::reader& r) { return json::readInt64(r, v); });
        // v is looked at only after success; the test makes no demand on what it holds after a
        // failed read.
        EXPECT_EQ(ok ? std::optional<int64_t>(v) : std::nullopt, c.value) << c.text;
    }
}

// The range is 0 to 255, and cutting a larger number to eight bits must not let it through: 256
// would become 0 and 1000 would become 232. Here -0 is an error, although readInt64 accepts it as
// 0.
TEST(Json, ReadByteCases) {
    const std::vector<intCase> cases = {
        {"0", 0},
        {"1", 1},
        {"255", 255},
        {"256", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {"1e0", std::nullopt},
        {"\"1\"", std::nullopt},
        {"01", std::nullopt},
        {"1000", std::nullopt},
        {"null", std::nullopt},
    };
    for (const intCase& c : cases) {
        uint8_t v = 99;
        const bool ok =
            json::readWhole(c.text, [&](json::reader& r) { return json::readByte(r, v); });
        EXPECT_EQ(ok ? std::optional<int64_t>(v) : std::nullopt, c.value) << c.text;
    }
}

// Succeeds if the text is one valid value with nothing but white space around it; the value is
// checked while it is skipped and then discarded.
bool skipsWhole(std::string_view text) {
    return json::readWhole(text, json::skipValue);
}
// Succeeds if the text starts with a valid value, after optional white space, whatever comes
// behind it.
bool skipsFirst(std::string_view text) {
    return json::readFirst(text, json::skipValue);
}

TEST(Json, StrictSyntax) {
    // Skipping checks grammar, not meaning: a number far outside int64, a repeated member name, a
    // bad byte or a lone surrogate in a string are all accepted.
    const std::vector<std::string> valid = {
        "0",
        "-0",
        "-0.5e+10",
        "1E-2",
        "1e5",
        "10.25",
        "-9223372036854775809123.5",
        R"("x")",
        "\"\xFF\"",
        R"("\ud800")",
        "true",
        "false",
        "null",
        "[]",
        "{}",
        "[[]]",
        R"([1,[2,{"a":[]}],"x",true,null])",
        R"({"a":{"b":null},"c":[true,false],"":0})",
        " \t\r\n[ 1 , 2 ] \n",
        R"({ "a" : 1 , "b" : [ ] })",
        R"({"a":1,"a":2})",
    };
    for (const std::string& t : valid)
        EXPECT_TRUE(skipsWhole(t)) << t;

    // Only space, tab, CR and LF count as white space, so a form feed, a vertical tab, a no-break
    // space (C2 A0) and a byte order mark (EF BB BF) before a value are errors. Literals are
    // case-sensitive, and comments and trailing commas are refused.
    const std::vector<std::string> invalid = {
        "",
        " ",
        "[1,]",
        R"({"a":1,})",
        "[,1]",
        "{,}",
        "[1 2]",
        "[1,,2]",
        R"({"a" 1})",
        R"({"a":})",
        R"({"a"})",
        "{a:1}",
        "{'a':1}",
        "{1:2}",
        R"({"a":1 "b":2})",
        "TRUE",
        "True",
        "tru",
        "nul",
        "NULL",
        "nulll",
        "01",
        "-01",
        "+1",
        ".5",
        "1.",
        "1.e5",
        "-",
        "--1",
        "1e",
        "1e+",
        "0x10",
        "NaN",
        "Infinity",
        "-Infinity",
        "/*c*/1",
        "1//c",
        "// c\n1",
        "#1",
        "[1]]",
        "[[1]",
        "[}",
        "{]",
        R"({"a":1}})",
        "\"\x01\"",
        R"("\q")",
        R"("\u12")",
        "\f1",
        "\v1",
        "\xC2\xA0"
        "1",
        "\xEF\xBB\xBF{}",
        "[1,2",
        R"({"a":1)",
        "1 2",
        R"("a" "b")",
        "[\"a\" \"b\"]",
    };
    for (const std::string& t : invalid)
        EXPECT_FALSE(skipsWhole(t)) << testing::PrintToString(t);
}

TEST(Json, FirstValueVersusWholeText) {
    // Expected results of the two helpers for the same text; a text that passes as a whole must
    // also pass as a first value.
    struct readCase {
        std::string text;
        bool first;
        bool whole;
    };
    // The first value ends where its own grammar ends and needs no separator after it, so nullx
    // and 123abc pass as null and 123. Text that is cut off inside the first value fails both
    // ways.
    const std::vector<readCase> cases = {
        {"{}", true, true},
        {" \r\n\t{} \n", true, true},
        {"{} x", true, false},
        {"{}}", true, false},
        {"{}{}", true, false},
        {"{} garbage \x01\xFF", true, false},
        {"null garbage", true, false},
        {"nullx", true, false},
        {"[1]]", true, false},
        {"123abc", true, false},
        {"{", false, false},
        {"{\"a\":", false, false},
        {"", false, false},
        {"  ", false, false},
        {"x{}", false, false},
        {"\f{}", false, false},
    };
    for (const readCase& c : cases) {
        EXPECT_EQ(skipsFirst(c.text), c.first) << testing::PrintToString(c.text);
        EXPECT_EQ(skipsWhole(c.text), c.whole) << testing::PrintToString(c.text);
    }
}

// Builds depth containers inside each other around one scalar: depth 2 gives [[0]] for brackets
// and {"k":{"k":null}} for braces. The scalar adds no level of its own.
std::string nested(int depth, char open, char close) {
    std::string t;
    for (int i = 0; i < depth; ++i) {
        t += open;
        if (open == '{') t += R"("k":)";
    }
    t += open == '{' ? "null" : "0";
    for (int i = 0; i < depth; ++i)
        t += close;
    return t;
}

// Exactly json::maxDepth open containers are allowed and one more is an error, for arrays and
// objects alike.
TEST(Json, NestingLimit) {
    for (char open : {'[', '{'}) {
        const char close = open == '[' ? ']' : '}';
        EXPECT_TRUE(skipsWhole(nested(1, open, close)));
        EXPECT_TRUE(skipsWhole(nested(json::maxDepth, open, close)));
        EXPECT_FALSE(skipsWhole(nested(json::maxDepth + 1, open, close)));
        EXPECT_FALSE(skipsWhole(nested(3 * json::maxDepth, open, close)));
    }
    // The typed readers count toward the same limit as the skipper.
    for (int inner : {json::maxDepth - 1, json::maxDepth}) {
        // The outer brackets are opened by readArray and the rest by skipValue. With maxDepth - 1
        // levels inside, the total is exactly maxDepth and passes; with maxDepth inside it is one
        // too many.
        const std::string text = "[" + nested(inner, '[', ']') + "]";
        const bool ok = json::readWhole(text, [](json::reader& r) {
            return json::readArray(r, [](json::reader& r) { return json::skipValue(r); });
        });
        EXPECT_EQ(ok, inner == json::maxDepth - 1) << inner;
    }
    json::reader r = json::makeReader("[]");
    // Setting depth by hand acts as if that many containers were already open. One more still fits
    // at maxDepth - 1, while at maxDepth even an empty object is refused, so opening a container
    // is what counts and not its content.
    r.depth = json::maxDepth - 1;
    EXPECT_TRUE(json::readArray(r, json::skipValue));
    r = json::makeReader("{}");
    r.depth = json::maxDepth;
    EXPECT_FALSE(
        json::readObject(r, [](std::string_view, json::reader& r) { return json::skipValue(r); }));
}

TEST(Json, ReadObjectGivesDecodedNames) {
    std::vector<std::string> names;
    std::vector<int64_t> values;
    const std::string text =
        "{\"a\":1, \"b\\n\" : 2 ,\"\\u0074ype\":3,\"\xFF\":4,\"long name with an \\\" inside\":5,"
        "\"\":6}";
    const bool ok = json::readWhole(text, [&](json::reader& r) {
        return json::readObject(r, [&](std::string_view name, json::reader& r) {
            // The name is only a view, so a copy is stored for the comparison after the read.
            names.emplace_back(name);
            int64_t v;
            if (!json::readInt64(r, v)) return false;
            values.push_back(v);
            return true;
        });
    });
    ASSERT_TRUE(ok);
    const std::vector<std::string> wantNames = {
        "a", "b\n", "type", fffd, "long name with an \" inside", ""};
    EXPECT_EQ(names, wantNames);
    EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));

    // Each text breaks the object itself: a missing end, colon or member, a bad escape in a name,
    // the wrong container, or a name that is not a string.
    const std::vector<std::string> bad = {"{\"a\":1",     "{\"a\" 1}", "{\"a\":1,}",
                                          "{\"a\\q\":1}", "[]",        "{1:1}"};
    for (const std::string& t : bad) {
        EXPECT_FALSE(json::readWhole(t, [](json::reader& r) {
            return json::readObject(
                r, [](std::string_view, json::reader& r) { return json::skipValue(r); });
        })) << t;
    }
}

TEST(Json, ReadArrayElements) {
    std::vector<int64_t> got;
    // Clears the vector first because it is shared by all calls; otherwise elements of an earlier
    // read would show up in the next comparison.
    auto read = [&](std::string_view text) {
        got.clear();
        return json::readWhole(text, [&](json::reader& r) {
            return json::readArray(r, [&](json::reader& r) {
                int64_t v;
                if (!json::readInt64(r, v)) return false;
                got.push_back(v);
                return true;
            });
        });
    };
    EXPECT_TRUE(read("[]"));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(read(" [ 1 ,2, -3 ] "));
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, -3}));
    // Nearly all of these break the array's own syntax; [1.5] is well formed and fails only
    // because the callback's readInt64 refuses the element.
    for (const char* t : {"[1,]", "[,]", "[1 2]", "[1", "{}", "[1.5]"})
        EXPECT_FALSE(read(t)) << t;
}

// in is the raw text to write, and out is the escaped form expected between the marks.
struct writeCase {
    std::string in;
    std::string out;  // without the quotation marks
};

// Besides what JSON demands, the writer escapes <, > and & as well as U+2028 and U+2029; their
// neighbours U+2027 and U+202A stay raw. Bad bytes are written as the raw bytes of U+FFFD and not
// as an escape.
TEST(Json, AppendStringCases) {
    // The row of control bytes passes its length explicitly, since a string built from a bare
    // literal would stop at the leading zero byte.
    const std::vector<writeCase> cases = {
        {"", ""},
        {"abc", "abc"},
        {"\"\\", R"(\"\\)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\x00\x01\x0b\x1b\x1f", 5), R"(\u0000\u0001\u000b\u001b\u001f)"},
        {"\x7F/", "\x7F/"},
        {"<a href='x'>&amp;</a>", R"(\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x80", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xEF\xBF\xBD", fffd},
        {"\xC0\x80", fffd + fffd},
    };
    for (const writeCase& c : cases) {
        // The leading x must survive, which shows that appendString adds to its target instead of
        // replacing it.
        std::string out = "x";
        json::appendString(out, c.in);
        EXPECT_EQ(out, "x\"" + c.out + "\"") << testing::PrintToString(c.in);
        EXPECT_EQ(json::quotedSize(c.in), c.out.size() + 2) << testing::PrintToString(c.in);
    }
}

TEST(Json, AppendStringEscapesAtEveryOffset) {
    const std::vector<writeCase> trickies = {
        {"\"", R"(\")"},          {"\n", R"(\n)"},    {"\x01", R"(\u0001)"},
        {"<", R"(\u003c)"},       {"&", R"(\u0026)"}, {"\xE2\x80\xA8", R"(\u2028)"},
        {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", fffd},     {"\xF0\x9F\x98", fffd + fffd + fffd},
    };
    for (const writeCase& s : trickies) {
        // Slides the sequence through offsets 0 to 39 of the input, so that it falls before, on
        // and after each multiple of 16 up to 32.
        for (size_t before = 0; before < 40; ++before) {
            for (size_t after : {0, 1, 15, 16, 17, 40}) {
                const std::string in = std::string(before, 'a') + s.in + std::string(after, 'b');
                const std::string want =
                    "\"" + std::string(before, 'a') + s.out + std::string(after, 'b') + "\"";
                std::string out;
                json::appendString(out, in);
                EXPECT_EQ(out, want) << testing::PrintToString(in);
                EXPECT_EQ(json::quotedSize(in), want.size());
            }
        }
    }
}

TEST(Json, WrittenStringsReadBack) {
    // Holds all 256 byte values in ascending order. Continuation bytes (80 to BF) therefore come
    // before every lead byte, and no lead byte is followed by a continuation, so no multi-byte
    // sequence forms by chance.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    const std::vector<std::string> texts = {"plain", "\xE2\x80\xA8<&>\"\\/",
                                            "h\xC3\xA9llo \xF0\x9F\x98\x80", all};
    for (const std::string& t : texts) {
        std::string quoted;
        json::appendString(quoted, t);
        std::string sane;
        // Bytes >= 0x80 in "all" are not valid UTF-8 on their own: each comes back as U+FFFD.
        for (size_t i = 0; i < t.size();) {
            const auto c = static_cast<unsigned char>(t[i]);
            // The address comparison recognises the all-bytes text, so that text has to stay last
            // in the list and the loop has to bind by reference.
            if (&t == &texts.back() && c >= 0x80) {
                sane += fffd;
                ++i;
            } else {
                sane += t[i++];
            }
        }
        EXPECT_EQ(wholeString(quoted), sane);
    }
}

// INT64_MIN is included because its magnitude does not fit in int64_t, so simply negating it would
// overflow.
TEST(Json, AppendInt) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {99, "99"},
        {100, "100"},
        {-1000, "-1000"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& [v, want] : cases) {
        std::string out = ":";
        json::appendInt(out, v);
        EXPECT_EQ(out, ":" + want);
        // The size includes the minus sign: -1000 counts as 5.
        EXPECT_EQ(json::intSize(v), want.size()) << v;
    }
}

}  // namespace

/*
 * Runs tables of inputs through the JSON wire codec and compares whole results: messages written
 * out, messages read back, and the narrower decoders that take a model name, a usage record or a
 * list of model ids from a body. Encoding cases go through encoded(), the message decoding tables
 * through decoded(), which hands the decoder a message full of old values so that a member it
 * fails to reset shows as a mismatch. In the decode tables nullopt stands for refused input, which
 * keeps it apart from input that is accepted and yields an empty result. The deep nesting cases
 * run on a thread with a small stack. The tests share constants and helpers but no changing state,
 * so their order does not matter.
 */
#include "codecs/wire.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace connector;

// The tables below build records with designated initializers and rely on the defaults of the
// members they leave out; GCC 12 warns about exactly that under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// U+FFFD in UTF-8. It takes three bytes, so text in which it replaces a single bad byte grows by
// two.
const std::string fffd = "\xEF\xBF\xBD";
// An id of 64 characters, 63 times 'r' and a final '1'; none of them needs escaping, so it can be
// pasted into expected text as it is.
const std::string id64 = std::string(63, 'r') + "1";

// Encodes into a new, empty string, so the result cannot depend on earlier output.
// EncodeReusesTheBuffer relies on this when it takes the result as its reference.
std::string encoded(const message& m) {
    std::string out;
    encodeMessage(m, out);
    return out;
}

// One message and the JSON line it must become. The text leaves out the final newline, which the
// test adds.
struct encodeCase {
    const char* name;
    message m;
    std::string text;
};

TEST(Wire, EncodeCases) {
    const std::vector<encodeCase> cases = {
        {"hello for one request and two models",
         message{.type = "hello", .version = 1, .models = {"m1", "m2"}, .capacity = 1},
         R"({"type":"hello","version":1,"models":["m1","m2"],"capacity":1})"},
        {"done without usage", message{.type = "done", .id = id64, .status = 200},
         R"({"type":"done","id":")" + id64 + R"(","status":200})"},
        {"done with a prompt count only",
         message{.type = "done", .id = "x", .status = 200, .use = usage{.prompt = 5}},
         R"({"type":"done","id":"x","status":200,"usage":{"prompt_tokens":5,"completion_tokens":null}})"},
        {"done with a usage record holding no counts",
         message{.type = "done", .id = "x", .status = 200, .use = usage{}},
         R"({"type":"done","id":"x","status":200,"usage":{"prompt_tokens":null,"completion_tokens":null}})"},
        {"done with both counts",
         message{.type = "done", .id = "x", .status = 200, .use = usage{0, 17}},
         R"({"type":"done","id":"x","status":200,"usage":{"prompt_tokens":0,"completion_tokens":17}})"},
        {"chunk of a, b and c", message{.type = "chunk", .id = "x", .data = "abc"},
         R"({"type":"chunk","id":"x","data":"YWJj"})"},
        {"chunk of one zero byte",
         message{.type = "chunk", .id = "x", .data = std::string(1, '\0')},
         R"({"type":"chunk","id":"x","data":"AA=="})"},
        {"error without id", message{.type = "error"}, R"({"type":"error"})"},
        {"error with upstream status", message{.type = "error", .id = "x", .status = 502},
         R"({"type":"error","id":"x","status":502})"},
        {"empty type is still written", message{}, R"({"type":""})"},
        {"id written plainly, markup escaped", message{.type = "request", .id = "A<b>&"},
         R"({"type":"request","id":"A\u003cb\u003e\u0026"})"},
        {"body escapes",
         message{.type = "request", .body = "{\"a\":\"\\\n\t\x01\x7F/\xE2\x80\xA8\"}"},
         "{\"type\":\"request\",\"body\":\"{\\\"a\\\":\\\"\\\\\\n\\t\\u0001\x7F/\\u2028\\\"}\"}"},
        {"invalid UTF-8 written as the raw replacement character",
         message{.type = "request", .id = "a\xFF", .body = "\xC3"},
         "{\"type\":\"request\",\"id\":\"a" + fffd + "\",\"body\":\"" + fffd + "\"}"},
        {"an empty model still makes the list non-empty", message{.type = "hello", .models = {""}},
         R"({"type":"hello","models":[""]})"},
        {"negative numbers are not zero",
         message{.type = "t", .version = -1, .capacity = INT64_MIN, .status = INT64_MAX},
         R"({"type":"t","version":-1,"capacity":-9223372036854775808,"status":9223372036854775807})"},
        {"every member",
         message{.type = "x",
                 .version = 2,
                 .id = "i",
                 .models = {"a", "b", "c"},
                 .capacity = 32,
                 .body = "b",
                 .data = "ab",
                 .status = 200,
                 .use = usage{1, 2}},
         R"({"type":"x","version":2,"id":"i","models":["a","b","c"],"capacity":32,"body":"b","data":"YWI=","status":200,"usage":{"prompt_tokens":1,"completion_tokens":2}})"},
    };
    for (const encodeCase& c : cases) {
        const std::string got = encoded(c.m);
        // The newline belongs to the encoder's output, so a caller that adds its own would send a
        // blank line.
        EXPECT_EQ(got, c.text + "\n") << c.name;
        // The predicted size has to match to the byte, with escapes, base64 padding and the
        // newline counted. For message{} the text {"type":""} has 11 characters, so the size is
        // 12.
        EXPECT_EQ(encodedMessageSize(c.m), got.size()) << c.name;
    }
}

// Alternates a long and a short message in one string: each encode must replace the old content,
// and once the string has grown for the long message it must not be allocated again.
TEST(Wire, EncodeReusesTheBuffer) {
    // 32768 data bytes become 43692 base64 characters (10923 groups of four), far longer than the
    // whole "done" line below.
    message big{.type = "chunk", .id = id64, .data = std::string(32768, '\x5A')};
    message small{.type = "done", .id = id64, .status = 200};
    std::string out;
    encodeMessage(big, out);
    const std::string bigText = out;
    // Taken after the long message has been written, when the string already has room for
    // everything the loop writes. Taken earlier, the address and capacity could change with the
    // first growth.
    const char* storage = out.data();
    const size_t capacity = out.capacity();
    for (int i = 0; i < 3; ++i) {
        encodeMessage(small, out);
        EXPECT_EQ(out, encoded(small));
        // Going back to the long message after the short one shows that shrinking the content did
        // not give the storage away.
        encodeMessage(big, out);
        EXPECT_EQ(out, bigText);
    }
    // The same address and the same capacity after six more encodes mean that the storage was kept
    // throughout.
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(out.capacity(), capacity);
    // Output from an earlier, longer message leaves nothing behind.
    std::string reused(100000, '#');
    encodeMessage(small, reused);
    EXPECT_EQ(reused, encoded(small));
}

// Decodes into a message in which all nine members already hold a value. A case expecting
// message{} therefore passes only if the decoder clears what the text does not mention. The result
// is nullopt when the decoder reports failure.
std::optional<message> decoded(std::string_view text) {
    message m{.type = "stale",
              .version = 9,
              .id = "stale",
              .models = {"stale"},
              .capacity = 9,
              .body = "stale",
              .data = "stale",
              .status = 9,
              .use = usage{9, 9}};
    // On failure the half-filled message is dropped, so these tests promise nothing about what a
    // failed decode leaves in its output.
    if (!decodeMessage(text, m)) return std::nullopt;
    return m;
}

// An input text with the complete message it must give; members not named in the expected message
// must come out at their defaults.
struct decodeCase {
    std::string text;
    std::optional<message> want;  // nullopt: the decode fails
};

// Compares member by member, so that a failure names the member that differs. Texts that may hold
// control or invalid bytes are printed through PrintToString, which escapes them.
void checkDecodes(const std::vector<decodeCase>& cases) {
    for (const decodeCase& c : cases) {
        const std::optional<message> got = decoded(c.text);
        // EXPECT rather than ASSERT, so one wrong case does not hide the rest of the table.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << testing::PrintToString(c.text);
        // Both sides must hold a message before they are dereferenced; a mismatch between them has
        // been reported just above.
        if (got && c.want) {
            EXPECT_EQ(got->type, c.want->type) << testing::PrintToString(c.text);
            EXPECT_EQ(got->version, c.want->version) << c.text;
            EXPECT_EQ(got->id, c.want->id) << testing::PrintToString(c.text);
            EXPECT_EQ(got->models, c.want->models) << c.text;
            EXPECT_EQ(got->capacity, c.want->capacity) << c.text;
            EXPECT_EQ(got->body, c.want->body) << testing::PrintToString(c.text);
            EXPECT_EQ(got->data, c.want->data) << c.text;
            EXPECT_EQ(got->status, c.want->status) << c.text;
            // Compares optional records, so an absent usage differs from a present one without
            // counts.
            EXPECT_EQ(got->use, c.want->use) << c.text;
        }
    }
}

// A top-level null counts as an empty record, and a null member leaves its default. Other
// top-level values are refused, as is input with no value in it. Space, tab, CR and LF may come
// before the value, but a form feed or a byte order mark may not. "null garbage" passes because
// reading stops after the first value, while "nul" is no value at all.
TEST(Wire, DecodeRecordsAndNull) {
    checkDecodes({
        {R"({"type":"request","id":"i","body":"{}"})",
         message{.type = "request", .id = "i", .body = "{}"}},
        {R"({"type":"hello","version":1,"models":["m1","m2"],"capacity":1})",
         message{.type = "hello", .version = 1, .models = {"m1", "m2"}, .capacity = 1}},
        {R"({"type":"done","status":200,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         message{.type = "done", .status = 200, .use = usage{1, 2}}},
        {"{}", message{}},
        {"null", message{}},
        {" \t\r\nnull", message{}},
        {"null garbage", message{}},
        {R"({"type":null,"version":null,"id":null,"capacity":null,"body":null,"status":null})",
         message{}},
        {"nul", std::nullopt},
        {"Null", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"[]", std::nullopt},
        {"[{\"type\":\"request\"}]", std::nullopt},
        {R"("request")", std::nullopt},
        {"1", std::nullopt},
        {"true", std::nullopt},
        {"\f{}", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
    });
}

// Member names match without regard to case, and U+017F counts as an s. When a name is repeated in
// any spelling, the later value wins, but a later null changes nothing for a string: "a" followed
// by null stays "a". Near misses such as "ids" or "typ" are unknown members, not errors.
TEST(Wire, DecodeNamesAndRepeats) {
    checkDecodes({
        // The proxy may escape anything; names are compared after decoding.
        {R"({"type":"request","id":"\u0041b"})", message{.type = "request", .id = "Ab"}},
        {R"({"\u0074ype":"cancel"})", message{.type = "cancel"}},
        {R"({"TYPE":"request"})", message{.type = "request"}},
        {R"({"Type":"request"})", message{.type = "request"}},
        {R"({"type":"cancel","TYPE":"request"})", message{.type = "request"}},
        {R"({"TYPE":"request","type":"cancel"})", message{.type = "cancel"}},
        {R"({"type":"a","type":null})", message{.type = "a"}},
        {R"({"id":"a","id":"b","version":1,"version":2})", message{.version = 2, .id = "b"}},
        {"{\"\xC5\xBFtatus\":5}", message{.status = 5}},  // U+017F long s
        {R"({"ids":"x","typ":"y","Ide":"z"})", message{}},
        // Kinds are compared later, byte for byte; the decoder keeps whatever was sent.
        {R"({"type":"REQUEST"})", message{.type = "REQUEST"}},
        // Unknown members are skipped whatever their value, but their syntax still counts.
        {R"({"x":{"y":[1,2.5e3,{"z":null}],"w":"\u00e9"},"type":"cancel","v":[true,false]})",
         message{.type = "cancel"}},
        {R"({"x":[1,],"type":"cancel"})", std::nullopt},
        {R"({"x":01})", std::nullopt},
        {R"({"x":True})", std::nullopt},
        {R"({"x":tru})", std::nullopt},
        {R"({"x":"\q"})", std::nullopt},
    });
}

// A value of the wrong type fails the whole decode instead of being skipped or converted. Integers
// must fit in 64 signed bits and be written without fraction or exponent, so 1.0 and 1e0 are
// refused although their value is whole. Each end of the range is tried together with the number
// one beyond it; -0 is accepted and gives 0.
TEST(Wire, DecodeTypeErrors) {
    checkDecodes({
        // A number where the id belongs ends the connection as a read failure.
        {R"({"type":"request","id":5})", std::nullopt},
        {R"({"id":true})", std::nullopt},
        {R"({"id":[]})", std::nullopt},
        {R"({"id":{}})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"body":{"model":"m"}})", std::nullopt},
        {R"({"version":"1"})", std::nullopt},
        {R"({"version":1.0})", std::nullopt},
        {R"({"version":1e0})", std::nullopt},
        {R"({"version":true})", std::nullopt},
        {R"({"version":[]})", std::nullopt},
        {R"({"version":-0})", message{}},
        {R"({"version":9223372036854775807})", message{.version = INT64_MAX}},
        {R"({"version":9223372036854775808})", std::nullopt},
        {R"({"status":-9223372036854775808})", message{.status = INT64_MIN}},
        {R"({"status":-9223372036854775809})", std::nullopt},
        {R"({"capacity":32.5})", std::nullopt},
    });
}

// The grammar is strict JSON: no trailing commas, single quotes, bare names or comments, and no
// raw tab inside a string. Whitespace between tokens is fine. The strictness ends with the closing
// brace of the first record, so even bytes that are not valid UTF-8 may follow it.
TEST(Wire, DecodeSyntax) {
    checkDecodes({
        {R"({"type":"x",})", std::nullopt},
        {R"({'type':'x'})", std::nullopt},
        {R"({type:"x"})", std::nullopt},
        {R"({"type":"x"/*c*/})", std::nullopt},
        {R"({"type" "x"})", std::nullopt},
        {R"({"type":"x")", std::nullopt},
        {R"({"type":"x)", std::nullopt},
        {"{\"type\":\"a\tb\"}", std::nullopt},
        {" \t\r\n{\"type\" : \"x\" }\r\n", message{.type = "x"}},
        // Only the first value counts; what follows is never looked at.
        {R"({"type":"cancel"} trailing {[)", message{.type = "cancel"}},
        {R"({"type":"cancel"}{"type":"request"})", message{.type = "cancel"}},
        {"{\"type\":\"cancel\"}\x01\xFF", message{.type = "cancel"}},
        {"{\"type\":\"cancel\"}\n", message{.type = "cancel"}},
    });
}

TEST(Wire, DecodeInvalidUtf8AndSurrogates) {
    checkDecodes({
        // A body with a bad byte is forwarded with U+FFFD in its place, so it grows.
        {"{\"type\":\"request\",\"body\":\"a\xFF"
         "b\"}",
         message{.type = "request", .body = "a" + fffd + "b"}},
        {R"({"id":"\ud800\udc00\ud800"})", message{.id = "\xF0\x90\x80\x80" + fffd}},
        {R"({"id":"\udc00\u0041"})", message{.id = fffd + "A"}},
        {"{\"id\":\"\xED\xA0\x80\"}", message{.id = fffd + fffd + fffd}},
    });
    // The text is 1011 bytes long and its decoded body 3000, so the length of the input is no
    // upper bound for the length of a decoded string.
    const std::optional<message> m = decoded("{\"body\":\"" + std::string(1000, '\xFF') + "\"}");
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body.size(), 3000u);
}

// Shrinking a list does not forget the strings beyond its new end. With ["a","b","c"], then ["x"],
// then three nulls, position 0 holds "x" and positions 1 and 2 get "b" and "c" back. An empty list
// or null does forget them, so a null element read afterwards gives an empty string. A bare string
// is not taken as a list of one.
TEST(Wire, DecodeLists) {
    checkDecodes({
        {R"({"models":null})", message{}},
        {R"({"models":[]})", message{}},
        {R"({"models":["a","b"]})", message{.models = {"a", "b"}}},
        {R"({"models":["a",null]})", message{.models = {"a", ""}}},
        {R"({"models":"a"})", std::nullopt},
        {R"({"models":[1]})", std::nullopt},
        {R"({"models":[["a"]]})", std::nullopt},
        {R"({"models":{}})", std::nullopt},
        {R"({"models":["a","b"],"models":["c"]})", message{.models = {"c"}}},
        {R"({"models":["a","b"],"models":[]})", message{}},
        {R"({"models":["a","b"],"models":null})", message{}},
        // A repeated list is read into the earlier one in place, as Go's encoding/json does:
        // a null element keeps what that position held.
        {R"({"models":["a","b"],"models":[null,null]})", message{.models = {"a", "b"}}},
        {R"({"models":["a","b","c"],"models":["x"],"models":[null,null,null]})",
         message{.models = {"x", "b", "c"}}},
        {R"({"models":["a"],"models":null,"models":[null]})", message{.models = {""}}},
        {R"({"models":["a"],"models":[],"models":[null,"z"]})", message{.models = {"", "z"}}},
    });
}

// Data arrives either as a base64 string or as an array of byte values. In base64, CR and LF are
// skipped, but a space, missing padding or surplus padding fails. In an array each number must be
// from 0 to 255 and written as a plain integer; even -0 is refused here, though "version" accepts
// it. A null element gives a zero byte, so [97,null] is "a" followed by NUL. A later "data"
// replaces the earlier one whichever form either has.
TEST(Wire, DecodeData) {
    checkDecodes({
        {R"({"data":"YWJj"})", message{.data = "abc"}},
        {R"({"data":"YQ=="})", message{.data = "a"}},
        {R"({"data":"YW\r\nJj"})", message{.data = "abc"}},
        {R"({"data":"\u0059WJj"})", message{.data = "abc"}},
        {R"({"data":""})", message{}},
        {R"({"data":null})", message{}},
        {R"({"data":"YWJ"})", std::nullopt},
        {R"({"data":"YQ="})", std::nullopt},
        {R"({"data":"YQ"})", std::nullopt},
        {R"({"data":"YW Jj"})", std::nullopt},
        {R"({"data":"YWJj====="})", std::nullopt},
        {R"({"data":[97,98,99]})", message{.data = "abc"}},
        {R"({"data":[0,255]})", message{.data = std::string("\0\xFF", 2)}},
        {R"({"data":[]})", message{}},
        {R"({"data":[97,null]})", message{.data = std::string("a\0", 2)}},
        {R"({"data":[256]})", std::nullopt},
        {R"({"data":[-1]})", std::nullopt},
        {R"({"data":[-0]})", std::nullopt},
        {R"({"data":[1.0]})", std::nullopt},
        {R"({"data":[1e0]})", std::nullopt},
        {R"({"data":["a"]})", std::nullopt},
        {R"({"data":[[1]]})", std::nullopt},
        {R"({"data":5})", std::nullopt},
        {R"({"data":true})", std::nullopt},
        {R"({"data":{}})", std::nullopt},
        {R"({"data":"YWJj","data":[120]})", message{.data = "x"}},
        {R"({"data":[1,2],"data":"YQ=="})", message{.data = "a"}},
        {R"({"data":[1,2],"data":null})", message{}},
    });
}

// An absent record and a record without counts are different results: null gives the first, {} the
// second. A null count clears the count read before it, unlike a null string member, which keeps
// the earlier value. The names ignore case and accept the Kelvin sign as a k, but the underscore
// has to be there. Unknown members such as "total_tokens" may have any type.
TEST(Wire, DecodeUsageMember) {
    checkDecodes({
        {R"({"usage":null})", message{}},
        {R"({"usage":{}})", message{.use = usage{}}},
        {R"({"usage":{"prompt_tokens":1}})", message{.use = usage{.prompt = 1}}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":null}})",
         message{.use = usage{.prompt = 1}}},
        {R"({"usage":{"PROMPT_TOKENS":7,"Completion_Tokens":8}})", message{.use = usage{7, 8}}},
        {"{\"usage\":{\"prompt_to\xE2\x84\xAA"
         "ens\":3}}",
         message{.use = usage{.prompt = 3}}},  // U+212A Kelvin sign
        {R"({"usage":{"prompttokens":7,"prompt-tokens":8}})", message{.use = usage{}}},
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":null}})", message{.use = usage{}}},
        // A repeated record is merged into the earlier one; null makes it absent again.
        {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})",
         message{.use = usage{1, 2}}},
        {R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":3}})",
         message{.use = usage{.prompt = 3}}},
        {R"({"usage":{"prompt_tokens":1},"usage":null})", message{}},
        {R"({"usage":{"prompt_tokens":1},"usage":null,"usage":{"completion_tokens":2}})",
         message{.use = usage{.completion = 2}}},
        {R"({"usage":5})", std::nullopt},
        {R"({"usage":[]})", std::nullopt},
        {R"({"usage":"x"})", std::nullopt},
        {R"({"usage":true})", std::nullopt},
        {R"({"usage":{"prompt_tokens":"5"}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":1.5}})", std::nullopt},
        {R"({"usage":{"completion_tokens":{}}})", std::nullopt},
        {R"({"usage":{"total_tokens":"anything","x":[{}]}})", message{.use = usage{}}},
    });
}

// The proxy compares decoded ids: an id it escaped comes back written plainly, and markup in it
// comes back escaped.
TEST(Wire, IdsComeBackDecoded) {
    // Each pair is a request and the error reply that carries its id, without the final newline.
    // In the third pair both escapes are decoded to "</"; the reply then escapes the < again but
    // leaves the slash plain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"request","id":"\u0041b"})", R"({"type":"error","id":"Ab"})"},
        {R"({"type":"request","id":"a<b"})", R"({"type":"error","id":"a\u003cb"})"},
        {R"({"type":"request","id":"\u003c\/"})", R"({"type":"error","id":"\u003c/"})"},
        {R"({"type":"request"})", R"({"type":"error"})"},
    };
    // Decodes each request, copies nothing but its id into a reply and encodes that, so the
    // reply's spelling depends on the decoded id and not on how the request wrote it.
    for (const auto& [in, reply] : cases) {
        message req;
        ASSERT_TRUE(decodeMessage(in, req)) << in;
        EXPECT_EQ(encoded(message{.type = "error", .id = req.id}), reply + "\n") << in;
    }
}

// Whatever is encoded must decode to an equal message. The strings are valid UTF-8, since a bad
// byte would come back as U+FFFD; data may hold arbitrary bytes because it travels as base64.
TEST(Wire, RoundTrip) {
    // Collects all 256 byte values, zero included, for the chunk's data.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    const std::vector<message> messages = {
        message{.type = "hello", .version = 1, .models = {"llama3:8b", "qwen2.5"}, .capacity = 4},
        message{.type = "request",
                .id = id64,
                .body = R"({"model":"m","messages":[{"role":"user","content":"<b>h\u00e9</b>"}]})"},
        message{.type = "chunk", .id = id64, .data = bytes},
        message{.type = "done", .id = id64, .status = 200, .use = usage{.completion = 3}},
        message{.type = "h\xC3\xA9\xE2\x80\xA8\"\\\x01\x7F"},
    };
    for (const message& m : messages) {
        // decoded() starts from old values, so this also shows that members the encoder left out
        // come back as defaults.
        const std::optional<message> back = decoded(encoded(m));
        // ASSERT guards the dereference below and ends the test at the first message that does not
        // decode.
        ASSERT_TRUE(back) << encoded(m);
        EXPECT_TRUE(*back == m) << encoded(m);
    }
}

// Runs f on a thread with a small stack, so a decoder that recursed once per nesting level
// would crash instead of passing.
void onSmallStack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 128 KiB. With 10000 levels that leaves about 13 bytes per level, too little for a call frame
    // each. The size has to be set before the thread is created.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so f has to travel through the void pointer argument.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The cast is needed because the argument is a pointer to non-const; run turns it back into a
    // const pointer before the call, so f is not modified. The thread gets the address of f, not a
    // copy.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    // Must come before the return: f belongs to the caller and may be gone once this function
    // ends. It also makes the thread's test results complete before the test goes on.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// levels nested arrays, each holding a long string before the next level: about 210 bytes a
// level, so 10000 levels make a text over 2 MiB.
std::string deepArrays(int levels) {
    // 205 characters, two quotes and a comma make 208 bytes. With its brackets a level takes 210,
    // so 10000 levels and the innermost 0 come to 2100001 bytes, just above the 2097152 of 2 MiB.
    const std::string filler = "\"" + std::string(205, 'x') + "\",";
    std::string t;
    // Per level the filler and two brackets, plus a little for the innermost value, so the string
    // is not reallocated while it is built.
    t.reserve(size_t(levels) * (filler.size() + 2) + 8);
    for (int i = 0; i < levels; ++i)
        t += "[" + filler;
    // The last filler ends in a comma, so the innermost array needs one more element to be valid
    // JSON.
    t += "0";
    t.append(size_t(levels), ']');
    return t;
}

// Pins the deepest accepted nesting at 10000 levels for each of the four decoders, on a stack too
// small for recursion per level. Each text is valid JSON on both sides of the limit, so depth
// alone makes the difference.
TEST(Wire, DeepNesting) {
    onSmallStack([] {
        const int limit = 10000;
        // Makes sure the texts really are over 2 MiB, so that shortening the filler cannot quietly
        // weaken the test.
        ASSERT_GE(deepArrays(limit).size(), size_t(2 * 1024 * 1024));
        // The record itself is the first level.
        for (int levels : {limit - 1, limit}) {
            // With 9999 arrays inside the record the depth is 10000 and the decode passes; with
            // 10000 arrays it is 10001 and fails. The arrays sit in an unknown member, so the
            // limit also holds for values that are skipped.
            const std::string text =
                R"({"type":"cancel","x":)" + deepArrays(levels) + R"(,"id":"i"})";
            EXPECT_EQ(decoded(text).has_value(), levels == limit - 1) << levels;
            std::string model;
            const std::string body = R"({"model":"m","messages":)" + deepArrays(levels) + "}";
            EXPECT_EQ(decodeRequestModel(body, model), levels == limit - 1) << levels;
            usage u;
            // The text has no usage member, so noUsage is the successful outcome here and failed
            // means that the depth was refused.
            EXPECT_EQ(decodeUsagePayload(R"({"x":)" + deepArrays(levels) + "}", u),
                      levels == limit - 1 ? usageScan::noUsage : usageScan::failed);
            // Record, "data" array, element record, then the nesting.
            std::vector<std::string> ids;
            // Three levels surround the arrays, hence levels - 2: 9997 + 3 is 10000 and passes,
            // 9998 + 3 is 10001 and fails.
            EXPECT_EQ(
                decodeModelIds(R"({"data":[{"id":"a","x":)" + deepArrays(levels - 2) + "}]}", ids),
                levels == limit - 1)
                << levels;
        }
        // Nesting at the top level is never a record; far too deep is refused the same way.
        EXPECT_FALSE(decoded(deepArrays(limit)));
        EXPECT_FALSE(decoded(deepArrays(limit + 1)));
        // About three million opening brackets without a closing one: the decoder has to give up
        // cleanly, without a stack entry per bracket on this thread.
        EXPECT_FALSE(decoded(std::string(3 * 1024 * 1024, '[')));
        EXPECT_FALSE(decoded(R"({"x":)" + std::string(3 * 1024 * 1024, '[')));
        std::string objects;
        for (int i = 0; i < limit + 5; ++i)
            objects += R"({"a":)";
        // Objects instead of arrays, 10005 of them opened and none closed.
        EXPECT_FALSE(decoded(objects));
    });
}

// Unlike decodeMessage, this decoder requires the body to be a single value: whitespace may
// follow, but "x" or a second record fails it. Syntax after the model counts too, so a model
// already read does not save a body that breaks later. The name is kept exactly, spaces included.
TEST(Wire, DecodeRequestModel) {
    struct modelCase {
        std::string body;
        // nullopt means the body is refused; an empty string means it is a good body that names no
        // model.
        std::optional<std::string> model;
    };
    const std::vector<modelCase> cases = {
        {R"({"model":"m"})", "m"},
        {R"({"messages":[{"role":"user","content":"hi \"there\""}],"model":"llama3:8b","stream":true})",
         "llama3:8b"},
        {R"( {"model":"m"} )", "m"},
        {R"({"model":null})", ""},
        {R"({})", ""},
        {R"(null)", ""},
        {R"({"MODEL":"m"})", "m"},
        {R"({"model":"a","model":"b"})", "b"},
        {R"({"model":"a","model":null})", "a"},
        {R"({"model":"\u006d"})", "m"},
        {R"({"model":" m "})", " m "},
        {"{\"model\":\"m\xFF\"}", "m" + fffd},
        {R"({"model":5})", std::nullopt},
        {R"({"model":["m"]})", std::nullopt},
        {R"({"model":"m"} x)", std::nullopt},
        {R"({"model":"m"}{})", std::nullopt},
        {R"({"model":"m",})", std::nullopt},
        {R"({"model":"m","x":[1,]})", std::nullopt},
        {R"([])", std::nullopt},
        {R"("m")", std::nullopt},
        {"", std::nullopt},
    };
    for (const modelCase& c : cases) {
        // Old content, so that bodies such as {} show whether the decoder clears the name before
        // it reads.
        std::string model = "stale";
        const bool ok = decodeRequestModel(c.body, model);
        // The name is compared after a success; after a failure its content is left open.
        EXPECT_EQ(ok ? std::optional<std::string>(model) : std::nullopt, c.model)
            << testing::PrintToString(c.body);
    }
}

// A stream chunk whose usage is null. It gives noUsage when decoded, and mayCarryUsage must answer
// false for it, so a chunk of this form need not be decoded.
const std::string chunkPayload =
    R"({"id":"chatcmpl-9x2","object":"chat.completion.chunk","created":1717000000,"model":"llama3:8b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}],"usage":null})";

// Tells three outcomes apart: a record was found, even one without counts; the payload is good but
// has no record; or the payload is refused. A later null undoes an earlier record and gives
// noUsage. As with the request model, nothing but whitespace may follow the value.
TEST(Wire, DecodeUsagePayload) {
    struct payloadCase {
        std::string payload;
        usageScan result;
        // Looked at when the result is found; the other rows leave it empty.
        usage found;
    };
    const std::vector<payloadCase> cases = {
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", usageScan::found, usage{3, 4}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
         usageScan::found, usage{3, 4}},
        {R"({"usage":{}})", usageScan::found, usage{}},
        {R"({"usage":{"prompt_tokens":3}})", usageScan::found, usage{.prompt = 3}},
        {R"({"USAGE":{"prompt_tokens":1}})", usageScan::found, usage{.prompt = 1}},
        {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})", usageScan::found,
         usage{1, 2}},
        {chunkPayload, usageScan::noUsage, {}},
        {R"({"usage":null})", usageScan::noUsage, {}},
        {R"({"usage":{"prompt_tokens":1},"usage":null})", usageScan::noUsage, {}},
        {R"({})", usageScan::noUsage, {}},
        {R"(null)", usageScan::noUsage, {}},
        {R"({"choices":[]})", usageScan::noUsage, {}},
        {R"([DONE])", usageScan::failed, {}},
        {R"([])", usageScan::failed, {}},
        {R"("usage")", usageScan::failed, {}},
        {R"(5)", usageScan::failed, {}},
        {R"()", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":1.0}})", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":"1"}})", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":1e3}})", usageScan::failed, {}},
        {R"({"usage":[1,2]})", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":1}} x)", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":1},"x":[1,]})", usageScan::failed, {}},
        {R"({"usage":{"prompt_tokens":1})", usageScan::failed, {}},
    };
    for (const payloadCase& c : cases) {
        // 99 appears in none of the payloads, so a write to out cannot go unnoticed.
        usage out{99, 99};
        EXPECT_EQ(decodeUsagePayload(c.payload, out), c.result) << c.payload;
        // Only a found record is written out.
        const usage want = c.result == usageScan::found ? c.found : usage{99, 99};
        // In the case with "x":[1,] the record is complete before the syntax error comes, and out
        // must still hold 99 and 99. The decoder may therefore not write to out until the whole
        // payload has been accepted.
        EXPECT_EQ(out, want) << c.payload;
    }
}

// mayCarryUsage is a quick test made before decoding. A wrong true merely costs a decode, but a
// wrong false would lose a usage record. The padded rows move the name across block edges: after
// 26 spaces the g is byte 31 and the e byte 32, so a search that looks at each block on its own
// would miss it.
TEST(Wire, MayCarryUsageNeverHidesARecord) {
    struct row {
        std::string payload;
        // The exact answer expected, so the table also notices when the test becomes less
        // selective.
        bool may;
    };
    const row rows[] = {
        // Every way of writing the name: the decoder must get to see these.
        {R"({"usage":{"prompt_tokens":1}})", true},
        {R"({"UsAgE":{"prompt_tokens":1}})", true},
        {"{\"u\xC5\xBF"
         "age\":{\"prompt_tokens\":1}}",
         true},  // U+017F for the s
        {R"({"\u0075sage":{"prompt_tokens":1}})", true},
        {R"({"us\u0061ge":{"prompt_tokens":1}})", true},
        {R"({"usag\u0065":{"prompt_tokens":1}})", true},
        {R"({"usage" : {"prompt_tokens":1}})", true},
        {R"({"usage":{}})", true},
        {R"({"usage":nul})", true},     // not null: left to the decoder
        {R"({"usage":nullx})", false},  // a name with null after it never yields a record
        {R"({"usage":null,"USAGE":{"prompt_tokens":1}})", true},
        {R"({"a":"usage","usage":{"prompt_tokens":1}})", true},
        // None of these can.
        {chunkPayload, false},  // "usage":null
        {R"({"usage" :	null})", false},
        {R"({"choices":[{"delta":{"content":"Hi"}}]})", false},
        {R"({"content":"the usag of \"words\" and \\n escapes"})", false},
        {R"({"content":"\n\t\"\\\/"})", false},
        {"{\"content\":\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"}", false},
        {"", false},
        {"usag", false},
        {"u\xC5", false},
        {R"({"content":"a long story about the language of pages"})", false},
        // Conservative: the word anywhere, or any \u escape, is enough to decode.
        {R"({"content":"usage"})", true},
        {R"({"content":"\"usage\":null"})", true},
        {R"({"content":"caf\u00e9"})", true},
        // Every position of a sixteen- and a 32-byte block, and the tail after the last block.
        {std::string(26, ' ') + R"({"usage":{}})", true},  // "ge" across two 32-byte blocks
        {std::string(27, ' ') + R"({"usage":{}})", true},
        {std::string(58, ' ') + R"({"usage":{}})" + std::string(20, ' '), true},
        {std::string(31, ' ') + R"({"usage":{}})", true},
        {std::string(32, ' ') + R"({"usage":{}})", true},
        {std::string(33, ' ') + R"({"usage":{}})", true},
        {std::string(50, ' ') + R"({"usage":{}})", true},
        {std::string(60, ' ') + R"({"usage":null})" + std::string(40, ' '), false},
        {std::string(15, ' ') + R"({"usage":{}})", true},
        {std::string(16, ' ') + R"({"usage":{}})", true},
        {std::string(17, ' ') + R"({"usage":{}})", true},
        {std::string(40, ' ') + R"({"x":1,"usAGE":{}})", true},
        {std::string(40, ' ') + R"({"x":1,"usage":null})", false},
        {R"({"content":"\\u0041"})", true},  // an escaped backslash, then "u": still decoded
    };
    for (const row& r : rows) {
        EXPECT_EQ(mayCarryUsage(r.payload), r.may) << r.payload;
        usage u;
        // Checks the rule itself, independent of the table: wherever the decoder finds a record,
        // the quick test must have said true. A row with a wrong expectation cannot hide a lost
        // record.
        if (decodeUsagePayload(r.payload, u) == usageScan::found) {
            EXPECT_TRUE(mayCarryUsage(r.payload)) << r.payload;
        }
    }
}

// The result has one entry per element of "data", in order, with duplicates and spaces kept. An
// element that is null or has no id gives an empty string instead of being dropped. The whole body
// must be one valid value, as for the request model.
TEST(Wire, DecodeModelIds) {
    struct idsCase {
        std::string body;
        // nullopt means refusal; an empty list is a good body without models.
        std::optional<std::vector<std::string>> ids;
    };
    using ids = std::vector<std::string>;
    // In the case with three "data" lists, [a,b] is cut to [x], and the two empty records then
    // uncover "x" and "b". An empty list in between discards the old entries, so the next {} gives
    // "".
    const std::vector<idsCase> cases = {
        {R"({"object":"list","data":[{"id":"a","object":"model","created":1,"owned_by":"x"},{"id":"b"}]})",
         ids{"a", "b"}},
        {R"({})", ids{}},
        {R"({"data":null})", ids{}},
        {R"(null)", ids{}},
        {R"({"data":[]})", ids{}},
        {R"({"data":[null,{"id":"b"}]})", ids{"", "b"}},
        {R"({"data":[{"id":null}]})", ids{""}},
        {R"({"data":[{}]})", ids{""}},
        {R"({"data":[{"id":" a "}]})", ids{" a "}},
        {R"({"data":[{"id":"a","id":"b"}]})", ids{"b"}},
        {R"({"DATA":[{"ID":"a"}]})", ids{"a"}},
        {R"({"data":[{"id":"a"},{"id":"a"}]})", ids{"a", "a"}},
        // A repeated "data" is read into the earlier list in place, as Go's encoding/json does.
        {R"({"data":[{"id":"a"},{"id":"b"}],"data":[{"id":"c"}]})", ids{"c"}},
        {R"({"data":[{"id":"a"}],"data":[null]})", ids{"a"}},
        {R"({"data":[{"id":"a"}],"data":[{}]})", ids{"a"}},
        {R"({"data":[{"id":"a"},{"id":"b"}],"data":[{"id":"x"}],"data":[{},{}]})", ids{"x", "b"}},
        {R"({"data":[{"id":"a"}],"data":[],"data":[{}]})", ids{""}},
        {R"({"data":[{"id":"a"}],"data":null})", ids{}},
        {R"({"data":[{"id":5}]})", std::nullopt},
        {R"({"data":["a"]})", std::nullopt},
        {R"({"data":[[]]})", std::nullopt},
        {R"({"data":{}})", std::nullopt},
        {R"({"data":"a"})", std::nullopt},
        {R"({"data":[{"id":"a"}]} x)", std::nullopt},
        {R"({"data":[{"id":"a"},]})", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
    };
    for (const idsCase& c : cases) {
        // An old entry that must be gone after a success, even when the body has no "data" at all.
        std::vector<std::string> got = {"stale"};
        const bool ok = decodeModelIds(c.body, got);
        EXPECT_EQ(ok ? std::optional<ids>(got) : std::nullopt, c.ids) << c.body;
    }
}

}  // namespace

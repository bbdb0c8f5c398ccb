/*
 * Checks how the server-sent event parser finds the [DONE] marker and the token usage in a stream
 * that may arrive cut anywhere. Most tests go through run, which feeds the pieces in order to one
 * parser and copies out its end state; the limit tests drive feed directly to look at its return
 * value and at the buffered tail. Bytes after the last line feed wait in the parser's buf, and a
 * line counts only once its line feed arrives.
 */
#include "codecs/sse.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace connector;

namespace {

usage counts(std::optional<int64_t> p, std::optional<int64_t> c) {
    return usage{p, c};
}

// ok stays true only if every feed succeeded; use is empty when no usage record was accepted.
struct scan {
    bool ok = true;
    bool done = false;
    std::optional<usage> use;
};

// Feeds `text` in the given pieces.
scan run(const std::vector<std::string>& pieces) {
    usageParser p;
    scan s;
    // feed stands before && so that it still runs after an earlier failure; the other way round,
    // short-circuiting would skip the remaining pieces.
    for (const auto& piece : pieces)
        s.ok = feed(p, piece) && s.ok;
    s.done = p.done;
    s.use = p.use;
    return s;
}

}  // namespace

TEST(Sse, EndMarkerRecognition) {
    struct row {
        std::string text;
        bool done;
    };
    // Field name and marker are case-sensitive, and white space around the marker is ignored,
    // U+00A0 included. Anything else beside the marker, even quotes, makes it ordinary data.
    const row rows[] = {
        {"data: [DONE]\n", true},
        {"data:[DONE]\n", true},
        {"  data: [DONE]  \r\n", true},
        {"\tdata:\t[DONE]\u00a0\n", true},
        {"data: [DONE]\r\n", true},
        {"data: [DONE]", false},  // not a line until its line feed arrives
        {"data: [DONE]\r", false},
        {"DATA: [DONE]\n", false},
        {"Data: [DONE]\n", false},
        {"data : [DONE]\n", false},
        {"data: [DONE] x\n", false},
        {"data: [DONE]]\n", false},
        {"data: \"[DONE]\"\n", false},
        {"event: done\ndata: x\n", false},
        {": data: [DONE]\n", false},
        {"id: 1\ndata: [DONE]\n\n", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(run({r.text}).done, r.done);
    }
}

TEST(Sse, UsageRecords) {
    struct row {
        std::string text;
        std::optional<usage> use;
    };
    // An empty optional means no record was accepted, while counts(nullopt, nullopt) is a record
    // whose counts are both absent: {"usage":{}} gives the latter, null the former. A count
    // written as 1.0 or as a string rejects its whole record. Names match without regard to case,
    // but the underscore must be there.
    const row rows[] = {
        {"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}\n", counts(3, 5)},
        {"data:{\"usage\":{\"prompt_tokens\":3}}\n", counts(3, std::nullopt)},
        {"data: {\"usage\":{}}\n", counts(std::nullopt, std::nullopt)},
        {"data: {\"usage\":null}\n", std::nullopt},
        {"data: {\"USAGE\":{\"PROMPT_TOKENS\":1,\"Completion_Tokens\":2}}\n", counts(1, 2)},
        {"data: {\"usage\":{\"prompt_tokens\":1.0}}\n", std::nullopt},
        {"data: {\"usage\":{\"prompt_tokens\":\"1\"}}\n", std::nullopt},
        {"data: {\"usage\":{\"prompttokens\":1}}\n", counts(std::nullopt, std::nullopt)},
        {"data: [{\"usage\":{\"prompt_tokens\":1}}]\n", std::nullopt},
        {"data: {\"usage\":{\"prompt_tokens\":1}} x\n", std::nullopt},
        {"data: {\"usage\":{\"prompt_tokens\":1}\n", std::nullopt},
        {"usage: {\"usage\":{\"prompt_tokens\":1}}\n", std::nullopt},
        // Two records: the later one replaces the earlier one whole.
        {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":7}}\n",
         counts(7, std::nullopt)},
        // A later null, a later bad record, a later non-JSON line keep the earlier one.
        {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
         "data: {\"usage\":null}\n"
         "data: {\"usage\":{\"completion_tokens\":1.5}}\n"
         "data: hello\n",
         counts(1, 2)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto s = run({r.text});
        // Bad JSON or a bad record is skipped and is no failure of feed.
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.use, r.use);
    }
}

TEST(Sse, ArbitrarySplitsGiveTheSameResult) {
    const std::string stream =
        ": keep-alive\n\n"
        "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"Hi \\u00e9\"}}]}\n\n"
        "data: "
        "{\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}"
        "\r\n\r\n"
        "data: [DONE]\n\n";
    // The fixed seed gives the same 300 rounds of cuts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> pieces;
        size_t at = 0;
        while (at < stream.size()) {
            // Pieces are 1 to 17 bytes long, so cuts can fall inside a field name, inside the
            // marker or between \r and \n. substr shortens the last piece, and at may then pass
            // the end, which stops the loop.
            size_t n = 1 + rng() % 17;
            pieces.push_back(stream.substr(at, n));
            at += n;
        }
        auto s = run(pieces);
        ASSERT_TRUE(s.ok);
        ASSERT_TRUE(s.done);
        ASSERT_EQ(s.use, counts(11, 2));
    }
}

TEST(Sse, DoneIsNeverReset) {
    auto s = run({"data: [DONE]\n", "data: {\"usage\":{\"prompt_tokens\":1}}\n", "data: x\n"});
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.use, counts(1, std::nullopt))
        << "usage after the marker in the same feed still counts";
}

TEST(Sse, UnterminatedLineLimit) {
    {
        usageParser p;
        // The limit itself is still accepted; one byte more is refused.
        EXPECT_TRUE(feed(p, std::string(maxUnterminatedLine, 'a')));
        EXPECT_FALSE(feed(p, "b")) << "1048577 unterminated bytes";
    }
    {
        // Exactly the limit, built from many pieces.
        usageParser p;
        std::string piece(32768, 'x');
        // 1048576 / 32768 = 32 pieces with no remainder, so the buffer is exactly full before the
        // line feed empties it.
        for (size_t i = 0; i < maxUnterminatedLine / piece.size(); ++i)
            ASSERT_TRUE(feed(p, piece));
        EXPECT_TRUE(feed(p, "\n"));
        EXPECT_TRUE(p.buf.empty());
    }
    {
        // A piece that completes a long line and leaves a short tail: only the tail counts.
        usageParser p;
        ASSERT_TRUE(feed(p, std::string(maxUnterminatedLine, 'a')));
        // Held and new bytes together exceed the limit by 11, yet the feed succeeds because the
        // line feed ends the long line and leaves a tail of 9 bytes.
        EXPECT_TRUE(feed(p, "a\ndata: [DO"));
        EXPECT_EQ(p.buf, "data: [DO");
        EXPECT_TRUE(feed(p, "NE]\n"));
        EXPECT_TRUE(p.done);
    }
    {
        // A single piece over the limit with no line feed.
        usageParser p;
        EXPECT_FALSE(feed(p, "data: " + std::string(maxUnterminatedLine, 'z')));
    }
}

TEST(Sse, InvalidUtf8IsNeverWhiteSpace) {
    // 0xA0 alone is not U+00A0: the line does not start with "data:".
    EXPECT_FALSE(run({"\xa0"
                      "data: [DONE]\n"})
                     .done);
    EXPECT_TRUE(run({"\xc2\xa0"
                     "data: [DONE]\xe3\x80\x80\n"})
                    .done);  // NBSP, ideographic space
    // E3 80 is the ideographic space without its last byte, so it stays as text after the marker
    // and spoils the match.
    EXPECT_FALSE(run({"data: [DONE]\xe3\x80\n"}).done);
}

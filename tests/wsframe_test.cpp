/*
 * Exercises the WebSocket frame codec from the client's side: decoding the headers a server sends,
 * decoding the payload of close frames, and writing masked client frames. Header inputs are built
 * by head() and carry no payload, since the decoder has to judge a frame by its header alone. The
 * decoder keeps nothing between calls as far as the tests go: the message state is passed in and
 * comes back in the result, and the caller feeds it to the next call. Violations are compared as
 * complete lists, so their wording and their order are both part of what is checked.
 */
#include "codecs/wsframe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace connector;

// The tables below build records with designated initializers and rely on the defaults of the
// members they leave out; GCC 12 warns about exactly that under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Flags of the first header byte. The low four bits hold the opcode, so fin | 9 is a complete ping
// and a plain 1 is the first fragment of a text.
constexpr uint8_t fin = 0x80, rsv1 = 0x40, rsv2 = 0x20, rsv3 = 0x10;
// The top bit of the second byte. It has the same value as fin but shares its byte with the
// seven-bit length.
constexpr uint8_t maskBit = 0x80;
constexpr size_t linkLimit = 2097152;  // the proxy link's inbound message limit

using status = wsHeaderStatus;
using list = std::vector<std::string>;

// Takes ints, so values above 0x7F can be listed without casts, and appends them one at a time, so
// zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// A frame header as a server writes it: `form` 7, 16 or 64 picks the length
// form, 0 the shortest one that fits.
std::string head(uint8_t b0, uint64_t len, int form = 0, uint8_t b1flags = 0) {
    // 125 still fits the short form, 126 to 65535 take sixteen bits, and 65536 is the first to
    // need sixty-four. Naming a form allows lengths written longer than necessary.
    if (form == 0) form = len < 126 ? 7 : len <= 0xFFFF ? 16 : 64;
    std::string s(1, static_cast<char>(b0));
    if (form == 7) {
        // The length itself sits in the low seven bits. Values 126 and 127 there announce the
        // longer forms, which is why the short form ends at 125.
        s += static_cast<char>(b1flags | len);
    } else if (form == 16) {
        // 126 announces two length bytes, high byte first: 300 is sent as 0x01 0x2C.
        s += static_cast<char>(b1flags | 126);
        s += static_cast<char>(len >> 8);
        s += static_cast<char>(len & 0xFF);
    } else {
        s += static_cast<char>(b1flags | 127);
        // Eight bytes after the 127, highest first: 70000 is five zero bytes followed by 0x01 0x11
        // 0x70.
        for (int i = 7; i >= 0; --i)
            s += static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    return s;
}

// No message open and no bytes counted.
const wsMessageState fresh{};
// A fragmented message is open, with no bytes counted so far.
const wsMessageState inMessage{.fragmented = true};

// One decoder call and its expected result. The defaults describe an accepted final frame that
// arrives with no message open and under the link's limit, so a case names just what differs.
struct headerCase {
    const char* name;
    std::string bytes;
    wsMessageState state{};
    // 0 turns the limit off.
    size_t limit = linkLimit;
    status want = status::header;
    size_t more = 0;                     // needMore
    uint8_t opcode = 0;                  // header, tooBig
    bool fin = true;                     // header, tooBig
    uint64_t length = 0;                 // header, tooBig, badLength
    size_t headerSize = 0;               // header, tooBig, badLength
    // Left unset for control frames, which do not touch the state, and for messages of a single
    // frame, which leave no message open, just as before.
    std::optional<wsMessageState> next;  // header: when unset, the state given
    list violations{};                   // violation
};

// Compares the fields that have a meaning for the expected status. The cases of the switch fall
// through from the richest result to the poorest: header, then tooBig, then badLength.
void check(const headerCase& c) {
    SCOPED_TRACE(c.name);
    const wsHeaderResult r = wsDecodeHeader(c.bytes, c.state, c.limit);
    // ASSERT, because with a different status the remaining fields would be compared against the
    // wrong expectations.
    ASSERT_EQ(r.status, c.want);
    // Checked for every status, so an accepted or incomplete header must come with an empty list.
    EXPECT_EQ(r.violations, c.violations);
    switch (c.want) {
        case status::needMore:
            EXPECT_EQ(r.more, c.more);
            break;
        case status::violation:
            break;
        case status::header: {
            wsMessageState next = c.next.value_or(c.state);
            EXPECT_EQ(r.next.fragmented, next.fragmented);
            EXPECT_EQ(r.next.size, next.size);
            // A set mask bit is a violation here, so a header that was accepted cannot be masked.
            EXPECT_FALSE(r.header.masked);
            [[fallthrough]];
        }
        // An oversized frame still reports its opcode, FIN bit and length, but no next state is
        // checked because the message ends there.
        case status::tooBig:
            EXPECT_EQ(r.header.opcode, c.opcode);
            EXPECT_EQ(r.header.fin, c.fin);
            [[fallthrough]];
        // An impossible length is reported as it was sent, together with the header's size.
        case status::badLength:
            EXPECT_EQ(r.header.payloadLength, c.length);
            EXPECT_EQ(r.header.headerSize, c.headerSize);
            break;
    }
}

// How many bytes a header needs, the three length forms at their edges, and
// lengths written in a longer form than needed (taken as they are).
TEST(WsFrame, HeaderLengths) {
    // The missing byte count covers the next step, not the whole header: with nothing received it
    // is 2, and the 126 or 127 in the second byte then asks for 2 or 8 more. That gives headers of
    // 2, 4 or 10 bytes. The largest length allowed is 2^63 - 1; a set top bit is badLength, with a
    // limit or without one, so it is judged before the limit.
    const std::vector<headerCase> cases = {
        {.name = "nothing yet", .bytes = "", .want = status::needMore, .more = 2},
        {.name = "one byte", .bytes = bytes({0x81}), .want = status::needMore, .more = 2 - 1},
        {.name = "empty text",
         .bytes = head(fin | 1, 0),
         .opcode = 1,
         .length = 0,
         .headerSize = 2},
        {.name = "binary, payload not there yet",
         .bytes = head(fin | 2, 5),
         .opcode = 2,
         .length = 5,
         .headerSize = 2},
        {.name = "125 in seven bits",
         .bytes = head(fin | 1, 125),
         .opcode = 1,
         .length = 125,
         .headerSize = 2},
        {.name = "126 in sixteen bits",
         .bytes = head(fin | 1, 126),
         .opcode = 1,
         .length = 126,
         .headerSize = 4},
        {.name = "65535 in sixteen bits",
         .bytes = head(fin | 1, 65535),
         .opcode = 1,
         .length = 65535,
         .headerSize = 4},
        {.name = "65536 in sixty-four bits",
         .bytes = head(fin | 1, 65536),
         .opcode = 1,
         .length = 65536,
         .headerSize = 10},
        {.name = "sixteen-bit form, no length bytes",
         .bytes = head(fin | 1, 300).substr(0, 2),
         .want = status::needMore,
         .more = 2},
        {.name = "sixteen-bit form, one length byte",
         .bytes = head(fin | 1, 300).substr(0, 3),
         .want = status::needMore,
         .more = 1},
        {.name = "sixty-four-bit form, no length bytes",
         .bytes = head(fin | 1, 70000).substr(0, 2),
         .want = status::needMore,
         .more = 8},
        {.name = "sixty-four-bit form, seven length bytes",
         .bytes = head(fin | 1, 70000).substr(0, 9),
         .want = status::needMore,
         .more = 1},
        {.name = "5 in sixteen bits",
         .bytes = head(fin | 1, 5, 16),
         .opcode = 1,
         .length = 5,
         .headerSize = 4},
        {.name = "0 in sixteen bits",
         .bytes = head(fin | 1, 0, 16),
         .opcode = 1,
         .length = 0,
         .headerSize = 4},
        {.name = "5 in sixty-four bits",
         .bytes = head(fin | 1, 5, 64),
         .opcode = 1,
         .length = 5,
         .headerSize = 10},
        {.name = "65535 in sixty-four bits",
         .bytes = head(fin | 1, 65535, 64),
         .opcode = 1,
         .length = 65535,
         .headerSize = 10},
        {.name = "largest length, no limit",
         .bytes = head(fin | 2, (uint64_t(1) << 63) - 1),
         .limit = 0,
         .opcode = 2,
         .length = (uint64_t(1) << 63) - 1,
         .headerSize = 10},
        {.name = "top bit set",
         .bytes = head(fin | 1, uint64_t(1) << 63),
         .limit = 0,
         .want = status::badLength,
         .length = uint64_t(1) << 63,
         .headerSize = 10},
        {.name = "all bits set",
         .bytes = head(fin | 1, ~uint64_t(0)),
         .limit = 0,
         .want = status::badLength,
         .length = ~uint64_t(0),
         .headerSize = 10},
        {.name = "top bit set, under a limit",
         .bytes = head(fin | 1, uint64_t(1) << 63),
         .want = status::badLength,
         .length = uint64_t(1) << 63,
         .headerSize = 10},
        {.name = "ping of 125",
         .bytes = head(fin | 9, 125),
         .opcode = 9,
         .length = 125,
         .headerSize = 2},
        {.name = "close of 0",
         .bytes = head(fin | 8, 0),
         .opcode = 8,
         .length = 0,
         .headerSize = 2},
    };
    for (const auto& c : cases)
        check(c);
}

// Each rule of the first two bytes alone, then together in their reporting
// order, and the frames right next to them that break none.
TEST(WsFrame, HeaderViolations) {
    // Builds a case that must end in a violation, keeping the default limit.
    auto bad = [](const char* name, std::string b, wsMessageState s, list v) {
        return headerCase{.name = name,
                          .bytes = std::move(b),
                          .state = s,
                          .want = status::violation,
                          .violations = std::move(v)};
    };
    // The order is RSV bits, then the opcode's own rules, then the mask. The control length rule
    // looks at the seven-bit field: a pong of 3 bytes in the sixteen-bit form has 126 there and
    // breaks it, although its payload is short. The accepted frames at the end include control
    // frames inside an open message, which must leave the state alone.
    const std::vector<headerCase> cases = {
        bad("RSV1", head(fin | rsv1 | 1, 2), fresh, {"RSV1 set"}),
        bad("RSV2", head(fin | rsv2 | 1, 2), fresh, {"RSV2 set"}),
        bad("RSV3", head(fin | rsv3 | 1, 2), fresh, {"RSV3 set"}),
        bad("RSV1 and RSV3", head(fin | rsv1 | rsv3 | 1, 2), fresh, {"RSV1 set", "RSV3 set"}),
        bad("all RSV bits", head(fin | rsv1 | rsv2 | rsv3 | 1, 2), fresh,
            {"RSV1 set", "RSV2 set", "RSV3 set"}),
        bad("RSV on a ping", head(fin | rsv2 | 9, 0), fresh, {"RSV2 set"}),
        bad("opcode 3", head(fin | 3, 0), fresh, {"bad opcode 3"}),
        bad("opcode 7", head(fin | 7, 0), fresh, {"bad opcode 7"}),
        bad("opcode 11", head(fin | 11, 0), fresh, {"bad opcode 11"}),
        bad("opcode 15", head(fin | 15, 0), fresh, {"bad opcode 15"}),
        bad("opcode 3 inside a message", head(3, 0), inMessage, {"bad opcode 3"}),
        bad("ping of 126", head(fin | 9, 126), fresh, {"len > 125 for control"}),
        bad("close of 70000", head(fin | 8, 70000), fresh, {"len > 125 for control"}),
        bad("pong of 3 in the sixteen-bit form", head(fin | 10, 3, 16), fresh,
            {"len > 125 for control"}),
        bad("pong without FIN", head(10, 0), fresh, {"FIN not set on control"}),
        bad("close too long and without FIN", head(8, 200), fresh,
            {"len > 125 for control", "FIN not set on control"}),
        bad("text while a message is open", head(fin | 1, 2), inMessage, {"data before FIN"}),
        bad("binary without FIN while a message is open", head(2, 2), inMessage,
            {"data before FIN"}),
        bad("continuation with FIN and no message", head(fin | 0, 2), fresh,
            {"continuation after FIN"}),
        bad("continuation without FIN and no message", head(0, 2), fresh,
            {"continuation after FIN"}),
        bad("masked text", head(fin | 1, 2, 0, maskBit), fresh, {"bad MASK"}),
        bad("masked ping", head(fin | 9, 2, 0, maskBit), fresh, {"bad MASK"}),
        bad("RSV2, opcode 3 and mask", head(fin | rsv2 | 3, 0, 0, maskBit), fresh,
            {"RSV2 set", "bad opcode 3", "bad MASK"}),
        bad("RSV1, continuation and mask", head(rsv1 | 0, 1, 0, maskBit), fresh,
            {"RSV1 set", "continuation after FIN", "bad MASK"}),
        bad("RSV1, RSV2, text inside a message and mask", head(rsv1 | rsv2 | 1, 1, 0, maskBit),
            inMessage, {"RSV1 set", "RSV2 set", "data before FIN", "bad MASK"}),
        bad("every control rule at once", head(rsv1 | rsv2 | rsv3 | 8, 126, 0, maskBit), fresh,
            {"RSV1 set", "RSV2 set", "RSV3 set", "len > 125 for control", "FIN not set on control",
             "bad MASK"}),
        // Reported from the first two bytes: the extended length is not awaited.
        bad("RSV1 before its sixteen-bit length", head(fin | rsv1 | 1, 300).substr(0, 2), fresh,
            {"RSV1 set"}),
        bad("mask before its sixty-four-bit length", head(fin | 1, 70000, 0, maskBit).substr(0, 2),
            fresh, {"bad MASK"}),
        // A violation wins over an oversized or impossible length.
        bad("RSV3 on an oversized text", head(fin | rsv3 | 1, linkLimit + 1), fresh, {"RSV3 set"}),
        bad("mask on a negative length", head(fin | 1, ~uint64_t(0), 0, maskBit), fresh,
            {"bad MASK"}),

        {.name = "binary, the opcode below 3",
         .bytes = head(fin | 2, 0),
         .opcode = 2,
         .headerSize = 2},
        {.name = "close, the opcode above 7",
         .bytes = head(fin | 8, 2),
         .opcode = 8,
         .length = 2,
         .headerSize = 2},
        {.name = "pong, the opcode below 11",
         .bytes = head(fin | 10, 0),
         .opcode = 10,
         .headerSize = 2},
        {.name = "continuation inside a message",
         .bytes = head(0, 2),
         .state = inMessage,
         .opcode = 0,
         .fin = false,
         .length = 2,
         .headerSize = 2,
         .next = wsMessageState{true, 2}},
        {.name = "last continuation ends the message",
         .bytes = head(fin | 0, 2),
         .state = wsMessageState{true, 7},
         .opcode = 0,
         .length = 2,
         .headerSize = 2,
         .next = fresh},
        {.name = "ping inside a message",
         .bytes = head(fin | 9, 1),
         .state = inMessage,
         .opcode = 9,
         .length = 1,
         .headerSize = 2},
        {.name = "close inside a message",
         .bytes = head(fin | 8, 2),
         .state = inMessage,
         .opcode = 8,
         .length = 2,
         .headerSize = 2},
        {.name = "text without FIN opens a message",
         .bytes = head(1, 3),
         .state = fresh,
         .opcode = 1,
         .fin = false,
         .length = 3,
         .headerSize = 2,
         .next = wsMessageState{true, 3}},
    };
    for (const auto& c : cases)
        check(c);
}

// One message after another through the decoder, each frame's state taken
// from the one before: the limit is summed over a message's data frames,
// control frames count for nothing, and a new message starts from zero.
TEST(WsFrame, MessageSizeAcrossFragments) {
    // One frame, the status it must give and the state it must leave. The default state, no
    // message open, fits frames that end a message; after tooBig it is not looked at.
    struct step {
        std::string bytes;
        status want;
        wsMessageState next{};
    };
    // Frames decoded in turn under one limit, starting with no message open.
    struct sequence {
        const char* name;
        size_t limit;
        std::vector<step> steps;
    };
    // 1048576. Two halves and one byte make 2097153, one too many. In three frames, half and half
    // - 1 give 2097151, and the last byte reaches the limit exactly, which is still accepted.
    const uint64_t half = linkLimit / 2;
    const std::vector<sequence> cases = {
        {"exactly the limit in one frame", linkLimit, {{head(fin | 1, linkLimit), status::header}}},
        {"one byte over in one frame", linkLimit, {{head(fin | 1, linkLimit + 1), status::tooBig}}},
        {"one byte over in two frames",
         linkLimit,
         {{head(1, half), status::header, {true, half}},
          {head(fin | 0, half + 1), status::tooBig}}},
        {"exactly the limit in three frames",
         linkLimit,
         {{head(2, half), status::header, {true, half}},
          {head(0, half - 1), status::header, {true, linkLimit - 1}},
          {head(fin | 0, 1), status::header}}},
        {"full message, then an empty frame too many",
         10,
         {{head(1, 10), status::header, {true, 10}},
          {head(0, 0), status::header, {true, 10}},
          {head(fin | 0, 1), status::tooBig}}},
        {"pings in between count for nothing",
         10,
         {{head(1, 4), status::header, {true, 4}},
          {head(fin | 9, 125), status::header, {true, 4}},
          {head(fin | 10, 125), status::header, {true, 4}},
          {head(fin | 0, 6), status::header}}},
        {"the next message starts from zero",
         10,
         {{head(1, 6), status::header, {true, 6}},
          {head(fin | 0, 4), status::header},
          {head(fin | 2, 10), status::header},
          {head(fin | 1, 11), status::tooBig}}},
        {"no limit",
         0,
         {{head(1, uint64_t(1) << 40), status::header, {true, uint64_t(1) << 40}},
          {head(fin | 0, uint64_t(1) << 40), status::header}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each sequence, so no count is carried from one to the next.
        wsMessageState state;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const auto& s = c.steps[i];
            const wsHeaderResult r = wsDecodeHeader(s.bytes, state, c.limit);
            ASSERT_EQ(r.status, s.want);
            // A refused frame gives no state to go on with, so the sequence ends here.
            if (r.status != status::header) break;
            EXPECT_EQ(r.next.fragmented, s.next.fragmented);
            EXPECT_EQ(r.next.size, s.next.size);
            // Handing the result on is the caller's part of the contract; without it a
            // continuation would be reported as having no message.
            state = r.next;
        }
    }
}

// What decides a header is its first bytes only: every shorter prefix asks
// for exactly the bytes still missing (or already shows the violations), and
// bytes after the header change nothing.
TEST(WsFrame, SplitInputDecodesLikeWholeInput) {
    // Covers the accepted, tooBig, badLength and violation results, in all three length forms.
    const std::vector<std::pair<std::string, wsMessageState>> inputs = {
        {head(fin | 1, 0), fresh},
        {head(fin | 1, 125), fresh},
        {head(1, 300), fresh},
        {head(fin | 0, 70000), inMessage},
        {head(fin | 2, 5, 64), fresh},
        {head(fin | 1, linkLimit + 1), fresh},
        {head(fin | 1, ~uint64_t(0)), fresh},
        {head(fin | 9, 3), inMessage},
        {head(fin | rsv1 | 1, 300), fresh},
        {head(8, 200, 0, maskBit), fresh},
    };
    for (const auto& [whole, state] : inputs) {
        SCOPED_TRACE(testing::PrintToString(whole));
        const wsHeaderResult full = wsDecodeHeader(whole, state, linkLimit);
        // Each input is a complete header, so its result can serve as the reference for the
        // prefixes below.
        ASSERT_NE(full.status, status::needMore);
        // Adds what looks like the start of another frame, as when several frames arrive in one
        // read.
        const std::string longer = whole + bytes({0x81, 0x05, 'x'});
        const wsHeaderResult more = wsDecodeHeader(longer, state, linkLimit);
        EXPECT_EQ(more.status, full.status);
        EXPECT_EQ(more.violations, full.violations);
        EXPECT_EQ(more.header.payloadLength, full.header.payloadLength);
        EXPECT_EQ(more.header.headerSize, full.header.headerSize);
        // Tries every strict prefix, from the empty one to the one that lacks a single byte.
        for (size_t n = 0; n < whole.size(); ++n) {
            const wsHeaderResult part = wsDecodeHeader(whole.substr(0, n), state, linkLimit);
            // Nothing is judged on fewer than two bytes, not even the RSV bits, which are all in
            // the first.
            if (n < 2) {
                EXPECT_EQ(part.status, status::needMore) << n;
                EXPECT_EQ(part.more, 2 - n) << n;
            } else if (full.status == status::violation) {
                // From two bytes on the violations are complete, even while the extended length is
                // still missing.
                EXPECT_EQ(part.status, status::violation) << n;
                EXPECT_EQ(part.violations, full.violations) << n;
            } else {
                EXPECT_EQ(part.status, status::needMore) << n;
                // A ten-byte header cut after four bytes asks for six. This also holds for tooBig
                // and badLength, which cannot be known before the full length is there.
                EXPECT_EQ(part.more, full.header.headerSize - n) << n;
            }
        }
    }
}

// The code goes first, high byte first: 1000 is 0x03 0xE8. The reason follows without a
// terminator. The code must be between 0 and 65535 to fit the two bytes.
std::string closePayload(int code, std::string_view reason = "") {
    return bytes({code >> 8, code & 0xFF}) + std::string(reason);
}

// Both sides of every accepted range of close codes, and the ends of the
// two-byte range.
TEST(WsFrame, CloseCodes) {
    // Accepted and refused codes lie side by side: 1003 and 1004, 1006 and 1007, 1013 and 1014,
    // 2999 and 3000, 4999 and 5000.
    const std::vector<std::pair<int, bool>> cases = {
        {0, false},   {999, false},  {1000, true},  {1001, true},  {1002, true},
        {1003, true}, {1004, false}, {1005, false}, {1006, false}, {1007, true},
        {1010, true}, {1013, true},  {1014, false}, {1015, false}, {2999, false},
        {3000, true}, {4000, true},  {4999, true},  {5000, false}, {65535, false},
    };
    for (const auto& [code, accepted] : cases) {
        SCOPED_TRACE(code);
        const wsCloseResult r = wsDecodeClose(closePayload(code, "bye"));
        // The code is reported even when it is refused, so a caller must look at the violations
        // and not at the code alone.
        EXPECT_EQ(r.code, code);
        const list want = accepted ? list{} : list{"bad close code " + std::to_string(code)};
        EXPECT_EQ(r.violations, want);
    }
}

TEST(WsFrame, ClosePayloads) {
    struct closeCase {
        const char* name;
        std::string payload;
        int code;
        list violations;
    };
    // Fewer than two bytes give code -1 and no violation. The longest reason has 123 bytes, which
    // with the code makes 125, the most a control frame may carry. A refused code ends the check,
    // so the bad reason behind 1005 is not reported as well.
    const std::vector<closeCase> cases = {
        {"empty: no status", "", -1, {}},
        {"one byte: no status", bytes({0x03}), -1, {}},
        {"status alone", closePayload(1000), 1000, {}},
        {"ASCII reason", closePayload(1001, "going away"), 1001, {}},
        {"multi-byte reason", closePayload(4000, "\xE2\x82\xAC \xF0\x9F\x98\x80"), 4000, {}},
        {"longest reason", closePayload(1000, std::string(123, 'r')), 1000, {}},
        {"stray byte", closePayload(1000, "ok\xFF"), 1000, {"invalid utf8 payload in close frame"}},
        {"cut rune", closePayload(3000, "\xE2\x82"), 3000, {"invalid utf8 payload in close frame"}},
        {"surrogate",
         closePayload(1000, "\xED\xA0\x80"),
         1000,
         {"invalid utf8 payload in close frame"}},
        {"bad code hides a bad reason", closePayload(1005, "\xFF"), 1005, {"bad close code 1005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wsCloseResult r = wsDecodeClose(c.payload);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.violations, c.violations);
    }
}

// Joins the violations with a comma and a space in the order given; an empty list gives an empty
// string.
TEST(WsFrame, CloseReasonJoinsViolations) {
    EXPECT_EQ(wsCloseReason({}), "");
    EXPECT_EQ(wsCloseReason({"bad MASK"}), "bad MASK");
    // Takes a real decoder result, so the joined text also shows the reporting order. The limit of
    // 0 plays no part, as the first two bytes settle the outcome.
    const wsHeaderResult r = wsDecodeHeader(head(fin | rsv2 | 3, 0, 0, maskBit), fresh, 0);
    EXPECT_EQ(wsCloseReason(r.violations), "RSV2 set, bad opcode 3, bad MASK");
}

}  // namespace

// The client's frames at each length form's edges: the header a server expects (mask bit set,
// shortest length form, the key after it), exactly wsFrameSize bytes, and the payload back when
// unmasked with the key, whatever the payload's length modulo 8 (the masking copies eight bytes
// at a time).
TEST(WsFrame, ClientFramesAreMaskedAndSizedExactly) {
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    // The lengths lie on both sides of 125 and 65535, where the header grows, and on both sides of
    // 8, where the first full block of masking ends. 70001 leaves one byte over after 8750 blocks.
    for (size_t len : {0, 1, 7, 8, 9, 125, 126, 127, 4096, 65535, 65536, 70001}) {
        std::string payload(len, '\0');
        // 131 is odd, so the pattern runs through all 256 byte values before it repeats, and a
        // byte that is moved or masked with the wrong key byte does not match.
        for (size_t i = 0; i < len; ++i)
            payload[i] = static_cast<char>(i * 131 + 7);
        // Header, four key bytes and payload: for 65536 bytes that is 10 + 4 + 65536 = 65550.
        const size_t size = wsFrameSize(len);
        std::string frame(size + 1, '\x55');  // one guard byte past the end
        const char* end = wsPutFrame(frame.data(), fin | wsOpText, payload, key);
        // ASSERT, because the checks below cut the frame at positions that assume this size. The
        // returned pointer must be one past the last byte written.
        ASSERT_EQ(static_cast<size_t>(end - frame.data()), size) << len;
        // An eight-byte write that runs past a payload's uneven end would overwrite this byte.
        EXPECT_EQ(frame[size], '\x55') << len;

        // head() writes the shortest form, so the comparison also fails if the client uses a
        // longer one than needed.
        std::string want = head(fin | wsOpText, len, 0, maskBit);
        // The explicit length keeps the key at four bytes, since it has no terminator.
        want.append(reinterpret_cast<const char*>(key), 4);
        ASSERT_EQ(frame.substr(0, want.size()), want) << len;
        std::string unmasked = frame.substr(want.size(), len);
        // XOR with the same key byte undoes the mask. i & 3 is i modulo 4, counted from the start
        // of the payload and not of the frame, so the header's length has no influence on it.
        for (size_t i = 0; i < len; ++i)
            unmasked[i] = static_cast<char>(unmasked[i] ^ key[i & 3]);
        EXPECT_EQ(unmasked, payload) << len;
    }
}

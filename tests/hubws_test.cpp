// The hub-side WebSocket pieces the fake peers share (tools/common/hubws): the accept value,
// header lookup in an upgrade request, the server frame writer and the client frame parser.
#include "hubws.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string masked(uint8_t op, std::string_view payload, std::array<uint8_t, 4> key,
                   bool fin = true) {
    std::string out;
    hubws::appendHead(out, {.op = op, .fin = fin, .length = payload.size(), .key = key});
    std::string body(payload);
    hubws::applyMask(body.data(), body.size(), key);
    return out + body;
}

}  // namespace

TEST(HubWs, AcceptValueAndBase64) {
    // The sample pair of the WebSocket protocol's own description, then the base64 test vectors.
    EXPECT_EQ(hubws::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_NE(hubws::acceptFor("dGhlIHNhbXBsZSBub25jZR=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Each padding case: the prefixes of "foobar", then bytes above 0x7f.
    const char* prefixes[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t n = 0; n < std::size(prefixes); ++n)
        EXPECT_EQ(hubws::base64(std::string_view("foobar").substr(0, n)), prefixes[n]) << n;
    EXPECT_EQ(hubws::base64(std::string("\xff\xfe\x00", 3)), "//4A");
    EXPECT_EQ(hubws::switchingProtocols("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(HubWs, HeaderLookupIgnoresCaseAndBlanks) {
    const std::string head =
        "GET /supply HTTP/1.1\r\n"
        "Host: 127.0.0.1:8765\r\n"
        "upgrade:websocket\r\n"
        "CONNECTION: keep-alive, Upgrade \t\r\n"
        "Sec-WebSocket-Key: \t dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Authorization: Bearer sk-1\r\n"
        "X-Empty:\r\n"
        "\r\n"
        "After: the head\r\n";
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"Host", "127.0.0.1:8765"},
        {"Upgrade", "websocket"},
        {"connection", "keep-alive, Upgrade"},
        {"sec-websocket-KEY", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Authorization", "Bearer sk-1"},
        {"X-Empty", ""},
        {"Sec-WebSocket-Version", std::nullopt},
        {"Authorization: Bearer", std::nullopt},
        {"GET /supply HTTP/1.1", std::nullopt},  // the request line is no header
        {"After", std::nullopt},                 // past the blank line
        {"Hos", std::nullopt},                   // a prefix of a name is not the name
    };
    for (const auto& [name, value] : rows)
        EXPECT_EQ(hubws::headerValue(head, name), value) << name;
    // Bare line feeds too.
    EXPECT_EQ(hubws::headerValue("GET / HTTP/1.1\nA: 1\nB: 2\n\n", "b"), "2");

    const std::tuple<std::string, std::string, bool> tokens[] = {
        {"Upgrade", "upgrade", true},
        {"keep-alive, UPGRADE", "upgrade", true},
        {"keep-alive,Upgrade ,x", "upgrade", true},
        {"h2c, WebSocket", "websocket", true},
        {"keep-alive", "upgrade", false},
        {"upgrades", "upgrade", false},
        {"", "upgrade", false},
        {"websocket2, web socket", "websocket", false},
    };
    for (const auto& [list, token, has] : tokens)
        EXPECT_EQ(hubws::hasToken(list, token), has) << list << " / " << token;
}

// Each length form at its edges, written by the server and read back by the parser.
TEST(HubWs, ServerFramesInEveryLengthForm) {
    const struct {
        size_t length;
        size_t headSize;
        uint8_t second;  // the second byte: the 7-bit length or its escape
    } rows[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        std::string payload(row.length, 'x');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 23);
        std::string f = hubws::frame(hubws::opBinary, payload, false);
        ASSERT_EQ(f.size(), row.headSize + row.length);
        EXPECT_EQ(uint8_t(f[0]), 0x02);        // no FIN, no RSV
        EXPECT_EQ(uint8_t(f[1]), row.second);  // never masked
        hubws::frameParser p;
        p.feed(f);
        hubws::frameHead h;
        std::string got;
        ASSERT_TRUE(p.next(h, got));
        EXPECT_EQ(h.op, hubws::opBinary);
        EXPECT_FALSE(h.fin);
        EXPECT_FALSE(h.masked);
        EXPECT_EQ(h.length, row.length);
        EXPECT_EQ(h.size, row.headSize);
        EXPECT_EQ(got, payload);
        EXPECT_EQ(p.buffered(), 0u);
    }
    // A forced long form and the bits a writer can set on purpose.
    std::string out;
    hubws::appendHead(out, {.op = hubws::opText, .rsv = 5, .length = 3, .lengthForm = 64});
    EXPECT_EQ(out, std::string("\xd1\x7f\0\0\0\0\0\0\0\x03", 10));
    EXPECT_EQ(hubws::closeFrame(1000, "bye"), std::string("\x88\x05\x03\xe8"
                                                          "bye",
                                                          7));
    EXPECT_EQ(hubws::closeFrame(std::nullopt), std::string("\x88\x00", 2));
}

// Masked client frames come back unmasked, whatever the key and the payload's alignment; masking
// in pieces at their offsets equals masking at once.
TEST(HubWs, MaskingRoundTrip) {
    const std::array<uint8_t, 4> keys[] = {
        {0, 0, 0, 0}, {0x12, 0x34, 0x56, 0x78}, {0xff, 0x00, 0xa5, 0x5a}};
    for (const auto& key : keys) {
        for (size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 17u, 300u}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, key " + std::to_string(key[0]));
            std::string payload;
            for (size_t i = 0; i < n; ++i)
                payload += static_cast<char>(i * 37 + 11);
            std::string f = masked(hubws::opText, payload, key);
            std::string body = f.substr(f.size() - n);
            if (n > 0 && key != std::array<uint8_t, 4>{0, 0, 0, 0}) {
                EXPECT_NE(body, payload);
            }
            std::string pieces = payload;
            for (size_t at = 0; at < n; at += 5)
                hubws::applyMask(pieces.data() + at, std::min<size_t>(5, n - at), key, at);
            EXPECT_EQ(pieces, body);

            hubws::frameParser p;
            p.feed(f);
            hubws::frameHead h;
            std::string got;
            ASSERT_TRUE(p.next(h, got));
            EXPECT_TRUE(h.masked);
            EXPECT_EQ(h.key, key);
            EXPECT_EQ(hubws::keyNumber(h), (uint32_t(key[0]) << 24) | (uint32_t(key[1]) << 16) |
                                               (uint32_t(key[2]) << 8) | key[3]);
            EXPECT_EQ(got, payload);
        }
    }
}

// Frames split anywhere: nothing comes out before a frame is whole, each comes out once, in
// order; the header is readable as soon as it is whole.
TEST(HubWs, SplitFramesFedByteByByte) {
    const std::array<uint8_t, 4> key = {0xa1, 0xb2, 0xc3, 0xd4};
    const std::vector<std::string> payloads = {"hello", std::string(200, 'p'), "",
                                               std::string(70000, 'q')};
    std::string stream;
    std::vector<size_t> ends, headEnds;
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string f = masked(i == 2 ? hubws::opPing : hubws::opText, payloads[i], key, i != 1);
        headEnds.push_back(stream.size() + hubws::parseHead(f)->size);
        stream += f;
        ends.push_back(stream.size());
    }
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "received into prepare()" : "fed");
        hubws::frameParser p;
        hubws::frameHead h;
        std::string got;
        size_t taken = 0;
        for (size_t at = 0; at < stream.size(); ++at) {
            if (direct) {
                *p.prepare(1) = stream[at];
                p.commit(1);
            } else {
                p.feed(std::string_view(stream).substr(at, 1));
            }
            ASSERT_EQ(p.head() != nullptr, at + 1 >= headEnds[taken]) << at;
            if (at + 1 < ends[taken]) {
                ASSERT_FALSE(p.next(h, got)) << at;
                continue;
            }
            ASSERT_TRUE(p.next(h, got)) << at;
            EXPECT_EQ(got, payloads[taken]);
            EXPECT_EQ(h.fin, taken != 1);
            EXPECT_EQ(h.op, taken == 2 ? hubws::opPing : hubws::opText);
            EXPECT_FALSE(p.next(h, got));
            ++taken;
        }
        EXPECT_EQ(taken, payloads.size());
        EXPECT_EQ(p.buffered(), 0u);
    }
    // All at once: the same frames in order.
    hubws::frameParser p;
    p.feed(stream);
    hubws::frameHead h;
    std::string got;
    for (const auto& want : payloads) {
        ASSERT_TRUE(p.next(h, got));
        EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(p.next(h, got));
}

/*
 * Checks sha1 against fixed digests and against OpenSSL's own SHA-1, and checks the WebSocket
 * accept key. Both digests pass through the same lower-case hex conversion, so the tests compare
 * readable strings.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "codecs/sha1.hpp"
#include "link/websocket.hpp"

using namespace connector;

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string ours(std::string_view data) {
    const auto d = sha1(data);
    return hex(d.data(), d.size());
}

std::string openssl(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The empty string can't equal a 40-digit digest, so a failed OpenSSL call fails the
    // comparison.
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return "";
    return hex(md, len);
}

}  // namespace

// The published vectors, and every length around the block and padding edges
// (55, 56, 63, 64, 119, 120 bytes ...) against OpenSSL's SHA-1.
TEST(Sha1, MatchesTheStandardAndOpenSsl) {
    EXPECT_EQ(ours(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(ours("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ours("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(ours(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    std::string data;
    for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(n);
        // Comparing before appending keeps data at exactly n bytes, the empty input included.
        EXPECT_EQ(ours(data), openssl(data));
        // 131 is odd, so the bytes (7, 138, 13, ...) take all 256 values before they repeat.
        data += static_cast<char>((n * 131 + 7) & 0xFF);
    }
}

// The accept key of the opening handshake's example.
TEST(Sha1, WebSocketAcceptKey) {
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

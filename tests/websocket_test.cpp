#include <gtest/gtest.h>

#include "link/websocket.hpp"

using namespace connector;

// The accept key of the opening handshake's example (RFC 6455, section 1.3).
TEST(WebSocket, AcceptKeyOfTheOpeningHandshakesExample) {
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

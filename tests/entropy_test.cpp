#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/entropy.hpp"

using namespace connector;

// Every byte asked for is written, also past the 256 bytes that getrandom
// always answers in one piece, and two draws differ.
TEST(Entropy, FillsEveryByteAskedFor) {
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(257), size_t(4096), size_t(100000)}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> a(n + 8, 0), b(n + 8, 0);
        ASSERT_TRUE(fillRandom(a.data(), n));
        ASSERT_TRUE(fillRandom(b.data(), n));
        // Nothing past the end is touched.
        for (size_t i = n; i < n + 8; ++i) {
            ASSERT_EQ(a[i], 0) << i;
        }
        // No run of 16 zero bytes is left unwritten (a chance of 2^-128 each).
        const unsigned char zeros[16] = {};
        for (size_t i = 0; i + 16 <= n; i += 16) {
            ASSERT_NE(std::memcmp(a.data() + i, zeros, 16), 0) << i;
        }
        if (n >= 16) {
            EXPECT_NE(std::memcmp(a.data(), b.data(), n), 0);
        }
    }
}

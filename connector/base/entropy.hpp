#pragma once

#include <cstddef>

namespace connector {

// Fills `out` with `n` bytes from the kernel's cryptographic source
// (getrandom), or from OpenSSL's generator where the kernel has none; false
// when neither gives them. A plain link needs random bytes (its handshake key,
// the mask keys) before anything else would set OpenSSL's generator up, which
// costs about a millisecond of the start.
bool fillRandom(unsigned char* out, size_t n);

}  // namespace connector

#include "base/entropy.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

namespace connector {

bool fillRandom(unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        // Requests over 256 bytes may come back short when a signal arrives.
        const ssize_t got = ::getrandom(out + done, n - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    if (done == n) return true;
    // A kernel without getrandom (before 3.17).
    return RAND_bytes(out + done, static_cast<int>(n - done)) == 1;
}

}  // namespace connector

// What the peer sources share beyond e2e_peers.hpp: blocking loopback sockets and two
// constants. Not for the benchmarks themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace e2e {

inline constexpr int64_t msNs = 1'000'000;
inline constexpr size_t npos = std::string::npos;

// Writes all `n` bytes (retrying on EINTR, no SIGPIPE); false when the socket fails.
bool sendAll(int fd, const char* p, size_t n);
bool sendAll(int fd, std::string_view s);
void noDelay(int fd);
// Receives on `fd` give up after `ns` (EAGAIN).
void recvTimeout(int fd, int64_t ns);
// A connected TCP socket to 127.0.0.1:`port` with Nagle off; -1 when it cannot connect.
int connectLoopback(int port);

}  // namespace e2e

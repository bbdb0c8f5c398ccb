// What the peer sources share beyond e2e_peers.hpp: blocking loopback sockets, TLS over an
// accepted one, and two constants. Not for the benchmarks themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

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

// The TLS side of a link: OpenSSL's connection over the accepted socket (which it does not own)
// and the application data records received on it.
struct linkTls {
    ssl_st* ssl = nullptr;
    int fd = -1;
    long records = 0;
    ~linkTls();
};

// Completes the server handshake on accepted socket `fd` by `deadlineNs`, retrying each time the
// socket's receive timeout passes. Null, with `error` set, when it fails.
std::shared_ptr<linkTls> acceptTls(ssl_ctx_st* ctx, int fd, int64_t deadlineNs, std::string& error);

// recv's contract over TLS: the bytes received, -1 with errno EAGAIN when nothing came before the
// receive timeout, 0 when the peer closed or the connection failed.
ssize_t tlsRecv(linkTls& t, char* p, size_t n);
// Writes all of `bytes`; false when the connection fails.
bool tlsSend(linkTls& t, std::string_view bytes);

}  // namespace e2e

// The link's TLS client, over buffers instead of a socket.
//
// OpenSSL reads the ciphertext the caller received from `in` and writes the
// records it makes to `out`; the caller moves bytes between those buffers and
// the socket. So a whole message is sealed in full records by one call and
// leaves in one send, instead of one record, one send and one turn of the
// loop at a time, and the same session can be driven by a test without a
// socket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace connector {

struct sslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using sslCtxPtr = std::unique_ptr<SSL_CTX, sslCtxFree>;
using sslPtr = std::unique_ptr<SSL, sslFree>;

struct tlsSession {
    sslPtr ssl;
    std::string in;  // ciphertext received and not yet taken by OpenSSL: in[inPos..inLen)
    size_t inPos = 0;
    size_t inLen = 0;
    bool inEnded = false;  // the peer closed its side of the connection
    std::string out;       // records made and not yet sent: out[outPos..]
    size_t outPos = 0;

    tlsSession() = default;
    tlsSession(const tlsSession&) = delete;  // OpenSSL holds its address
    tlsSession& operator=(const tlsSession&) = delete;
};

inline constexpr std::string_view proxyCertificateCnOnly =
    "proxy certificate names its host only in the subject CN, without a subjectAltName: refused";

// The link's client settings: TLS 1.2 or 1.3, no session cache or tickets,
// the peer verified against the system's trusted roots, its name taken from
// the certificate's subjectAltName only. Null on failure.
sslCtxPtr tlsClientContext();

// Sets the session up to dial `hostname`: its name is sent and the
// certificate must be for it (an IP literal: for that address, compared
// without a zone). False when the check cannot be set up: the dial must not
// go on without it.
bool tlsStart(tlsSession& s, SSL_CTX* ctx, const std::string& hostname);

enum class tlsStatus {
    ok,        // done (handshake), or bytes were produced (open)
    wantRead,  // more ciphertext must be received first
    closed,    // the peer sent its close alert
    failed,    // a protocol, verification or transport failure
};

// Advances the handshake; records to send may appear in `out` whatever the
// result.
tlsStatus tlsHandshake(tlsSession& s);

// Seals `n` bytes into records appended to `out`: ok, or wantRead when the
// peer has begun a new handshake (a TLS 1.2 renegotiation) whose next
// messages must be received first (then the same bytes are sealed again), or
// failed (then nothing more may be sealed).
tlsStatus tlsSeal(tlsSession& s, const char* p, size_t n);

struct tlsOpened {
    size_t n = 0;
    tlsStatus status = tlsStatus::failed;
};
// Opens records from `in` into up to `cap` bytes at `p`. Whatever the result,
// records to send may appear in `out`: the answers to the peer's handshake
// messages (a renegotiation) and alerts, which must go out at once.
tlsOpened tlsOpen(tlsSession& s, char* p, size_t cap);

// Room for `want` bytes of ciphertext from the peer; then tlsReceived says
// how many arrived (0: the peer closed its side).
char* tlsInputRoom(tlsSession& s, size_t want);
void tlsReceived(tlsSession& s, size_t n);

// Appends the close alert to `out`.
void tlsCloseNotify(tlsSession& s);

inline std::string_view tlsPending(const tlsSession& s) {
    return std::string_view(s.out).substr(s.outPos);
}
// Marks `n` bytes of tlsPending as sent.
void tlsSent(tlsSession& s, size_t n);

}  // namespace connector

// TLS on the fake proxy's end: a certificate made for the run, the server handshake and the
// record I/O over an accepted socket, and what sealing records costs OpenSSL in this process.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "e2e_peers.hpp"
#include "internal.hpp"

namespace e2e {

namespace {

// What OpenSSL's error queue holds, emptying it.
std::string openSslError(const char* otherwise) {
    std::string all;
    char buf[256];
    // ERR_get_error removes the oldest entry each time, so the text runs from the first error to
    // the last.
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        all += (all.empty() ? "" : "; ") + std::string(buf);
    }
    return all.empty() ? otherwise : all;
}

// A socket BIO of our own: sends without SIGPIPE, and a receive timeout (EAGAIN) is a retry,
// which SSL_read and SSL_accept report as SSL_ERROR_WANT_READ.
int bioWrite(BIO* b, const char* p, int n) {
    // Retry flags outlive a call, so a stale one would make a later hard failure look like a
    // timeout.
    BIO_clear_retry_flags(b);
    const int fd = static_cast<linkTls*>(BIO_get_data(b))->fd;
    for (;;) {
        ssize_t w = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        // A short write is fine: the count goes back to OpenSSL, which sends the rest in another
        // call.
        if (w >= 0) return int(w);
        if (errno != EINTR) return -1;
    }
}

int bioRead(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<linkTls*>(BIO_get_data(b))->fd;
    ssize_t r = ::recv(fd, p, size_t(n), 0);
    // The flag separates "nothing yet" from a failure. A return of 0, the peer's close, passes
    // through without it.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return int(r);
}

long bioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes the BIO during the handshake and takes anything but success as a failure, so
    // flush answers 1 although nothing is buffered here.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() {
    // Built once, on first use, and shared by all connections for the life of the process. A
    // failed build stays null, which makeTlsServer checks before it hands out a context.
    static BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "e2e socket");
        if (made) {
            BIO_meth_set_write(made, bioWrite);
            BIO_meth_set_read(made, bioRead);
            BIO_meth_set_ctrl(made, bioCtrl);
        }
        return made;
    }();
    return m;
}

// Counts the application data records read (each record's header passes here once).
void countRecord(int writing, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
    // The callback also sees records written and whole messages; only headers of incoming records
    // get past this line. The first header byte is the outer record type, which TLS 1.3 uses for
    // every encrypted record, handshake messages included.
    if (writing || contentType != SSL3_RT_HEADER || len < 1) return;
    if (static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
        ++static_cast<linkTls*>(arg)->records;
}

// err must be errno as saved right after the failed SSL call, since later calls may change it. A
// timeout shows either as the BIO's retry flag or as a system call error with one of these codes.
bool timedOut(int sslError, int err) {
    return sslError == SSL_ERROR_WANT_READ ||
           (sslError == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR));
}

bool addExtension(X509* x, int nid, const char* value) {
    X509V3_CTX c;
    X509V3_set_ctx_nodb(&c);
    // The certificate is both issuer and subject. The "hash" key identifier is computed from the
    // subject's public key, so the key must be set before that extension is added.
    X509V3_set_ctx(&c, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, value);
    bool ok = e && X509_add_ext(x, e, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed on success and failure alike.
    X509_EXTENSION_free(e);
    return ok;
}

// A self-signed certificate for 127.0.0.1 with `key`, valid from an hour ago for a week.
X509* selfSigned(EVP_PKEY* key) {
    X509* x = X509_new();
    if (!x) return nullptr;
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // This pointer belongs to the certificate: an entry added through it changes the subject in
    // place, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(x);
    const auto* cn = reinterpret_cast<const unsigned char*>("127.0.0.1");
    // The chain stops at the first failure, and its order matters: the name is filled before it is
    // copied to the issuer, and signing comes last because the signature covers all fields set
    // before it.
    bool ok = X509_set_version(x, X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400) && X509_set_pubkey(x, key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
              X509_set_issuer_name(x, name) == 1 &&
              addExtension(x, NID_basic_constraints, "critical,CA:TRUE") &&
              addExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
              addExtension(x, NID_ext_key_usage, "serverAuth") &&
              addExtension(x, NID_subject_key_identifier, "hash") &&
              addExtension(x, NID_subject_alt_name, "IP:127.0.0.1") &&
              X509_sign(x, key, EVP_sha256()) > 0;
    if (ok) return x;
    X509_free(x);
    return nullptr;
}

// CPU time of the calling thread, so time spent waiting or preempted does not count. Two readings
// can be subtracted only when both come from the same thread.
int64_t threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Ends in one of two states: a context and a certificate file with an empty error, or an error
// with neither. Only the certificate goes to disk; the private key stays in memory.
tlsServer makeTlsServer() {
    tlsServer t;
    char curve[] = "P-256";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    X509* cert = key ? selfSigned(key) : nullptr;
    // A writable array, because mkstemp replaces the X characters with the name it picked.
    char path[] = "/tmp/e2e-hub-cert-XXXXXX";
    int fd = cert ? ::mkstemp(path) : -1;
    if (fd >= 0) {
        t.certFile = path;
        FILE* f = ::fdopen(fd, "w");
        bool written = f && PEM_write_X509(f, cert) == 1;
        // fclose writes out what is still buffered, so its result counts as part of the write, and
        // it closes fd too. If fdopen failed, fd is still ours to close.
        if (f ? std::fclose(f) != 0 : ::close(fd) != 0) written = false;
        if (!written) t.error = "could not write the certificate to " + t.certFile;
    } else {
        t.error = cert ? "no temporary file for the certificate"
                       : "could not make a key and certificate: " + openSslError("unknown error");
    }
    if (t.error.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1 && socketMethod()) {
            // Whole records in one receive where they are there: fewer system calls here.
            SSL_CTX_set_read_ahead(ctx, 1);
            t.ctx = ctx;
        } else {
            SSL_CTX_free(ctx);
            t.error = "no TLS server context: " + openSslError("unknown error");
        }
    }
    // The context holds its own references to both, so these are dropped whether or not it was
    // made.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!t.error.empty() && !t.certFile.empty()) {
        std::remove(t.certFile.c_str());
        t.certFile.clear();
    }
    return t;
}

// Can be called again or after a failed makeTlsServer: a null context and an empty path are
// skipped.
void freeTlsServer(tlsServer& t) {
    SSL_CTX_free(t.ctx);
    t.ctx = nullptr;
    if (!t.certFile.empty()) std::remove(t.certFile.c_str());
    t.certFile.clear();
}

linkTls::~linkTls() {
    // Frees the BIO along with the connection, but leaves the socket open, since the BIO has no
    // destroy callback.
    SSL_free(ssl);
}

// The deadline is looked at only after a receive times out, so the socket needs a receive timeout,
// or a silent peer blocks this for good.
std::shared_ptr<linkTls> acceptTls(ssl_ctx_st* ctx, int fd, int64_t deadlineNs,
                                   std::string& error) {
    auto t = std::make_shared<linkTls>();
    t->fd = fd;
    t->ssl = SSL_new(ctx);
    BIO* bio = t->ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        error = "no TLS connection: " + openSslError("out of memory");
        return nullptr;
    }
    // The BIO and the message callback keep this raw address, so the linkTls must stay where it is
    // for as long as its ssl lives.
    BIO_set_data(bio, t.get());
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and the connection takes over the single reference.
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_msg_callback(t->ssl, countRecord);
    SSL_set_msg_callback_arg(t->ssl, t.get());
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls
        // would distort its answer.
        ERR_clear_error();
        int r = SSL_accept(t->ssl);
        if (r == 1) return t;
        const int err = errno;
        if (!timedOut(SSL_get_error(t->ssl, r), err)) {
            error = "TLS handshake failed: " + openSslError("the connection closed");
            return nullptr;
        }
        if (monoNs() > deadlineNs) {
            error = "no TLS handshake";
            return nullptr;
        }
    }
}

// Keeps the conventions of recv: a positive count, -1 with EAGAIN for a timeout, and 0 for the
// end. Other failures also come back as 0, so a caller cannot tell them from a close.
ssize_t tlsRecv(linkTls& t, char* p, size_t n) {
    ERR_clear_error();
    int r = SSL_read(t.ssl, p, int(std::min<size_t>(n, INT_MAX)));
    if (r > 0) return r;
    const int err = errno;
    if (timedOut(SSL_get_error(t.ssl, r), err)) {
        errno = EAGAIN;
        return -1;
    }
    ERR_clear_error();
    return 0;
}

bool tlsSend(linkTls& t, std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        // After a retry result nothing is removed from bytes, so the next call repeats the same
        // pointer and length, as OpenSSL requires.
        int n = SSL_write(t.ssl, bytes.data(), int(std::min<size_t>(bytes.size(), INT_MAX)));
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        int e = SSL_get_error(t.ssl, n);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

tlsFacts linkTlsFacts(const proxyLink& link) {
    tlsFacts f;
    // A link without TLS gets the default facts.
    if (!link.tls || !link.tls->ssl) return f;
    if (const SSL_CIPHER* c = SSL_get_current_cipher(link.tls->ssl))
        f.cipher = SSL_CIPHER_standard_name(c);
    f.version = SSL_get_version(link.tls->ssl);
    f.records = link.tls->records;
    return f;
}

// Seals records of the given size with a random key on this thread and returns the CPU
// milliseconds per million bytes of data.
sealCost measureSealing(const std::string& cipher, const std::string& version, size_t recordBytes,
                        size_t totalBytes) {
    sealCost cost;
    // The AEAD suites of TLS 1.3 and 1.2, by the end of their standard names
    // (TLS_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, ...).
    const EVP_CIPHER* aead = nullptr;
    if (cipher.ends_with("AES_128_GCM_SHA256"))
        aead = EVP_aes_128_gcm();
    else if (cipher.ends_with("AES_256_GCM_SHA384"))
        aead = EVP_aes_256_gcm();
    else if (cipher.ends_with("CHACHA20_POLY1305_SHA256"))
        aead = EVP_chacha20_poly1305();
    if (!aead) {
        cost.error = "no sealing reference for cipher suite " +
                     (cipher.empty() ? "(none)" : cipher) +
                     " (AES-GCM and ChaCha20-Poly1305 suites only)";
        return cost;
    }
    // Avoids a division by zero when the record count is worked out below.
    if (recordBytes == 0) recordBytes = 1;
    // TLS 1.3 seals the record's content type (one byte) after its data, with the 5-byte record
    // header as additional data; TLS 1.2 seals the data alone, with 13 bytes of additional data
    // (sequence number, type, version, length). Either adds a 16-byte tag.
    const bool tls13 = version == "TLSv1.3";
    // With 1000 data bytes, 1001 are sealed under TLS 1.3 and 1000 under TLS 1.2.
    const size_t sealed = recordBytes + (tls13 ? 1 : 0);
    std::vector<unsigned char> key(size_t(EVP_CIPHER_get_key_length(aead)));
    std::vector<unsigned char> iv(12), nonce(12), aad(tls13 ? 5 : 13), in(sealed), out(sealed + 32);
    unsigned char tag[16];
    RAND_bytes(key.data(), int(key.size()));
    RAND_bytes(iv.data(), int(iv.size()));
    RAND_bytes(in.data(), int(in.size()));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once, without a nonce, so that the timed loop leaves out the key
    // setup and changes only the nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx, aead, nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        cost.error = "could not set up " + cipher + ": " + openSslError("unknown error");
        return cost;
    }
    // Rounds down to whole records but does at least one: 1'000'000 bytes in records of 16'384
    // make 61.
    const size_t records = std::max<size_t>(1, totalBytes / recordBytes);
    bool ok = true;
    const int64_t t0 = threadCpuNs();
    for (uint64_t seq = 0; seq < records && ok; ++seq) {
        // The per-record nonce: the connection's IV with the record's sequence number mixed in.
        nonce = iv;
        // The number goes big-endian into the last eight of twelve bytes: 1 changes only byte 11,
        // 256 only byte 10. Each record thus gets its own nonce, which these ciphers need under
        // one key.
        for (int i = 0; i < 8; ++i)
            nonce[size_t(4 + i)] ^= static_cast<unsigned char>(seq >> (56 - 8 * i));
        int n = 0, last = 0;
        // The order is fixed: nonce, additional data (no output buffer), payload, final, and only
        // then the tag. The payload call overwrites the n left by the additional data, so final
        // writes after the payload.
        ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
             EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(sealed)) == 1 &&
             EVP_EncryptFinal_ex(ctx, out.data() + n, &last) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) == 1;
    }
    const int64_t t1 = threadCpuNs();
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        cost.error = "sealing with " + cipher + " failed: " + openSslError("unknown error");
        return cost;
    }
    const double mb = double(records * recordBytes) / 1e6;
    // Only data bytes count, not the type byte or tag: 1000 records of 1000 bytes are 1 MB, so
    // 2'000'000 ns give 2 ms per MB.
    cost.msPerMB = double(t1 - t0) / 1e6 / mb;
    return cost;
}

}  // namespace e2e

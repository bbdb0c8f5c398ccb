#include "link/tlssession.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/tls.hpp"

namespace connector {

namespace {

tlsSession& sessionOf(BIO* b) {
    return *static_cast<tlsSession*>(BIO_get_data(b));
}

// Records OpenSSL makes go to the end of `out`; it never has to wait.
int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
    tlsSession& s = sessionOf(b);
    BIO_clear_retry_flags(b);
    if (s.outPos == s.out.size()) {
        s.out.clear();
        s.outPos = 0;
    }
    s.out.append(data, n);
    *written = n;
    return 1;
}

// OpenSSL takes ciphertext from `in`; when it is empty, it must wait for more
// unless the peer has closed its side.
int bioRead(BIO* b, char* data, size_t n, size_t* got) {
    tlsSession& s = sessionOf(b);
    BIO_clear_retry_flags(b);
    size_t have = s.inLen - s.inPos;
    if (have == 0) {
        *got = 0;
        if (!s.inEnded) BIO_set_retry_read(b);
        return 0;
    }
    size_t k = std::min(n, have);
    std::memcpy(data, s.in.data() + s.inPos, k);
    s.inPos += k;
    *got = k;
    return 1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING: {
            const tlsSession& s = sessionOf(b);
            return static_cast<long>(s.inLen - s.inPos);
        }
        case BIO_CTRL_EOF: {
            const tlsSession& s = sessionOf(b);
            return s.inEnded && s.inLen == s.inPos;
        }
        default:
            return 0;
    }
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* bufferMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "link");
        if (!method) return method;
        BIO_meth_set_write_ex(method, bioWrite);
        BIO_meth_set_read_ex(method, bioRead);
        BIO_meth_set_ctrl(method, bioCtrl);
        BIO_meth_set_create(method, bioCreate);
        return method;
    }();
    return m;
}

bool setPeerIdentity(SSL* ssl, const std::string& hostname) {
    boost::system::error_code notAddress;
    (void)boost::asio::ip::make_address(hostname, notAddress);
    if (notAddress)
        return SSL_set_tlsext_host_name(ssl, hostname.c_str()) == 1 &&
               SSL_set1_host(ssl, hostname.c_str()) == 1;
    std::string address = hostname.substr(0, hostname.find('%'));
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
}

// What a failed call means; the thread's error queue is left empty for the
// next OpenSSL user (curl shares it).
tlsStatus failure(const tlsSession& s, int ret) {
    int e = SSL_get_error(s.ssl.get(), ret);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ && !s.inEnded) return tlsStatus::wantRead;
    if (e == SSL_ERROR_ZERO_RETURN) return tlsStatus::closed;
    return tlsStatus::failed;
}

// The hub's certificate must name it in its subjectAltName.
int verifyPeer(int ok, X509_STORE_CTX* store) {
    static bool said = false;
    return requireSubjectAltName(ok, store, proxyCertificateCnOnly, said);
}

}  // namespace

sslCtxPtr tlsClientContext() {
    sslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
        return nullptr;
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    const auto& roots = trustedRoots();
    SSL_CTX_load_verify_locations(c, roots.file.empty() ? nullptr : roots.file.c_str(),
                                  roots.dir.empty() ? nullptr : roots.dir.c_str());
    ERR_clear_error();  // a missing roots file or directory: the handshake fails
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, verifyPeer);
    return ctx;
}

bool tlsStart(tlsSession& s, SSL_CTX* ctx, const std::string& hostname) {
    BIO_METHOD* method = bufferMethod();
    if (!method) return false;
    s.ssl.reset(SSL_new(ctx));
    if (!s.ssl) return false;
    BIO* b = BIO_new(method);
    if (!b) return false;
    BIO_set_data(b, &s);
    SSL_set_bio(s.ssl.get(), b, b);  // one reference for both directions
    SSL_set_connect_state(s.ssl.get());
    // OpenSSL's own record buffers are given back between calls: a message
    // is sealed in one call, so this costs one allocation per message, and a
    // link holds no more memory than before between messages.
    SSL_set_mode(s.ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    bool ok = setPeerIdentity(s.ssl.get(), hostname);
    ERR_clear_error();
    return ok;
}

tlsStatus tlsHandshake(tlsSession& s) {
    ERR_clear_error();
    int r = SSL_do_handshake(s.ssl.get());
    if (r == 1) return tlsStatus::ok;
    tlsStatus st = failure(s, r);
    return st == tlsStatus::closed ? tlsStatus::failed : st;
}

tlsStatus tlsSeal(tlsSession& s, const char* p, size_t n) {
    ERR_clear_error();
    // Records are never refused by `out`, so a write takes everything at once;
    // only a handshake the peer began can hold it up, before any of it is sealed.
    size_t w = 0;
    int r = n == 0 ? 1 : SSL_write_ex(s.ssl.get(), p, n, &w);
    if (r == 1) return tlsStatus::ok;
    tlsStatus st = failure(s, r);
    return st == tlsStatus::wantRead ? st : tlsStatus::failed;
}

tlsOpened tlsOpen(tlsSession& s, char* p, size_t cap) {
    size_t got = 0;
    ERR_clear_error();
    int r = SSL_read_ex(s.ssl.get(), p, cap, &got);
    if (r == 1) return {got, tlsStatus::ok};
    return {0, failure(s, r)};
}

char* tlsInputRoom(tlsSession& s, size_t want) {
    if (s.inPos == s.inLen) {
        s.inPos = s.inLen = 0;
    } else if (s.inPos > 0) {
        std::memmove(s.in.data(), s.in.data() + s.inPos, s.inLen - s.inPos);
        s.inLen -= s.inPos;
        s.inPos = 0;
    }
    if (s.in.size() < s.inLen + want) s.in.resize(s.inLen + want);
    return s.in.data() + s.inLen;
}

void tlsReceived(tlsSession& s, size_t n) {
    if (n == 0) s.inEnded = true;
    s.inLen += n;
}

void tlsCloseNotify(tlsSession& s) {
    (void)SSL_shutdown(s.ssl.get());
    ERR_clear_error();
}

void tlsSent(tlsSession& s, size_t n) {
    s.outPos += n;
    if (s.outPos == s.out.size()) {
        s.out.clear();
        s.outPos = 0;
    }
}

}  // namespace connector

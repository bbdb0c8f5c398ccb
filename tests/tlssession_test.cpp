// The link's TLS client over buffers, against an OpenSSL server in the same
// process: the handshake and its failures, records made per message, reads in
// pieces, a key update, the close alert, and ciphertext that ends or breaks.
#include "link/tlssession.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "linkrig.hpp"

using namespace connector;

namespace {

struct server {
    sslCtxPtr ctx;
    sslPtr ssl;
    BIO* in = nullptr;   // what the client sent; owned by ssl
    BIO* out = nullptr;  // what the server made; owned by ssl
};

server makeServer(const std::string& cert, const std::string& key) {
    server s;
    s.ctx.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(s.ctx.get(), cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(s.ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    s.ssl.reset(SSL_new(s.ctx.get()));
    s.in = BIO_new(BIO_s_mem());
    s.out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(s.in, -1);  // empty means "wait", not "end"
    SSL_set_bio(s.ssl.get(), s.in, s.out);
    SSL_set_accept_state(s.ssl.get());
    return s;
}

// The server's output, handed to the client in pieces of at most `piece` bytes.
std::vector<std::string> serverOutput(server& s, size_t piece) {
    std::vector<std::string> pieces;
    char buf[4096];
    std::string all;
    int n;
    while ((n = BIO_read(s.out, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at < all.size(); at += piece)
        pieces.push_back(all.substr(at, piece));
    return pieces;
}

void give(tlsSession& c, std::string_view bytes) {
    char* room = tlsInputRoom(c, bytes.size() + 7);
    std::memcpy(room, bytes.data(), bytes.size());
    tlsReceived(c, bytes.size());
}

// Moves what each side made to the other.
void pump(tlsSession& c, server& s) {
    std::string_view p = tlsPending(c);
    if (!p.empty()) BIO_write(s.in, p.data(), static_cast<int>(p.size()));
    tlsSent(c, p.size());
    for (const auto& piece : serverOutput(s, 1 << 20))
        give(c, piece);
}

// The records in `wire`: their types and plaintext-side lengths.
struct record {
    int type;
    size_t length;
};
std::vector<record> records(std::string_view wire) {
    std::vector<record> r;
    while (wire.size() >= 5) {
        size_t len =
            (static_cast<unsigned char>(wire[3]) << 8) | static_cast<unsigned char>(wire[4]);
        r.push_back({static_cast<unsigned char>(wire[0]), len});
        wire.remove_prefix(std::min(wire.size(), 5 + len));
    }
    return r;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) % 251);
    return s;
}

struct world {
    std::optional<linkrig::testCa> ca;
    sslCtxPtr clientCtx;
    tlsSession client;
    server srv;

    // Sets both sides up; the client trusts the test CA.
    bool start(const std::string& name, bool wrongName = false) {
        std::string why;
        ca = linkrig::makeTestCa(why);
        if (!ca) {
            ADD_FAILURE() << why;
            return false;
        }
        clientCtx = tlsClientContext();
        if (!clientCtx) return false;
        SSL_CTX_load_verify_locations(clientCtx.get(), ca->pki.caCert.c_str(), nullptr);
        srv = wrongName ? makeServer(ca->pki.wrongNameCert, ca->pki.wrongNameKey)
                        : makeServer(ca->pki.serverCert, ca->pki.serverKey);
        return tlsStart(client, clientCtx.get(), name);
    }

    // Runs the handshake to its end; the client's last status.
    tlsStatus handshake() {
        tlsStatus st = tlsStatus::wantRead;
        for (int turn = 0; turn < 10; ++turn) {
            st = tlsHandshake(client);
            pump(client, srv);
            if (st != tlsStatus::wantRead) break;
            SSL_do_handshake(srv.ssl.get());
            pump(client, srv);
        }
        ERR_clear_error();
        return st;
    }

    // Everything the client sent, opened by the server.
    std::string serverReads() {
        pump(client, srv);
        std::string got;
        char buf[65536];
        size_t n;
        while (SSL_read_ex(srv.ssl.get(), buf, sizeof buf, &n) == 1)
            got.append(buf, n);
        ERR_clear_error();
        return got;
    }
};

}  // namespace

TEST(TlsSession, HandshakeChecksThePeersName) {
    struct row {
        const char* name;
        const char* dial;
        bool wrongName;
        tlsStatus want;
    };
    for (const row& r : std::vector<row>{
             {"address", "127.0.0.1", false, tlsStatus::ok},
             {"host name", "localhost", false, tlsStatus::ok},
             {"zoned address literal", "::1%lo", false, tlsStatus::ok},
             {"another host name", "elsewhere.invalid", false, tlsStatus::failed},
             {"certificate for another name", "127.0.0.1", true, tlsStatus::failed},
         }) {
        SCOPED_TRACE(r.name);
        world w;
        ASSERT_TRUE(w.start(r.dial, r.wrongName));
        EXPECT_EQ(w.handshake(), r.want);
    }
}

TEST(TlsSession, AMessageIsSealedInFullRecords) {
    world w;
    ASSERT_TRUE(w.start("localhost"));
    ASSERT_EQ(w.handshake(), tlsStatus::ok);
    (void)w.serverReads();  // the handshake's last flight

    for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{45000}, size_t{100000}}) {
        SCOPED_TRACE(size);
        std::string msg = pattern(size, static_cast<int>(size));
        ASSERT_EQ(tlsSeal(w.client, msg.data(), msg.size()), tlsStatus::ok);
        auto recs = records(tlsPending(w.client));
        ASSERT_EQ(recs.size(), (size + 16383) / 16384);
        for (const auto& rec : recs)
            EXPECT_EQ(rec.type, 23);  // application data
        EXPECT_EQ(w.serverReads(), msg);
        EXPECT_TRUE(tlsPending(w.client).empty());
    }
}

TEST(TlsSession, ReadsAcrossPiecesOfAnySize) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(piece);
        world w;
        ASSERT_TRUE(w.start("127.0.0.1"));
        ASSERT_EQ(w.handshake(), tlsStatus::ok);
        std::string msg = pattern(70000, 3);
        size_t written;
        ASSERT_EQ(SSL_write_ex(w.srv.ssl.get(), msg.data(), msg.size(), &written), 1);
        std::string got;
        std::vector<char> buf(10000);
        for (const auto& p : serverOutput(w.srv, piece)) {
            give(w.client, p);
            for (;;) {
                tlsOpened r = tlsOpen(w.client, buf.data(), buf.size());
                if (r.status == tlsStatus::wantRead) break;
                ASSERT_EQ(r.status, tlsStatus::ok);
                got.append(buf.data(), r.n);
            }
        }
        EXPECT_EQ(got, msg);
    }
}

// A key update the server asks for is answered by the client's next records,
// and both directions go on with the new keys.
TEST(TlsSession, KeyUpdateIsAnswered) {
    world w;
    ASSERT_TRUE(w.start("localhost"));
    ASSERT_EQ(w.handshake(), tlsStatus::ok);
    (void)w.serverReads();
    ASSERT_EQ(SSL_key_update(w.srv.ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
    size_t written;
    ASSERT_EQ(SSL_write_ex(w.srv.ssl.get(), "after", 5, &written), 1);
    pump(w.client, w.srv);
    char buf[64];
    tlsOpened r = tlsOpen(w.client, buf, sizeof buf);
    ASSERT_EQ(r.status, tlsStatus::ok);
    EXPECT_EQ(std::string(buf, r.n), "after");
    // The client's own key update goes out ahead of its next record.
    ASSERT_EQ(tlsSeal(w.client, "reply", 5), tlsStatus::ok);
    EXPECT_EQ(records(tlsPending(w.client)).size(), 2u);
    EXPECT_EQ(w.serverReads(), "reply");
    ASSERT_EQ(SSL_write_ex(w.srv.ssl.get(), "again", 5, &written), 1);
    pump(w.client, w.srv);
    r = tlsOpen(w.client, buf, sizeof buf);
    ASSERT_EQ(r.status, tlsStatus::ok);
    EXPECT_EQ(std::string(buf, r.n), "again");
}

// A TLS 1.2 server that renegotiates: opening its HelloRequest leaves the client's hello in
// `out` to be sent at once; a write while the new handshake runs is held (wantRead) and sealed
// once the server's answer is opened; both directions go on with the new keys.
TEST(TlsSession, RenegotiationIsAnsweredAndHoldsWritesUntilItEnds) {
    world w;
    ASSERT_TRUE(w.start("localhost"));
    ASSERT_EQ(SSL_set_max_proto_version(w.srv.ssl.get(), TLS1_2_VERSION), 1);
    ASSERT_EQ(w.handshake(), tlsStatus::ok);
    ASSERT_EQ(w.serverReads(), "");
    ASSERT_EQ(SSL_renegotiate(w.srv.ssl.get()), 1);
    ASSERT_EQ(SSL_do_handshake(w.srv.ssl.get()), 1);  // the HelloRequest
    pump(w.client, w.srv);
    char buf[64];
    EXPECT_EQ(tlsOpen(w.client, buf, sizeof buf).status, tlsStatus::wantRead);
    auto made = records(tlsPending(w.client));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].type, 22);  // the client's hello, a handshake record
    EXPECT_EQ(tlsSeal(w.client, "held", 4), tlsStatus::wantRead);
    // The server answers the hello; the client's next read finishes its part.
    EXPECT_EQ(w.serverReads(), "");
    pump(w.client, w.srv);
    EXPECT_EQ(tlsOpen(w.client, buf, sizeof buf).status, tlsStatus::wantRead);
    EXPECT_FALSE(tlsPending(w.client).empty());
    EXPECT_EQ(w.serverReads(), "");  // takes the client's Finished, sends its own
    pump(w.client, w.srv);
    EXPECT_EQ(tlsOpen(w.client, buf, sizeof buf).status, tlsStatus::wantRead);
    ASSERT_EQ(tlsSeal(w.client, "held", 4), tlsStatus::ok);
    EXPECT_EQ(w.serverReads(), "held");
    EXPECT_EQ(SSL_renegotiate_pending(w.srv.ssl.get()), 0);
    size_t written;
    ASSERT_EQ(SSL_write_ex(w.srv.ssl.get(), "after", 5, &written), 1);
    pump(w.client, w.srv);
    tlsOpened r = tlsOpen(w.client, buf, sizeof buf);
    ASSERT_EQ(r.status, tlsStatus::ok);
    EXPECT_EQ(std::string(buf, r.n), "after");
}

TEST(TlsSession, CloseAlertsBothWays) {
    world w;
    ASSERT_TRUE(w.start("localhost"));
    ASSERT_EQ(w.handshake(), tlsStatus::ok);
    (void)w.serverReads();
    tlsCloseNotify(w.client);
    auto recs = records(tlsPending(w.client));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 23);  // TLS 1.3 hides the alert's type
    char buf[16];
    size_t n;
    pump(w.client, w.srv);
    EXPECT_NE(SSL_read_ex(w.srv.ssl.get(), buf, sizeof buf, &n), 1);
    EXPECT_EQ(SSL_get_error(w.srv.ssl.get(), 0), SSL_ERROR_ZERO_RETURN);
    ERR_clear_error();

    world v;
    ASSERT_TRUE(v.start("localhost"));
    ASSERT_EQ(v.handshake(), tlsStatus::ok);
    (void)v.serverReads();
    SSL_shutdown(v.srv.ssl.get());
    pump(v.client, v.srv);
    EXPECT_EQ(tlsOpen(v.client, buf, sizeof buf).status, tlsStatus::closed);
}

// Ciphertext that breaks or ends inside a record fails the read; it never
// asks for more once the peer has closed its side.
TEST(TlsSession, BrokenOrCutCiphertextFails) {
    struct row {
        const char* name;
        size_t keep;      // bytes of the server's record kept
        int flip;         // byte to corrupt, or -1
        int mask;         // its bits to flip
        bool end;         // the peer's side closes after them
        tlsStatus first;  // the read's status
    };
    for (const row& r : std::vector<row>{
             {"whole record, then the end", 1000000, -1, 0, true, tlsStatus::ok},
             {"cut in its header", 3, -1, 0, true, tlsStatus::failed},
             {"cut in its body", 20, -1, 0, true, tlsStatus::failed},
             {"cut, peer still open", 20, -1, 0, false, tlsStatus::wantRead},
             {"a flipped byte", 1000000, 30, 0x40, false, tlsStatus::failed},
             {"a length past the largest record", 1000000, 3, 0x80, false, tlsStatus::failed},
             {"a longer length, peer still open", 1000000, 3, 0x20, false, tlsStatus::wantRead},
         }) {
        SCOPED_TRACE(r.name);
        world w;
        ASSERT_TRUE(w.start("localhost"));
        ASSERT_EQ(w.handshake(), tlsStatus::ok);
        // The server's last handshake records (its tickets) are taken first,
        // so that only the message's record is cut or broken.
        (void)w.serverReads();
        pump(w.client, w.srv);
        char buf[64];
        ASSERT_EQ(tlsOpen(w.client, buf, sizeof buf).status, tlsStatus::wantRead);
        size_t written;
        ASSERT_EQ(SSL_write_ex(w.srv.ssl.get(), "a short message", 15, &written), 1);
        std::string wire;
        for (const auto& p : serverOutput(w.srv, 1 << 20))
            wire += p;
        wire.resize(std::min(wire.size(), r.keep));
        if (r.flip >= 0) wire[static_cast<size_t>(r.flip)] ^= static_cast<char>(r.mask);
        give(w.client, wire);
        if (r.end) tlsReceived(w.client, 0);
        tlsOpened o = tlsOpen(w.client, buf, sizeof buf);
        EXPECT_EQ(o.status, r.first);
        if (r.first == tlsStatus::ok) {
            EXPECT_EQ(std::string(buf, o.n), "a short message");
            // The end without a close alert is a failure, not a clean close.
            EXPECT_EQ(tlsOpen(w.client, buf, sizeof buf).status, tlsStatus::failed);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left behind for curl
    }
}

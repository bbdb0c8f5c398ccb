#include "link/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "base/entropy.hpp"
#include "base/text.hpp"
#include "codecs/base64.hpp"
#include "codecs/wsframe.hpp"
#include "link/resolve.hpp"
#include "link/tlssession.hpp"

namespace connector {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto handshakeLimit = 10s;
constexpr auto closeFrameLimit = 1s;
constexpr auto tlsCloseLimit = 5s;
// Plaintext sealed and sent at once: a whole message of the usual size, while
// a pong waits behind at most this much.
constexpr size_t tlsBatch = 64 * 1024;
// What a record adds to its plaintext, at most: TLS 1.2's AES-GCM adds a
// header, an explicit nonce and a tag (29 bytes); TLS 1.3 adds 22.
constexpr size_t tlsRecordOverhead = 32;
// Ciphertext asked of the socket at once: more than a whole record.
constexpr size_t tlsReadRoom = 32 * 1024;

// Mask keys only need to be unpredictable to intermediaries; they come from the
// same cryptographic source as handshake keys, in batches.
struct randomPool {
    unsigned char bytes[4096];
    size_t used = sizeof bytes;

    void take(unsigned char* out, size_t n) {
        if (used + n > sizeof bytes) {
            fillRandom(bytes, sizeof bytes);
            used = 0;
        }
        std::memcpy(out, bytes + used, n);
        used += n;
    }
};

randomPool& rng() {
    static randomPool pool;
    return pool;
}

// Writes one client frame at `p` (wsFrameSize(payload.size()) bytes) under a fresh mask key;
// returns its end.
char* putFrame(char* p, uint8_t first, std::string_view payload) {
    unsigned char key[4];
    rng().take(key, 4);
    return wsPutFrame(p, first, payload, key);
}

bool hasToken(const http::response_parser<http::empty_body>::value_type& res, http::field name,
              std::string_view token) {
    for (auto it = res.find(name); it != res.end() && it->name() == name; ++it) {
        std::string_view v = it->value();
        while (!v.empty()) {
            size_t comma = v.find(',');
            if (equalsAsciiFold(trimOws(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Writes what a non-blocking send takes at once; 0 when it takes nothing (or
// fails: the write that follows reports the error).
size_t tryWriteNow(tcp::socket& s, const char* p, size_t n) {
    ssize_t w = ::send(s.native_handle(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return w > 0 ? static_cast<size_t>(w) : 0;
}

void setSocketOptions(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::keep_alive(true), ec);
    int fd = s.native_handle();
    int idle = 15, intvl = 15, cnt = 9;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

}  // namespace

struct wsLink {
    asio::any_io_executor ex;
    tcp::socket sock;
    sslCtxPtr sslCtx;
    std::optional<tlsSession> tls;  // for "wss": every byte on the socket goes through it

    context ioCtx;  // every read and write is bound to it; ended by wsClose

    // Reading.
    std::string rbuf;
    size_t rpos = 0;
    size_t readLimit = 0;
    monoClock::time_point readDeadline = monoClock::time_point::max();
    bool readFailed = false;
    bool filling = false;  // a task is taking bytes from the socket into rbuf
    pingHandler onPing;

    // A write held up by the peer's renegotiation waits for the records the
    // reader opens next: `opened` counts the reader's calls into the TLS
    // session, `tlsProgress` wakes the waiting write after each.
    uint64_t opened = 0;
    bool awaitingProgress = false;
    asio::steady_timer tlsProgress;
    int flushing = 0;  // tasks sending the session's records; each sends all there are

    // Writing.
    asyncMutex frameMu;  // keeps every frame whole on the wire
    bool writeFailed = false;
    bool writing = false;
    std::string wbuf;  // the message being written: its first wlen bytes
    size_t wlen = 0;
    std::vector<size_t> frameEnds;

    // Closing.
    bool closing = false;
    bool closed = false;
    asio::steady_timer closedSignal;

    explicit wsLink(asio::any_io_executor e)
        : ex(e),
          sock(e),
          ioCtx(newContext(e)),
          tlsProgress(e, monoClock::time_point::max()),
          closedSignal(e, monoClock::time_point::max()) {}

    template <class Buffers>
    auto readSome(const Buffers& b, const context& c) {
        return bound(c, [&](auto tok) { return sock.async_read_some(b, tok); });
    }
    template <class Buffers>
    auto writeSome(const Buffers& b, const context& c) {
        return bound(c, [&](auto tok) { return sock.async_write_some(b, tok); });
    }
};

std::string wsOpeningRequest(const urlParts& url, std::string_view authorization,
                             std::string_view userAgent, std::string_view key) {
    std::string r;
    r += "GET ";
    r += requestTarget(url);
    r += " HTTP/1.1\r\nHost: ";
    r += url.host;
    r += "\r\nUser-Agent: ";
    r += userAgent;
    r += "\r\nAuthorization: ";
    r += authorization;
    r += "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
    return r;
}

std::string wsAcceptFor(std::string_view key) {
    std::string s(key);
    s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    std::string out;
    // An empty key never matches an answer's (a failure here is not expected: SHA-1 is in
    // OpenSSL's default provider).
    if (EVP_Digest(s.data(), s.size(), digest, &size, EVP_sha1(), nullptr) != 1) return out;
    base64Encode(out, std::string_view(reinterpret_cast<const char*>(digest), size));
    return out;
}

namespace {

// Sends the records the TLS session has made, at once as far as the socket
// takes them, then as it drains; false on failure or at the end of `c`.
asio::awaitable<bool> flushTls(wsLink& l, const context& c) {
    tlsSession& t = *l.tls;
    ++l.flushing;
    struct done {
        int& n;
        ~done() { --n; }
    } leave{l.flushing};
    for (;;) {
        std::string_view p = tlsPending(t);
        if (p.empty()) co_return true;
        if (ended(c)) co_return false;
        ssize_t w = ::send(l.sock.native_handle(), p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            tlsSent(t, static_cast<size_t>(w));
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
        auto [ec] = co_await bound(
            c, [&](auto tok) { return l.sock.async_wait(tcp::socket::wait_write, tok); });
        if (ec) co_return false;
    }
}

// Receives more ciphertext for the TLS session; its end is passed on as such.
asio::awaitable<bool> receiveTls(wsLink& l, const context& c) {
    char* room = tlsInputRoom(*l.tls, tlsReadRoom);
    auto [ec, n] = co_await l.readSome(asio::buffer(room, tlsReadRoom), c);
    if (ec && ec != asio::error::eof) co_return false;
    tlsReceived(*l.tls, ec ? 0 : n);
    co_return true;
}

asio::awaitable<bool> fill(wsLink& l, const context& c);

// Seals bytes that a new handshake held up (tlsSeal said wantRead): a hub
// that renegotiates (TLS 1.2) holds writes until its next handshake messages
// are in. They are read by the task that reads the link when one does, else
// here, into the link's read buffer as any read would. False on failure or at
// the end of `c`.
asio::awaitable<bool> sealHeld(wsLink& l, const char* p, size_t n, const context& c) {
    for (;;) {
        const uint64_t opened = l.opened;
        bool flushed = co_await flushTls(l, c);
        if (!flushed) co_return false;
        if (l.opened == opened && !l.filling) {
            bool filled = co_await fill(l, c);
            if (!filled) co_return false;
        } else if (l.opened == opened) {
            l.awaitingProgress = true;
            co_await bound(c, [&](auto tok) { return l.tlsProgress.async_wait(tok); });
            if (ended(c)) co_return false;
        }
        // Otherwise the reader moved the handshake on meanwhile.
        tlsStatus st = tlsSeal(*l.tls, p, n);
        if (st != tlsStatus::wantRead) co_return st == tlsStatus::ok;
    }
}

// Writes bytes in full: sealed first over TLS. False on failure.
asio::awaitable<bool> writeAll(wsLink& l, const char* p, size_t n, const context& c) {
    if (l.tls) {
        tlsStatus st = tlsSeal(*l.tls, p, n);
        bool sealed = st == tlsStatus::ok;
        if (st == tlsStatus::wantRead) sealed = co_await sealHeld(l, p, n, c);
        if (!sealed) co_return false;
        co_return co_await flushTls(l, c);
    }
    size_t at = 0;
    while (at < n) {
        auto [ec, w] = co_await l.writeSome(asio::buffer(p + at, n - at), c);
        if (ec) co_return false;
        at += w;
    }
    co_return true;
}

// Reads opened bytes into `p`; 0 on failure or at the end.
asio::awaitable<size_t> readOpened(wsLink& l, char* p, size_t cap, const context& c) {
    for (;;) {
        // A key update the peer asks for is answered ahead of the next write.
        const size_t pending = tlsPending(*l.tls).size();
        tlsOpened r = tlsOpen(*l.tls, p, cap);
        ++l.opened;
        if (l.awaitingProgress) {
            l.awaitingProgress = false;
            l.tlsProgress.cancel();
        }
        // What the session made while reading (its part of a renegotiation,
        // an alert) goes out now: the peer waits for it, and so may a write.
        // A task already sending records sends these too.
        if (tlsPending(*l.tls).size() > pending && l.flushing == 0) {
            bool flushed = co_await flushTls(l, c);
            if (!flushed) co_return 0;
        }
        if (r.status == tlsStatus::ok) co_return r.n;
        if (r.status != tlsStatus::wantRead) co_return 0;
        bool received = co_await receiveTls(l, c);
        if (!received) co_return 0;
    }
}

// Reads more bytes into the link's buffer; false on failure.
asio::awaitable<bool> fill(wsLink& l, const context& c) {
    if (l.rpos > 0 && l.rpos == l.rbuf.size()) {
        l.rbuf.clear();
        l.rpos = 0;
    } else if (l.rpos > 65536 && l.rpos * 2 > l.rbuf.size()) {
        l.rbuf.erase(0, l.rpos);
        l.rpos = 0;
    }
    size_t have = l.rbuf.size();
    size_t want = std::max<size_t>(16384, l.rbuf.capacity() - have);
    l.rbuf.resize(have + want);
    if (l.tls) {
        l.filling = true;
        size_t n = co_await readOpened(l, l.rbuf.data() + have, want, c);
        l.filling = false;
        l.rbuf.resize(have + n);
        co_return n > 0;
    }
    auto [ec, n] = co_await l.readSome(asio::buffer(l.rbuf.data() + have, want), c);
    l.rbuf.resize(have + n);
    co_return !ec && n > 0;
}

}  // namespace

asio::awaitable<std::shared_ptr<wsLink>> wsDial(const context& ctx, const urlParts& url,
                                                std::string_view authorization,
                                                std::string_view userAgent) {
    auto ex = co_await asio::this_coro::executor;
    // The value goes into the opening request as it is: a line break would
    // add header lines of its own.
    if (authorization.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        co_return nullptr;
    context dialCtx = withTimeout(ctx, handshakeLimit);
    auto l = std::make_shared<wsLink>(ex);
    bool secure = url.scheme == "wss";
    std::string port = url.port.empty() ? (secure ? "443" : "80") : url.port;

    auto endpoints = co_await resolveHost(dialCtx, url.hostname, port);
    if (endpoints.empty() || ended(dialCtx)) co_return nullptr;

    if (secure) {
        l->sslCtx = tlsClientContext();
        if (!l->sslCtx) co_return nullptr;
        l->tls.emplace();
        if (!tlsStart(*l->tls, l->sslCtx.get(), url.hostname)) co_return nullptr;
        // Room for a whole batch's records, taken once: growing by doubling
        // would leave each smaller buffer behind in the heap.
        l->tls->out.reserve(tlsBatch + (tlsBatch / 16384 + 1) * tlsRecordOverhead);
    }

    auto [cec, ep] = co_await bound(
        dialCtx, [&](auto tok) { return asio::async_connect(l->sock, endpoints, tok); });
    if (cec) co_return nullptr;
    setSocketOptions(l->sock);

    if (secure) {
        for (;;) {
            tlsStatus st = tlsHandshake(*l->tls);
            bool flushed = co_await flushTls(*l, dialCtx);
            if (!flushed) co_return nullptr;
            if (st == tlsStatus::ok) break;
            if (st != tlsStatus::wantRead) co_return nullptr;
            bool received = co_await receiveTls(*l, dialCtx);
            if (!received) co_return nullptr;
        }
    }

    unsigned char raw[16];
    if (!fillRandom(raw, sizeof raw)) co_return nullptr;
    std::string key;
    base64Encode(key, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    std::string request = wsOpeningRequest(url, authorization, userAgent, key);
    bool sent = co_await writeAll(*l, request.data(), request.size(), dialCtx);
    if (!sent) co_return nullptr;

    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    parser.header_limit(65536);
    for (;;) {
        if (l->rpos < l->rbuf.size()) {
            boost::system::error_code pec;
            size_t used =
                parser.put(asio::buffer(l->rbuf.data() + l->rpos, l->rbuf.size() - l->rpos), pec);
            l->rpos += used;
            if (parser.is_header_done()) break;
            if (pec && pec != http::error::need_more) co_return nullptr;
        }
        if (!co_await fill(*l, dialCtx)) co_return nullptr;
    }
    const auto& res = parser.get();
    if (res.result_int() != 101) co_return nullptr;
    if (!hasToken(res, http::field::upgrade, "websocket")) co_return nullptr;
    if (!hasToken(res, http::field::connection, "upgrade")) co_return nullptr;
    auto accept = res.find(http::field::sec_websocket_accept);
    if (accept == res.end() || accept->value() != wsAcceptFor(key)) co_return nullptr;
    co_return l;
}

void wsSetReadLimit(wsLink& l, size_t bytes) {
    l.readLimit = bytes;
}
void wsSetReadDeadline(wsLink& l, monoClock::time_point when) {
    l.readDeadline = when;
}
void wsSetPingHandler(wsLink& l, pingHandler h) {
    l.onPing = std::move(h);
}

namespace {

asio::awaitable<bool> writeFrameLocked(wsLink& l, std::string_view frame, const context& c) {
    l.writing = true;
    bool ok = co_await writeAll(l, frame.data(), frame.size(), c);
    l.writing = false;
    co_return ok;
}

// Writes one control frame: the frame lock and the write share `deadline`.
asio::awaitable<bool> writeControl(wsLink& l, uint8_t op, std::string_view payload,
                                   monoClock::time_point deadline) {
    if (l.writeFailed || l.closing) co_return false;
    context c = withDeadline(l.ioCtx, deadline);
    if (!co_await acquire(l.frameMu, c)) {
        l.writeFailed = true;
        co_return false;
    }
    payload = payload.substr(0, wsMaxControlPayload);
    std::string frame(wsFrameSize(payload.size()), '\0');
    putFrame(frame.data(), static_cast<uint8_t>(0x80 | op), payload);
    bool ok = co_await writeFrameLocked(l, frame, c);
    release(l.frameMu);
    if (!ok) l.writeFailed = true;
    co_return ok;
}

asio::awaitable<void> writeClose(wsLink& l, int code, std::string_view reason) {
    std::string payload;
    if (code >= 0) {
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xFF));
        payload.append(reason);
        if (payload.size() > wsMaxControlPayload) payload.resize(wsMaxControlPayload);
    }
    co_await writeControl(l, wsOpClose, payload, monoClock::now() + closeFrameLimit);
}

// Reads more bytes before the read deadline, which a ping may have moved.
asio::awaitable<bool> fillRead(wsLink& l) {
    context c = withDeadline(l.ioCtx, l.readDeadline);
    co_return co_await fill(l, c);
}

// Makes `n` unread bytes available at rbuf[rpos..]; false on failure.
//
// Written without a co_await inside a condition: GCC 12 miscompiles a
// `while (...) { if (!co_await ...) ... }` coroutine here (the frame is
// garbage on its first resume and the process dies with SIGILL).
asio::awaitable<bool> need(wsLink& l, size_t n) {
    for (;;) {
        if (l.rbuf.size() - l.rpos >= n) co_return true;
        if (l.rbuf.capacity() < l.rpos + n) {
            l.rbuf.erase(0, l.rpos);
            l.rpos = 0;
            l.rbuf.reserve(n);
        }
        bool filled = co_await fillRead(l);
        if (!filled) co_return false;
    }
}

// Reads frames until a data message is whole. The decoding is wsframe's; this
// loop reads, copies payloads and answers pings and closes.
asio::awaitable<bool> readMessage(wsLink& l, std::string& out) {
    out.clear();
    wsMessageState state;
    for (;;) {
        std::string_view buffered(l.rbuf.data() + l.rpos, l.rbuf.size() - l.rpos);
        wsHeaderResult h = wsDecodeHeader(buffered, state, l.readLimit);
        switch (h.status) {
            case wsHeaderStatus::needMore: {
                bool got = co_await need(l, buffered.size() + h.more);
                if (!got) co_return false;
                continue;
            }
            case wsHeaderStatus::violation: {
                std::string reason = wsCloseReason(h.violations);
                co_await writeClose(l, 1002, reason);
                co_return false;
            }
            case wsHeaderStatus::tooBig:
                co_await writeClose(l, 1009, "");
                co_return false;
            case wsHeaderStatus::badLength:
                co_return false;
            case wsHeaderStatus::header:
                break;
        }
        l.rpos += h.header.headerSize;
        state = h.next;
        uint8_t op = h.header.opcode;
        uint64_t len = h.header.payloadLength;

        if (op == wsOpText || op == wsOpBinary || op == wsOpCont) {
            // Copy the payload straight from the buffer as it arrives.
            uint64_t left = len;
            out.reserve(out.size() + len);
            while (left > 0) {
                if (l.rpos == l.rbuf.size()) {
                    bool filled = co_await fillRead(l);
                    if (!filled) co_return false;
                }
                size_t take = std::min<uint64_t>(left, l.rbuf.size() - l.rpos);
                out.append(l.rbuf, l.rpos, take);
                l.rpos += take;
                left -= take;
            }
            if (h.header.fin) co_return true;
            continue;
        }

        bool whole = co_await need(l, len);
        if (!whole) co_return false;
        std::string payload(l.rbuf, l.rpos, len);
        l.rpos += len;
        if (op == wsOpPong) continue;
        if (op == wsOpPing) {
            bool ok = true;
            if (l.onPing) ok = co_await l.onPing(payload);
            if (!ok) co_return false;
            continue;
        }
        // Close from the peer: echo its status (an empty frame when it gave
        // none) and fail the read.
        wsCloseResult close = wsDecodeClose(payload);
        if (!close.violations.empty()) {
            std::string reason = wsCloseReason(close.violations);
            co_await writeClose(l, 1002, reason);
            co_return false;
        }
        co_await writeClose(l, close.code, "");
        co_return false;
    }
}

}  // namespace

asio::awaitable<bool> wsRead(wsLink& l, std::string& out) {
    if (l.readFailed || l.closing) co_return false;
    bool ok = co_await readMessage(l, out);
    if (!ok) l.readFailed = true;
    co_return ok;
}

namespace {

// Where a message's write stands: bytes written, and the first frame not yet
// wholly written.
struct writePos {
    size_t pos = 0;
    size_t frame = 0;
};

// Over TLS, with the frame lock held: whole frames, at least one and up to a
// batch, are sealed into full records and sent at once, batch after batch,
// until the message is out or a control frame waits for the lock.
asio::awaitable<bool> writeSealedFrames(wsLink& l, writePos& w, const context& c) {
    for (;;) {
        size_t end = l.frameEnds[w.frame++];
        while (w.frame < l.frameEnds.size() && l.frameEnds[w.frame] - w.pos <= tlsBatch)
            end = l.frameEnds[w.frame++];
        tlsStatus st = tlsSeal(*l.tls, l.wbuf.data() + w.pos, end - w.pos);
        bool sealed = st == tlsStatus::ok;
        if (st == tlsStatus::wantRead)
            sealed = co_await sealHeld(l, l.wbuf.data() + w.pos, end - w.pos, c);
        if (!sealed) co_return false;
        w.pos = end;
        bool sent = co_await flushTls(l, c);
        if (!sent) co_return false;
        if (w.pos == l.wlen || contended(l.frameMu)) co_return true;
    }
}

// Over TCP, with the frame lock held: as much as the socket takes, until the
// message is out or a control frame waits for the lock at a frame boundary.
asio::awaitable<bool> writePlainFrames(wsLink& l, writePos& w, const context& c) {
    for (;;) {
        size_t n = 0;
        // The socket is first offered the bytes directly: when it takes them
        // all, the write ends here instead of in a later turn of the loop.
        if (!ended(c)) n = tryWriteNow(l.sock, l.wbuf.data() + w.pos, l.wlen - w.pos);
        if (n == 0) {
            auto [ec, written] =
                co_await l.writeSome(asio::buffer(l.wbuf.data() + w.pos, l.wlen - w.pos), c);
            if (ec) co_return false;
            n = written;
        }
        w.pos += n;
        while (w.frame < l.frameEnds.size() && l.frameEnds[w.frame] <= w.pos)
            ++w.frame;
        if (w.pos == l.wlen) co_return true;
        if (contended(l.frameMu) && w.frame > 0 && l.frameEnds[w.frame - 1] == w.pos)
            co_return true;
    }
}

}  // namespace

asio::awaitable<bool> wsWriteText(wsLink& l, std::string_view payload,
                                  monoClock::time_point deadline) {
    if (l.writeFailed || l.closing) co_return false;
    // Frame the whole message up front; frames are masked as they are copied.
    // The buffer only ever grows: it is written over, never cleared or filled.
    size_t total = 0;
    for (size_t at = 0; at == 0 || at < payload.size(); at += wsFramePayload)
        total += wsFrameSize(std::min(wsFramePayload, payload.size() - at));
    if (l.wbuf.size() < total) l.wbuf.resize(total);
    l.wlen = total;
    l.frameEnds.clear();
    char* out = l.wbuf.data();
    size_t at = 0;
    do {
        size_t n = std::min(wsFramePayload, payload.size() - at);
        bool last = at + n == payload.size();
        uint8_t first = static_cast<uint8_t>((last ? 0x80 : 0) | (at == 0 ? wsOpText : wsOpCont));
        out = putFrame(out, first, payload.substr(at, n));
        l.frameEnds.push_back(static_cast<size_t>(out - l.wbuf.data()));
        at += n;
    } while (at < payload.size());

    // The frame lock is held while frames go out and yielded to a waiting
    // control frame between them.
    context c = withDeadline(l.ioCtx, deadline);
    writePos w;
    while (w.pos < l.wlen) {
        if (!co_await acquire(l.frameMu, c)) {
            l.writeFailed = true;
            co_return false;
        }
        l.writing = true;
        bool ok;
        if (l.tls)
            ok = co_await writeSealedFrames(l, w, c);
        else
            ok = co_await writePlainFrames(l, w, c);
        l.writing = false;
        release(l.frameMu);
        if (!ok) {
            l.writeFailed = true;
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> wsWritePong(wsLink& l, std::string_view payload,
                                  monoClock::time_point deadline) {
    co_return co_await writeControl(l, wsOpPong, payload, deadline);
}

asio::awaitable<void> wsClose(wsLink& l) {
    if (l.closing) {
        while (!l.closed)
            co_await l.closedSignal.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    l.closing = true;
    bool writeInProgress = l.writing;
    cancel(l.ioCtx);  // every pending read and write fails now
    // Over TLS the close alert goes out first, unless a write was cut off
    // inside a record; the peer's answer is not awaited.
    if (l.tls && !writeInProgress && !l.writeFailed && l.sock.is_open()) {
        tlsCloseNotify(*l.tls);
        context limit = withTimeout(newContext(l.ex), tlsCloseLimit);
        co_await flushTls(l, limit);
    }
    boost::system::error_code ec;
    l.sock.close(ec);
    l.closed = true;
    l.closedSignal.cancel();
}

}  // namespace connector

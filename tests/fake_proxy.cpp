/*
 * Runs a WebSocket server on loopback, with optional TLS, that a test steers from outside. start()
 * binds the socket and launches acceptLoop(), which adds a record and a conn for each accepted
 * socket and gives it a thread running serve(). That thread reads the opening request, answers it,
 * and turns the bytes that follow into records through parseFrames(). The records are shared with
 * the test under server::mu, and each change wakes the wait functions through one condition
 * variable. Commands travel the other way as atomics on the conn, which serve() polls. stop() must
 * join the threads before the server is deleted, and the handle's deleter sees to that.
 */
#include "fake_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hubws.hpp"

namespace fakeProxy {

namespace {

using namespace std::chrono;

// Longest single wait in the poll loops, and so roughly how late an idle thread notices a stop, a
// command or a passed deadline.
constexpr auto tick = milliseconds(20);

// Returns the bytes to send for the chosen answer. An empty result means that nothing is sent, and
// serve() then skips the write.
std::string answerBytes(upgradeAnswer a, std::string_view key) {
    std::string accept = hubws::acceptFor(key);
    switch (a) {
        case upgradeAnswer::accept:
            return hubws::switchingProtocols(key);
        case upgradeAnswer::acceptOddCase:
            // The wanted tokens stand second in their lists, so a client that compares the whole
            // header value, or minds the case, refuses this valid answer.
            return "HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c, WebSocket\r\nconnection: "
                   "keep-alive, UPGRADE\r\nsec-websocket-accept: " +
                   accept + "\r\nsec-websocket-protocol: chat\r\n\r\n";
        case upgradeAnswer::wrongAcceptKey:
            // The accept value is computed from a fixed key rather than the client's own, so it is
            // well formed but does not match the request.
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                   "Upgrade\r\nSec-WebSocket-Accept: " +
                   hubws::acceptFor("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n";
        case upgradeAnswer::unauthorized:
            return "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: "
                   "12\r\n\r\nunauthorized";
        case upgradeAnswer::noUpgradeToken:
            return "HTTP/1.1 101 Switching Protocols\r\nConnection: "
                   "Upgrade\r\nSec-WebSocket-Accept: " +
                   accept + "\r\n\r\n";
        case upgradeAnswer::noConnectionToken:
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                   "keep-alive\r\nSec-WebSocket-Accept: " +
                   accept + "\r\n\r\n";
        case upgradeAnswer::silent:
            return "";
    }
    return "";
}

// A request from the test thread to the thread that serves the connection. Only the serving thread
// closes the socket, so the test asks for an end instead of making one.
enum class command { none, close, reset };

// State of one accepted socket, shared by its serving thread and the test threads that write to
// it. It lives on the heap and stays in server::conns until the server is deleted, so pointers
// from find() outlast the connection itself.
struct conn {
    int index = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    std::mutex sslMu;    // every call on `ssl` (reads and writes share its state)
    std::mutex writeMu;  // keeps the test's writes whole
    std::atomic<bool> paused{false};
    std::atomic<command> cmd{command::none};
    // Set before the descriptor is closed. Writers check it and give up, so they do not use a
    // descriptor number that the system may already have handed out again.
    std::atomic<bool> finished{false};
    std::thread th;
};

// What a connection has received: the opening request until it is whole, then frames, and the
// data message being reassembled.
struct inbound {
    std::string head;
    hubws::frameParser frames;
    std::string message;
    std::vector<size_t> messageFrames;
};

}  // namespace

// `mu` guards records, conns and stopped. Entry i of records and entry i of conns describe the
// same connection, and neither list shrinks.
struct server {
    options o;
    int listenFd = -1;
    uint16_t port = 0;
    SSL_CTX* sslCtx = nullptr;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    // Mutable because the query and wait functions take a const server but still have to lock and
    // wait.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<connectionRecord> records;
    std::vector<std::unique_ptr<conn>> conns;
    bool stopped = false;
};

namespace {

// Non-blocking read: >0 bytes, 0 nothing yet, -1 end of stream, -2 reset/error.
ssize_t readSome(conn& c, char* buf, size_t n) {
    if (c.ssl) {
        std::lock_guard lk(c.sslMu);
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make this call's result look like a failure.
        ERR_clear_error();
        int r = SSL_read(c.ssl, buf, static_cast<int>(n));
        if (r > 0) return r;
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        if (e == SSL_ERROR_ZERO_RETURN) return -1;
        if (e == SSL_ERROR_SYSCALL && errno == ECONNRESET) return -2;
        // A system-call error with errno 0 is a stream that ended without a TLS close notice. It
        // counts as an ordinary close (-1), and what remains counts as a reset (-2).
        return e == SSL_ERROR_SYSCALL && errno == 0 ? -1 : -2;
    }
    ssize_t r = recv(c.fd, buf, n, 0);
    if (r > 0) return r;
    if (r == 0) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -2;
}

// Sends all the bytes or returns false. The caller holds writeMu, so that two frames cannot mix on
// the wire. The deadline is checked only after an attempt that moved nothing, so a write that
// keeps progressing is not cut off.
bool writeAll(conn& c, std::string_view bytes, steady_clock::time_point deadline) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (c.finished) return false;
        ssize_t r;
        bool wantRead = false;
        if (c.ssl) {
            // Held for one attempt only and released before the poll below, so the serving thread
            // can read from the same SSL object while a test's write is stalled.
            std::lock_guard lk(c.sslMu);
            ERR_clear_error();
            int w = SSL_write(c.ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
            if (w > 0) {
                r = w;
            } else {
                int e = SSL_get_error(c.ssl, w);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
                // TLS may need incoming data before it can write. Waiting for POLLOUT would then
                // return at once, again and again, without any progress.
                wantRead = e == SSL_ERROR_WANT_READ;
                r = 0;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // could end the whole test program.
            r = send(c.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
                r = 0;
            }
        }
        if (r > 0) {
            at += static_cast<size_t>(r);
            continue;
        }
        if (steady_clock::now() >= deadline) return false;
        pollfd p{c.fd, static_cast<short>(wantRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, static_cast<int>(tick.count()));
    }
    return true;
}

// Called with `mu` held. Waiters with different predicates share the one condition variable, so
// all of them are woken and each checks its own.
void notifyChange(server& s) {
    s.cv.notify_all();
}

// Ends the connection on its serving thread: TLS notice, SSL object, socket, then the record. The
// record comes last, so once waitEnded() returns true the socket is already closed.
void finish(server& s, conn& c, connEnd how) {
    if (c.ssl) {
        std::lock_guard lk(c.sslMu);
        if (how == connEnd::closedHere || how == connEnd::stopped) SSL_shutdown(c.ssl);
    }
    if (how == connEnd::resetHere) {
        // Lingering switched on with a time of zero makes close() drop unsent data and send a RST
        // instead of a FIN.
        linger l{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    {
        std::lock_guard lk(c.sslMu);
        if (c.ssl) SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    {
        // No test write is in progress once the write lock is ours.
        c.finished = true;
        // A writer still in writeAll() sees `finished` on its next pass and returns, which
        // releases this lock. Closing before that could pull the descriptor away in the middle of
        // a send.
        std::lock_guard wl(c.writeMu);
        close(c.fd);
    }
    std::lock_guard lk(s.mu);
    auto& r = s.records[static_cast<size_t>(c.index)];
    r.end = how;
    r.ended = steady_clock::now();
    notifyChange(s);
}

// Records every complete frame received so far.
void parseFrames(server& s, conn& c, inbound& p) {
    hubws::frameHead h;
    std::string payload;
    while (p.frames.next(h, payload)) {
        frame f;
        f.op = h.op;
        f.fin = h.fin;
        f.rsv = h.rsv;
        f.masked = h.masked;
        f.maskKey = hubws::keyNumber(h);
        f.length = h.length;
        f.payload = std::move(payload);

        std::lock_guard lk(s.mu);
        auto& r = s.records[static_cast<size_t>(c.index)];
        size_t at = r.frames.size();
        // Copied, not moved, because the payload is read again below for the message, close and
        // pong records.
        r.frames.push_back(f);
        // Control frames leave the message being built alone. Text "he" without FIN as frame 0, a
        // ping as frame 1 and a continuation "llo" with FIN as frame 2 give the message "hello"
        // with messageFrames {0, 2}.
        if (f.op == opText || f.op == opBinary || f.op == opCont) {
            if (f.op != opCont) {
                p.message.clear();
                p.messageFrames.clear();
            }
            p.message += f.payload;
            p.messageFrames.push_back(at);
            if (f.fin) {
                r.messages.push_back(std::move(p.message));
                r.messageFrames.push_back(std::move(p.messageFrames));
                p.message.clear();
                p.messageFrames.clear();
            }
        } else if (f.op == opClose) {
            closeRecord cr;
            cr.payload = f.payload;
            if (f.payload.size() >= 2) {
                // The status is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. The casts
                // to unsigned keep a byte of 0x80 or more from being sign-extended into the
                // result.
                cr.status = (uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]);
                cr.reason = f.payload.substr(2);
            }
            r.closes.push_back(std::move(cr));
        } else if (f.op == opPong) {
            r.pongs.push_back(f.payload);
        }
        notifyChange(s);
    }
}

// Serves one connection until it ends.
// Hands the messages completed since the last call to the reply hook and
// writes its answers.
void replyToNewMessages(server& s, conn& c, size_t& replied) {
    std::vector<std::string> fresh;
    {
        std::lock_guard lk(s.mu);
        const auto& all = s.records[static_cast<size_t>(c.index)].messages;
        // `replied` indexes the first message not yet handed over. With replied 2 and five
        // messages recorded, messages 2, 3 and 4 are copied and replied becomes 5.
        fresh.assign(all.begin() + static_cast<long>(replied), all.end());
        replied = all.size();
    }
    for (const auto& m : fresh) {
        // The hook runs on copies with neither `mu` nor writeMu held, so it may call functions
        // that take those locks, such as connection() or sendText().
        for (const auto& answer : s.o.reply(c.index, m)) {
            // Taken anew for each answer, so a test's own frame can go out between two answers but
            // not inside one.
            std::lock_guard wl(c.writeMu);
            writeAll(c, textFrame(answer), steady_clock::now() + seconds(10));
        }
    }
}

void serve(server& s, conn& c) {
    // Checked on each pass of the loops below. Stopping the server takes precedence over a command
    // given to this one connection.
    auto stopAsked = [&]() -> std::optional<connEnd> {
        if (s.stopping) return connEnd::stopped;
        command k = c.cmd;
        if (k == command::close) return connEnd::closedHere;
        if (k == command::reset) return connEnd::resetHere;
        return std::nullopt;
    };

    if (c.ssl) {
        auto deadline = steady_clock::now() + seconds(15);
        for (;;) {
            if (auto how = stopAsked()) return finish(s, c, *how);
            int r, e;
            {
                std::lock_guard lk(c.sslMu);
                ERR_clear_error();
                r = SSL_accept(c.ssl);
                e = SSL_get_error(c.ssl, r);
            }
            if (r == 1) break;
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                steady_clock::now() > deadline)
                return finish(s, c, connEnd::tlsFailed);
            // Waits in the direction the handshake asked for, and no longer than a tick, so that
            // stop requests and the 15-second deadline are still noticed.
            pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, static_cast<int>(tick.count()));
        }
    }

    inbound p;
    size_t replied = 0;  // messages handed to the reply hook so far
    bool headDone = false;
    bool upgraded = false;
    char buf[65536];
    for (;;) {
        if (auto how = stopAsked()) return finish(s, c, *how);
        // Nothing is read while paused, so the socket buffers fill and the client's writes stall.
        // The check follows stopAsked(), so a paused connection can still be closed, reset or
        // stopped.
        if (c.paused) {
            std::this_thread::sleep_for(milliseconds(5));
            continue;
        }
        bool pending = false;
        if (c.ssl) {
            std::lock_guard lk(c.sslMu);
            // Bytes that TLS has already decrypted are no longer in the socket, so poll() would
            // not report them. Without this check they would wait until the client sent something
            // more.
            pending = SSL_pending(c.ssl) > 0;
        }
        if (!pending) {
            pollfd pf{c.fd, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(tick.count())) <= 0) continue;
        }
        ssize_t n = readSome(c, buf, sizeof buf);
        if (n == 0) continue;
        if (n < 0) return finish(s, c, n == -1 ? connEnd::peerClosed : connEnd::peerReset);
        std::string_view got(buf, static_cast<size_t>(n));
        if (!headDone) {
            p.head += got;
            // Searches all the bytes gathered so far, not just the latest read, so a blank line
            // split over two reads is still found.
            size_t end = p.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            headDone = true;
            // This view points into p.head, which must not change from here on. headDone makes
            // sure of that, since later reads skip this branch.
            got = std::string_view(p.head).substr(end + 4);  // frames right behind the request
            std::string head = p.head.substr(0, end + 4);
            upgradeAnswer a = s.o.answer ? s.o.answer(c.index) : upgradeAnswer::accept;
            std::string key = hubws::headerValue(head, "Sec-WebSocket-Key").value_or("");
            {
                // Recorded before the answer is written, so a test whose client has seen the
                // answer also finds the request in the record.
                std::lock_guard lk(s.mu);
                auto& r = s.records[static_cast<size_t>(c.index)];
                r.openingRequest = head;
                r.answered = a;
                notifyChange(s);
            }
            std::string answer = answerBytes(a, key);
            if (!answer.empty()) {
                std::lock_guard wl(c.writeMu);
                writeAll(c, answer, steady_clock::now() + seconds(10));
            }
            // Only the two valid answers count as upgraded. After the other 101 answers the
            // connection is still read, so its end is noticed, but what arrives is discarded
            // rather than parsed as frames.
            upgraded = a == upgradeAnswer::accept || a == upgradeAnswer::acceptOddCase;
            // Released at the end of this block, before parseFrames() takes the same non-recursive
            // mutex.
            std::lock_guard lk(s.mu);
            s.records[static_cast<size_t>(c.index)].upgraded = upgraded;
            notifyChange(s);
        }
        // Without an upgrade nothing more is expected before the client gives up.
        if (!upgraded) continue;
        p.frames.feed(got);
        parseFrames(s, c, p);
        if (s.o.reply) replyToNewMessages(s, c, replied);
    }
}

void acceptLoop(server& s) {
    while (!s.stopping) {
        pollfd pf{s.listenFd, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(tick.count())) <= 0) continue;
        // The socket must be non-blocking: readSome() and writeAll() rely on EAGAIN or the TLS
        // "want" results to return to their loops, where stops and deadlines are checked.
        int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_unique<conn>();
        c->fd = fd;
        if (s.sslCtx) {
            c->ssl = SSL_new(s.sslCtx);
            SSL_set_fd(c->ssl, fd);
            // Lets a repeated SSL_write pass the same data at another address. By default OpenSSL
            // rejects such a retry.
            SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        // Numbering, both list entries and the thread start form one locked step. The new thread
        // cannot reach its record before it exists, and find() sees a complete entry.
        std::lock_guard lk(s.mu);
        c->index = static_cast<int>(s.records.size());
        connectionRecord r;
        r.index = c->index;
        r.accepted = steady_clock::now();
        s.records.push_back(std::move(r));
        // Refers to the heap object itself, so it stays valid when the vector of pointers grows
        // and moves its elements.
        conn& ref = *c;
        s.conns.push_back(std::move(c));
        ref.th = std::thread([&s, &ref] { serve(s, ref); });
        notifyChange(s);
    }
}

conn* find(server& s, int index) {
    std::lock_guard lk(s.mu);
    if (index < 0 || static_cast<size_t>(index) >= s.conns.size()) return nullptr;
    return s.conns[static_cast<size_t>(index)].get();
}

// Leaves the request for the serving thread and waits up to 10 seconds for the end to be recorded.
// An unknown index does nothing, and a connection that has already ended returns at once.
void commandAndWait(server& s, int index, command k) {
    conn* c = find(s, index);
    if (!c) return;
    c->cmd = k;
    waitEnded(s, index, seconds(10));
}

}  // namespace

// ---- Frames ----

std::string buildFrame(const frameSpec& f) {
    std::optional<std::array<uint8_t, 4>> key;
    // A fixed key, so the same spec gives the same bytes on each run.
    if (f.mask) key = std::array<uint8_t, 4>{0x12, 0x34, 0x56, 0x78};
    std::string out;
    // declaredLength changes only the number in the header. Payload "abc" with declaredLength 10
    // announces ten bytes and carries three, which leaves the receiver waiting for seven more.
    hubws::appendHead(out, {.op = f.op,
                            .fin = f.fin,
                            .rsv = f.rsv,
                            .length = f.declaredLength.value_or(f.payload.size()),
                            .lengthForm = f.lengthForm,
                            .key = key});
    size_t at = out.size();
    out += f.payload;
    if (key) hubws::applyMask(out.data() + at, f.payload.size(), *key);
    return out;
}

std::string textFrame(std::string_view payload) {
    return hubws::frame(opText, payload);
}
std::string binaryFrame(std::string_view payload) {
    return hubws::frame(opBinary, payload);
}
std::string pingFrame(std::string_view payload) {
    return hubws::frame(opPing, payload);
}
std::string pongFrame(std::string_view payload) {
    return hubws::frame(opPong, payload);
}

std::string closeFrame(std::optional<int> status, std::string_view reason) {
    return hubws::closeFrame(status, reason);
}

std::vector<std::string> fragments(uint8_t op, std::string_view payload,
                                   const std::vector<size_t>& sizes) {
    std::vector<std::string> out;
    size_t at = 0;
    // Runs once more than there are sizes, and the last pass takes the rest. "abcdef" with sizes
    // {2, 3} gives "ab", "cde" and "f"; no sizes give one complete frame. The sizes must not add
    // up to more than the payload, or substr throws std::out_of_range.
    for (size_t i = 0; i <= sizes.size(); ++i) {
        size_t n = i < sizes.size() ? sizes[i] : payload.size() - at;
        bool last = i == sizes.size();
        out.push_back(buildFrame({.op = i == 0 ? op : uint8_t(opCont),
                                  .fin = last,
                                  .payload = std::string(payload.substr(at, n))}));
        at += n;
    }
    return out;
}

// ---- The server ----

void serverStopper::operator()(server* s) const {
    stop(*s);
    delete s;
}

handle start(options o, std::string* error) {
    // Returning an empty handle also destroys the local `s`, whose deleter runs stop(). That
    // releases whatever was set up before the failure, so stop() has to cope with a half-built
    // server.
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return handle();
    };
    handle s(new server);
    s->o = std::move(o);
    if (s->o.tls) {
        s->sslCtx = SSL_CTX_new(TLS_server_method());
        if (!s->sslCtx) return fail("SSL_CTX_new failed");
        if (SSL_CTX_use_certificate_chain_file(s->sslCtx, s->o.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s->sslCtx, s->o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("cannot load the certificate or key");
    }
    s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listenFd < 0) return fail("socket failed");
    int one = 1;
    setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen() so that accepted sockets inherit the size from the start of their
    // connection.
    if (s->o.receiveBuffer > 0)
        setsockopt(s->listenFd, SOL_SOCKET, SO_RCVBUF, &s->o.receiveBuffer,
                   sizeof s->o.receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s->listenFd, 16) != 0)
        return fail(std::string("bind/listen failed: ") + std::strerror(errno));
    // The port was bound as 0, which lets the system choose a free one. Reading the address back
    // is how port() and url() learn the number.
    socklen_t alen = sizeof a;
    getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&a), &alen);
    s->port = ntohs(a.sin_port);
    // The thread holds the plain pointer because the handle is moved out to the caller, while the
    // server object stays where it is.
    server* raw = s.get();
    s->acceptThread = std::thread([raw] { acceptLoop(*raw); });
    return s;
}

void stop(server& s) {
    {
        // Only the first call does the work. The lock is released before the joins, because
        // finish() needs it to record the end of each connection.
        std::lock_guard lk(s.mu);
        if (s.stopped) return;
        s.stopped = true;
    }
    s.stopping = true;
    // Joined first: once the accept thread is gone, conns can no longer grow, and the loop below
    // can walk it without the lock.
    if (s.acceptThread.joinable()) s.acceptThread.join();
    for (auto& c : s.conns)
        if (c->th.joinable()) c->th.join();
    if (s.listenFd >= 0) close(s.listenFd);
    s.listenFd = -1;
    if (s.sslCtx) SSL_CTX_free(s.sslCtx);
    s.sslCtx = nullptr;
}

uint16_t port(const server& s) {
    return s.port;
}

std::string url(const server& s, std::string_view path) {
    return std::string(s.o.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(s.port) +
           std::string(path);
}

std::vector<connectionRecord> connections(const server& s) {
    std::lock_guard lk(s.mu);
    return s.records;
}

connectionRecord connection(const server& s, int index) {
    std::lock_guard lk(s.mu);
    // The default record returned here has end == open, so it looks like a live connection that
    // has sent nothing.
    if (index < 0 || static_cast<size_t>(index) >= s.records.size()) return {};
    return s.records[static_cast<size_t>(index)];
}

bool waitUntil(const server& s,
               const std::function<bool(const std::vector<connectionRecord>&)>& done,
               millis limit) {
    // The predicate runs with this lock held, so it must not call functions that lock the server
    // again, such as connections(). A condition that already holds returns at once.
    std::unique_lock lk(s.mu);
    return s.cv.wait_for(lk, limit, [&] { return done(s.records); });
}

namespace {
bool waitOn(const server& s, int index, millis limit,
            const std::function<bool(const connectionRecord&)>& done) {
    return waitUntil(
        s,
        [&](const std::vector<connectionRecord>& rs) {
            // A connection not accepted yet counts as "not done", so a test may wait on an index
            // before the client has connected.
            return index >= 0 && static_cast<size_t>(index) < rs.size() &&
                   done(rs[static_cast<size_t>(index)]);
        },
        limit);
}
}  // namespace

bool waitConnections(const server& s, size_t n, millis limit) {
    return waitUntil(
        s, [&](const std::vector<connectionRecord>& rs) { return rs.size() >= n; }, limit);
}
// `n` is the total since the connection began, not the number of new messages. After one message
// has been seen, waiting for the next means passing 2.
bool waitMessages(const server& s, int index, size_t n, millis limit) {
    return waitOn(s, index, limit,
                  [&](const connectionRecord& r) { return r.messages.size() >= n; });
}
bool waitMessagesWhere(const server& s, int index,
                       const std::function<bool(const std::vector<std::string>&)>& done,
                       millis limit) {
    return waitOn(s, index, limit, [&](const connectionRecord& r) { return done(r.messages); });
}
bool waitCloses(const server& s, int index, size_t n, millis limit) {
    return waitOn(s, index, limit, [&](const connectionRecord& r) { return r.closes.size() >= n; });
}
bool waitPongs(const server& s, int index, size_t n, millis limit) {
    return waitOn(s, index, limit, [&](const connectionRecord& r) { return r.pongs.size() >= n; });
}
bool waitEnded(const server& s, int index, millis limit) {
    return waitOn(s, index, limit,
                  [](const connectionRecord& r) { return r.end != connEnd::open; });
}

bool sendRaw(server& s, int index, std::string_view bytes) {
    conn* c = find(s, index);
    if (!c) return false;
    std::lock_guard wl(c->writeMu);
    // Checked under writeMu, which finish() needs before it closes the socket. If this reads
    // false, the descriptor stays open until the write is over.
    if (c->finished) return false;
    return writeAll(*c, bytes, steady_clock::now() + seconds(10));
}

bool sendText(server& s, int index, std::string_view payload) {
    return sendRaw(s, index, textFrame(payload));
}
bool sendPing(server& s, int index, std::string_view payload) {
    return sendRaw(s, index, pingFrame(payload));
}
bool sendClose(server& s, int index, std::optional<int> status, std::string_view reason) {
    return sendRaw(s, index, closeFrame(status, reason));
}

void pauseReading(server& s, int index, bool paused) {
    if (conn* c = find(s, index)) c->paused = paused;
}
void closeConnection(server& s, int index) {
    commandAndWait(s, index, command::close);
}
void resetConnection(server& s, int index) {
    commandAndWait(s, index, command::reset);
}

// ---- base64 ----

std::optional<std::string> unbase64(std::string_view text) {
    // Maps a character of the standard alphabet to its six bits, or to -1. '=' also gives -1, so
    // padding in a wrong place is rejected as a bad character.
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int pad = 0;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            char ch = text[i + j];
            // Padding is accepted only in the last two places of the last group. It adds six zero
            // bits, so the bytes below sit at the same shifts with or without it.
            if (ch == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            int x = val(ch);
            // The pad test rejects data after padding, as in "TQ=A".
            if (x < 0 || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(x);
        }
        // Four characters make 24 bits, and each pad drops one byte. "TWE=" has the values 19, 22,
        // 4 and a pad, so v is 0x4D6100 and the output is "Ma".
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace fakeProxy

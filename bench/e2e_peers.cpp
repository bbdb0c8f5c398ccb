// Fake peers of the end-to-end benchmark; see e2e_peers.hpp.
#include "e2e_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "hubws.hpp"
#include "text.hpp"

// Plays both neighbours of a connector under benchmark and measures what it adds. An HTTP upstream
// serves one prebuilt event stream, and a WebSocket proxy sends requests over a link and checks
// that each relayed chunk is the matching slice of that stream. Paced upstream answers carry their
// send time inside the bytes, so a receiver gets latency by subtracting it from the arrival time
// on the same monotonic clock. The usual order is startUpstream and listenLoopback,
// spawnConnector, acceptLink, readHello, driveRelay, then the stop and close functions. readDirect
// reads the upstream without the connector, as a baseline.
extern char** environ;

namespace e2e {

// Send stamps, arrival stamps and deadlines all come from this clock, so they can be subtracted
// from each other and don't jump when the wall clock is set. The values mean nothing outside the
// current boot of the machine.
int64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

constexpr int64_t msNs = 1'000'000;
constexpr size_t npos = std::string::npos;

// ---- sockets ----

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole benchmark process. A short write only advances the pointer, and the
        // loop sends the rest.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool sendAll(int fd, std::string_view s) {
    return sendAll(fd, s.data(), s.size());
}

// Turns off Nagle's algorithm, which could hold back a small event until earlier data is
// acknowledged and so add delay to the measured latencies.
void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Splits nanoseconds into seconds and microseconds: 1,500,000,000 becomes 1 s and 500,000 us.
// Anything below 1000 ns rounds down to zero, which the socket option takes as no timeout at all.
void recvTimeout(int fd, int64_t ns) {
    timeval tv{time_t(ns / 1'000'000'000), suseconds_t(ns % 1'000'000'000 / 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

// ---- the event stream ----

void appendEvent(std::string& body, streamShape& s, std::string_view jsonBeforeTs) {
    body += "data: ";
    body += jsonBeforeTs;
    body += ",\"ts\":\"";
    s.tsAt.push_back(body.size());
    body.append(tsDigits, '0');
    body += "\"}\n\n";
    s.eventEnds.push_back(body.size());
}

// Fills exactly tsDigits characters from the last digit backwards, so short values get leading
// zeros: 1234 becomes a run of zeros ending in 1234. The fixed width keeps every offset in the
// shape, and the Content-Length, valid after stamping.
void writeTs(char* at, int64_t ns) {
    for (size_t i = tsDigits; i-- > 0;) {
        at[i] = char('0' + ns % 10);
        ns /= 10;
    }
}

}  // namespace

// Builds the reference bytes that the upstream sends and the readers compare against. With events
// = 3 the shape has five entries: three content events, one usage event and the closing [DONE].
streamShape makeStream(int events) {
    static const char* words[] = {"the",     "stream", "of",    "tokens",  "keeps",   "flowing",
                                  "through", "a",      "small", "service", "that",    "relays",
                                  "every",   "byte",   "as",    "it",      "arrives", "quickly"};
    streamShape s;
    std::string& body = s.body;
    const std::string prefix =
        R"({"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench-model","system_fingerprint":"fp_bench","choices":[{"index":0,)"
        R"("delta":{"content":")";
    const std::string suffix = R"("},"logprobs":null,"finish_reason":null}])";
    // "data: " + prefix + content + suffix + ,"ts":"<19>"} + two line feeds
    const size_t fixed = 6 + prefix.size() + suffix.size() + 7 + tsDigits + 4;
    // The fixed seed gives the same bytes for the same event count on each call, so runs can be
    // compared.
    uint32_t seed = 12345;
    for (int e = 0; e < events; ++e) {
        seed = seed * 1664525 + 1013904223;
        size_t target = 150 + (seed >> 8) % 101;  // 150..250 bytes per event
        size_t contentLen = target > fixed + 1 ? target - fixed : 1;
        std::string content;
        uint32_t w = seed;
        while (content.size() < contentLen) {
            w = w * 1103515245 + 12345;
            content += ' ';
            content += words[(w >> 16) % (sizeof words / sizeof words[0])];
        }
        content.resize(contentLen);
        appendEvent(body, s, prefix + content + suffix);
    }
    // These counts must agree with the numbers written into the usage event below, because
    // driveRelay checks the connector's done message against them. For 100 events that is 12
    // prompt, 100 completion and 112 total tokens.
    s.promptTokens = 12;
    s.completionTokens = events;
    appendEvent(
        body, s,
        R"({"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench-model","choices":[],"usage":{"prompt_tokens":12,)"
        R"("completion_tokens":)" +
            std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 12) + "}");
    body += "data: [DONE]\n\n";
    // [DONE] has no timestamp; npos keeps tsAt aligned with eventEnds and tells the senders and
    // readers to skip it.
    s.tsAt.push_back(npos);
    s.eventEnds.push_back(body.size());
    // Marks each byte that belongs to a timestamp. chunkMatches lets only these positions differ
    // from the reference, so the mask has to be built after the body is complete.
    s.tsMask.assign(body.size(), 0);
    for (size_t at : s.tsAt)
        if (at != npos) std::fill_n(s.tsMask.begin() + long(at), tsDigits, 1);
    return s;
}

// Reads tsDigits characters, which the caller must have available, and gives -1 if one isn't a
// digit. An unstamped field gives 0, so callers treat any result of 0 or less as a missing send
// time.
int64_t readTs(const char* digits) {
    int64_t v = 0;
    for (size_t i = 0; i < tsDigits; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        v = v * 10 + (digits[i] - '0');
    }
    return v;
}

// Counts the events that are complete after the given number of bytes. upper_bound includes an end
// equal to received: with ends 100, 200 and 214, 199 bytes give 1 and 200 bytes give 2.
size_t eventsWithin(const streamShape& shape, size_t received) {
    return size_t(std::upper_bound(shape.eventEnds.begin(), shape.eventEnds.end(), received) -
                  shape.eventEnds.begin());
}

// ---- fake upstream ----

namespace {

const std::string modelsBody = R"({"data":[{"id":"bench-model"}]})";

// One paced answer: each event is written when its time comes, with that time inside.
bool writePaced(fakeUpstream& u, int fd) {
    const streamShape& s = u.shape;
    if (!sendAll(fd, u.head)) return false;
    std::string event;
    const int64_t start = monoNs();
    size_t from = 0;
    for (size_t e = 0; e < s.eventEnds.size(); ++e) {
        // Due times are counted from the start and not from the previous send, so small delays
        // don't add up: with a 10 ms interval, event 3 is due 30 ms after the start. If a send
        // runs late, the following sleeps return at once until the schedule is caught up.
        int64_t due = start + int64_t(e) * u.opts.intervalNs;
        timespec ts{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
        // With an absolute deadline, an interrupted sleep can be restarted with the same
        // arguments. The function returns the error code itself and doesn't set errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        if (u.stopping.load()) return false;
        event.assign(s.body, from, s.eventEnds[e] - from);
        // The stamp is the real time just before the write, not the due time, so oversleeping here
        // isn't counted as relay latency. tsAt is an offset into the whole body; subtracting from
        // turns it into an offset within this event.
        if (s.tsAt[e] != npos) writeTs(event.data() + (s.tsAt[e] - from), monoNs());
        if (!sendAll(fd, event)) return false;
        from = s.eventEnds[e];
    }
    return true;
}

// Serves requests on one kept-alive connection until the peer closes, a send fails, the client
// asks to close or the upstream stops. Bytes beyond the current request stay in the buffer and
// begin the next one. The thread owns fd and gives its slot back at the end.
void serveConnection(fakeUpstream& u, int fd, size_t slot) {
    std::string in;
    char buf[16384];
    bool open = true;
    while (open && !u.stopping.load()) {
        size_t headEnd = in.find("\r\n\r\n");
        if (headEnd == npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            continue;
        }
        // The two extra bytes keep the line break of the last header line but leave out the blank
        // line.
        std::string head = in.substr(0, headEnd + 2);
        // A missing Content-Length parses as 0, so such a request is taken to have no body.
        size_t bodyLen = size_t(std::strtoull(
            hubws::headerValue(head, "Content-Length").value_or("").c_str(), nullptr, 10));
        while (in.size() < headEnd + 4 + bodyLen) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            in.append(buf, size_t(n));
        }
        if (!open) break;
        in.erase(0, headEnd + 4 + bodyLen);
        if (head.starts_with("GET /v1/models ")) {
            open = sendAll(fd,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                               std::to_string(modelsBody.size()) + "\r\n\r\n" + modelsBody);
        } else if (head.starts_with("POST /v1/chat/completions ")) {
            // Counts answers begun, so streams that later break off are included.
            u.streams.fetch_add(1);
            open = u.opts.mode == pace::fast ? sendAll(fd, u.fastAnswer) : writePaced(u, fd);
        } else {
            open = sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        // A client that asks for the connection to close reads the answer to its end.
        if (equalsAsciiFold(hubws::headerValue(head, "Connection").value_or(""), "close"))
            open = false;
    }
    // Closing and clearing the slot happen under one lock. Otherwise stopUpstream could shut down
    // a descriptor number that was already closed and given to another socket, or the acceptor
    // could reuse the slot too early.
    std::lock_guard lock(u.mu);
    ::close(fd);
    u.connFds[slot] = -1;
}

}  // namespace

listener listenLoopback() {
    listener l;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return l;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for the
    // caller.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return l;
    }
    l.fd = fd;
    l.port = ntohs(a.sin_port);
    return l;
}

void closeListener(listener& l) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
}

std::unique_ptr<fakeUpstream> startUpstream(upstreamOptions o) {
    listener l = listenLoopback();
    if (l.fd < 0) return nullptr;
    auto u = std::make_unique<fakeUpstream>();
    u->opts = o;
    u->shape = makeStream(o.events);
    u->head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Content-Length: " +
        std::to_string(u->shape.body.size()) + "\r\n\r\n";
    // Head, body and fast answer are finished before the acceptor starts. Connection threads read
    // them without the lock, so they must not change while the upstream runs.
    u->fastAnswer = u->head + u->shape.body;
    u->listenFd = l.fd;
    u->port = l.port;
    // The threads hold this plain pointer. Moving the unique_ptr doesn't move the object, but the
    // object must live until stopUpstream has joined them.
    fakeUpstream* up = u.get();
    u->acceptor = std::thread([up] {
        for (;;) {
            int fd = ::accept4(up->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal or a client that gave up before being accepted doesn't end the loop.
                // Other errors do, including the one that follows when stopUpstream shuts the
                // listening socket down.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(up->mu);
            // Checked under the lock, so a connection accepted while stopping is closed here and
            // gets no thread.
            if (up->stopping.load()) {
                ::close(fd);
                return;
            }
            noDelay(fd);
            // A slot whose connection has ended is reused once its thread is joined, so a
            // long run that opens connection after connection keeps a bounded set of threads.
            size_t slot = 0;
            while (slot < up->connFds.size() && up->connFds[slot] >= 0)
                ++slot;
            if (slot == up->connFds.size()) {
                up->connFds.push_back(fd);
                up->connThreads.emplace_back();
            } else {
                up->connThreads[slot].join();  // it marked the slot and returns without the lock
                up->connFds[slot] = fd;
            }
            up->connThreads[slot] = std::thread([up, fd, slot] { serveConnection(*up, fd, slot); });
        }
    });
    return u;
}

void stopUpstream(fakeUpstream& u) {
    // The flag is set before any socket is shut down, so threads that wake up see it. The acceptor
    // is joined next, and after that no new connection can appear while the list is walked.
    u.stopping.store(true);
    ::shutdown(u.listenFd, SHUT_RDWR);
    if (u.acceptor.joinable()) u.acceptor.join();
    ::close(u.listenFd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(u.mu);
        // Shutdown wakes threads blocked in recv or send but leaves closing to them, since each
        // connection thread closes its own descriptor.
        for (int fd : u.connFds)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined after the lock is released. serveConnection takes
        // the same lock to finish, so joining while holding it would deadlock.
        threads.swap(u.connThreads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// ---- fake proxy ----

namespace {

bool sendFrame(proxyLink& link, uint8_t opcode, std::string_view payload) {
    return sendAll(link.fd, hubws::frame(opcode, payload));
}

// Reads more bytes into the link's parser. message: got some; timeout: nothing before the
// receive timeout; closed: the peer closed or the read failed.
readStatus fill(proxyLink& link) {
    constexpr size_t room = 1 << 20;
    ssize_t n = ::recv(link.fd, link.frames.prepare(room), room, 0);
    if (n > 0) {
        link.frames.commit(size_t(n));
        // Stamped right after the read, so parsing and decoding time stays out of the latency.
        // Frames that arrive in the same read share this stamp.
        link.lastRecvNs = monoNs();
        return readStatus::message;
    }
    // An interrupted read counts as a timeout; readMessage then checks its deadline and tries
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return readStatus::timeout;
    return readStatus::closed;
}

}  // namespace

// Waits for the connector to dial in, checks its upgrade request and completes the WebSocket
// handshake. An empty string means success and other results say what failed. The link passed in
// must not hold an open socket, because it is overwritten. Once a connection is accepted the link
// owns it, even if the handshake then fails, so closeLink is still needed.
std::string acceptLink(const listener& l, const std::string& bearer, int64_t limitNs,
                       proxyLink& link) {
    const int64_t deadline = monoNs() + limitNs;
    pollfd p{l.fd, POLLIN, 0};
    // poll takes milliseconds: a limit of 2,500,000,000 ns becomes 2500.
    int ready = ::poll(&p, 1, int(limitNs / msNs));
    if (ready <= 0) return "the connector did not dial the proxy";
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "accept failed";
    noDelay(fd);
    // The short timeout lets the loop below look at its deadline regularly. It stays set for the
    // life of the link, and readMessage relies on it to notice its own deadline.
    recvTimeout(fd, 20 * msNs);
    link = proxyLink{};
    link.fd = fd;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == npos) {
        if (monoNs() > deadline) return "no upgrade request";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return "connection closed during the upgrade";
        if (n < 0) continue;
        head.append(buf, size_t(n));
    }
    size_t headEnd = head.find("\r\n\r\n") + 4;
    if (!head.starts_with("GET ")) return "upgrade request is not a GET";
    auto key = hubws::headerValue(head, "Sec-WebSocket-Key");
    if (!key || key->empty()) return "upgrade request without a key";
    if (hubws::headerValue(head, "Authorization") != "Bearer " + bearer)
        return "upgrade request without the supplier key";
    if (!sendAll(fd, hubws::switchingProtocols(*key))) return "could not answer the upgrade";
    // Anything the client sent after its request already belongs to the link.
    link.frames.feed(std::string_view(head).substr(headEnd));
    link.lastRecvNs = monoNs();
    return {};
}

void closeLink(proxyLink& link) {
    if (link.fd >= 0) ::close(link.fd);
    link.fd = -1;
}

// Returns the next whole text or binary message, handling pings, pongs and fragments on the way.
// The deadline is checked only when a read times out, so buffered messages are still delivered
// after it and the return can be late by about one receive timeout. A half-received message stays
// in the link, so a call after a timeout carries on where this one stopped.
readStatus readMessage(proxyLink& link, int64_t deadlineNs, std::string& out) {
    hubws::frameHead h;
    for (;;) {
        // Checked on the frame head, before the payload is complete, so an oversized frame is
        // refused without collecting it. WebSocket clients must mask their frames, no extension
        // bits are accepted, and the limit is 64 MiB, or 67,108,864 bytes, per frame.
        if (const hubws::frameHead* next = link.frames.head();
            next && (!next->masked || next->rsv != 0 || next->length > (64u << 20)))
            return readStatus::bad;
        if (!link.frames.next(h, link.payload)) {
            readStatus r = fill(link);
            if (r == readStatus::closed) return r;
            if (r == readStatus::timeout && monoNs() >= deadlineNs) return r;
            continue;
        }
        if (h.op == hubws::opPing) {  // answered with the same payload
            if (!sendFrame(link, hubws::opPong, link.payload)) return readStatus::closed;
            continue;
        }
        // Control frames may arrive between the fragments of a message, so the ping and pong
        // branches leave partial and inMessage alone.
        if (h.op == hubws::opPong) {
            ++link.pongs;
            continue;
        }
        if (h.op == hubws::opClose) return readStatus::closed;
        if (h.op == hubws::opText || h.op == hubws::opBinary) {
            // A new data frame before the previous message has ended breaks the protocol, as does
            // a continuation with nothing to continue.
            if (link.inMessage) return readStatus::bad;
            link.partial.swap(link.payload);
            link.inMessage = true;
        } else if (h.op == hubws::opCont && link.inMessage) {
            link.partial += link.payload;
        } else {
            return readStatus::bad;
        }
        if (h.fin) {
            link.inMessage = false;
            out.swap(link.partial);
            return readStatus::message;
        }
    }
}

bool sendText(proxyLink& link, const std::string& payload) {
    return sendFrame(link, hubws::opText, payload);
}

bool sendPing(proxyLink& link, const std::string& payload) {
    return sendFrame(link, hubws::opPing, payload);
}

// Expects the first message on the link to be a version 1 hello with exactly this capacity and
// bench-model as its only model. An empty string means it matched.
std::string readHello(proxyLink& link, int capacity, int64_t limitNs) {
    std::string text;
    readStatus r = readMessage(link, monoNs() + limitNs, text);
    if (r != readStatus::message) return "no hello";
    message m;
    if (!decodeMessage(text, m)) return "hello does not decode";
    if (m.type != "hello" || m.version != 1 || m.capacity != capacity ||
        m.models != std::vector<std::string>{"bench-model"})
        return "unexpected hello: " + text;
    return {};
}

namespace {

struct streamState {
    size_t received = 0;
    std::string bytes;  // kept when paced, to read ts digits that span chunks
};

}  // namespace

// Pads the number with zeros to a fixed length of 64: the prefix takes 14 characters, so 7 gives
// 49 zeros and then the 7. Equal lengths keep the request size the same throughout a run.
std::string requestId(long n) {
    std::string digits = std::to_string(n);
    return "bench-request-" + std::string(64 - 14 - digits.size(), '0') + digits;
}

// Compares a slice with the reference body starting at offset from. The plain comparison settles
// the usual unpaced case; only paced data goes through the byte loop, where a difference is
// accepted if it is a digit inside a timestamp. Data running past the end of the body is rejected
// before any memory is read.
bool chunkMatches(const streamShape& s, size_t from, std::string_view data, bool paced) {
    if (from + data.size() > s.body.size()) return false;
    if (std::memcmp(data.data(), s.body.data() + from, data.size()) == 0) return true;
    if (!paced) return false;
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] != s.body[from + i] &&
            !(s.tsMask[from + i] && data[i] >= '0' && data[i] <= '9'))
            return false;
    return true;
}

// Keeps plan.inFlight requests running for the length of the window by starting a new one whenever
// one ends, then lets the rest drain. One thread does all sending and reading, so each turn of the
// loop first handles the clock and then waits for one message. A set failure means the run stopped
// early; faults are counted while it goes on.
relayResult driveRelay(proxyLink& link, const relayPlan& plan) {
    relayResult res;
    const streamShape& shape = *plan.shape;
    std::unordered_map<std::string, streamState> running;
    long nextId = 0;
    std::string text;
    message m;
    message req;
    req.type = "request";
    req.body = R"({"model":"bench-model","stream":true,"stream_options":{"include_usage":true},)"
               R"("messages":[{"role":"user","content":"Tell me a long story about relays."}]})";
    std::string encoded;
    // Counts every fault but keeps the text of the first only, since later ones are often its
    // consequences.
    auto fault = [&](std::string what) {
        while (!what.empty() && what.back() == '\n')
            what.pop_back();
        if (res.faults++ == 0) res.firstFault = std::move(what);
    };
    auto startOne = [&]() {
        req.id = requestId(nextId++);
        encodeMessage(req, encoded);
        // The id is registered before sending, so that replies can be matched to it.
        running.emplace(req.id, streamState{});
        return sendText(link, encoded);
    };

    // The first ping is due at once; later ones follow about 20 seconds apart.
    int64_t nextPing = monoNs();
    if (plan.atWindowStart) plan.atWindowStart();
    const int64_t start = monoNs();
    const int64_t windowEnd = start + plan.windowNs;
    bool windowOpen = true;
    for (int i = 0; i < plan.inFlight; ++i)
        if (!startOne()) {
            res.failure = "could not send a request";
            return res;
        }
    for (;;) {
        int64_t now = monoNs();
        if (windowOpen && now >= windowEnd) {
            windowOpen = false;
            res.windowBytes = res.totalBytes;
            // Uses the time that really passed, because the loop may notice the end late. If a 1 s
            // window is noticed at 1.02 s, the bytes counted up to then are divided by 1.02 s.
            res.windowNs = now - start;
            if (plan.atWindowEnd) plan.atWindowEnd();
        }
        if (!windowOpen && running.empty()) break;
        // Streams still open at the end of the window get drainNs more to finish; after that the
        // run fails rather than waiting for good.
        if (!windowOpen && now >= windowEnd + plan.drainNs) {
            res.failure = std::to_string(running.size()) + " streams did not end in time";
            break;
        }
        if (now >= nextPing) {
            if (!sendPing(link, "bench")) {
                res.failure = "could not send a ping";
                break;
            }
            nextPing = now + 20'000 * msNs;
        }
        // Wakes for whichever comes first, the next ping or the end of the current phase. A
        // timeout goes back to the top, where those times are handled.
        int64_t wake = std::min(nextPing, windowOpen ? windowEnd : windowEnd + plan.drainNs);
        readStatus r = readMessage(link, wake, text);
        if (r == readStatus::timeout) continue;
        if (r != readStatus::message) {
            res.failure = r == readStatus::closed ? "the connector closed the link"
                                                  : "malformed frame from the connector";
            break;
        }
        const int64_t arrived = link.lastRecvNs;
        if (!decodeMessage(text, m)) {
            fault("undecodable message");
            continue;
        }
        auto it = running.find(m.id);
        if (it == running.end()) {
            fault("message for an unknown id: " + m.type);
            continue;
        }
        streamState& st = it->second;
        if (m.type == "chunk") {
            if (m.data.empty() || !chunkMatches(shape, st.received, m.data, plan.paced)) {
                fault("relayed bytes differ from the upstream's at offset " +
                      std::to_string(st.received));
                // One past the end can't equal the body size, so later chunks of this stream fail
                // the comparison and its done message is reported too. The entry stays in the map
                // until a done or error message ends it.
                st.received = shape.body.size() + 1;  // never completes
                continue;
            }
            // The difference between the two counts is the number of events this chunk completed.
            // With ends 100 and 200, going from 90 to 210 bytes completes two, and both get this
            // chunk's arrival time.
            const size_t before = eventsWithin(shape, st.received);
            st.received += m.data.size();
            const size_t after = eventsWithin(shape, st.received);
            res.totalBytes += int64_t(m.data.size());
            if (windowOpen) res.windowEvents += int64_t(after - before);
            if (plan.paced) {
                st.bytes += m.data;
                for (size_t e = before; e < after; ++e) {
                    if (shape.tsAt[e] == npos) continue;
                    // bytes holds the stream from its first byte, so offsets in the shape apply
                    // directly, even when a timestamp was split between chunks.
                    int64_t ts = readTs(st.bytes.data() + shape.tsAt[e]);
                    if (ts <= 0)
                        fault("event without a send time");
                    else
                        res.latenciesNs.push_back(arrived - ts);
                }
            }
            continue;
        }
        if (m.type == "done") {
            if (st.received != shape.body.size())
                fault("done after " + std::to_string(st.received) + " of " +
                      std::to_string(shape.body.size()) + " bytes");
            else if (m.status != 200 || !m.use || m.use->prompt != shape.promptTokens ||
                     m.use->completion != shape.completionTokens)
                fault("done with the wrong status or usage: " + text);
            else
                ++res.streamsDone;
        } else if (m.type == "error" && st.received == 0 && m.status == 0) {
            // The connector frees a slot only after its done is written, so a request sent
            // on that done can still find every slot taken; a real proxy sends it again.
            ++res.refusals;
        } else if (m.type == "error") {
            ++res.errorMessages;
            fault("error message: " + text);
        } else {
            fault("unexpected message kind: " + m.type);
            // The stream isn't removed, so it still counts as running and no replacement starts.
            continue;
        }
        // Done, refused and failed streams all end here. While the window is open each is replaced
        // at once, which keeps the load constant; st and it are invalid from this line on.
        running.erase(it);
        if (windowOpen && !startOne()) {
            res.failure = "could not send a request";
            break;
        }
    }
    return res;
}

// ---- direct reader ----

namespace {

// Posts one request after another on a single connection and times the events as they arrive. The
// time limit is checked between requests only, so a stream that has begun is read to its end. It
// needs a paced upstream: unstamped events would each count as a fault.
void readDirectStream(int port, const streamShape& shape, int64_t until, directResult& out) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        out.failure = "could not connect to the upstream";
        return;
    }
    recvTimeout(fd, 5000 * msNs);
    const std::string body = R"({"model":"bench-model","stream":true})";
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in;
    in.reserve(shape.body.size() + 4096);
    char buf[65536];
    while (monoNs() < until) {
        if (!sendAll(fd, request)) {
            out.failure = "could not post to the upstream";
            break;
        }
        in.clear();
        size_t bodyAt = npos;
        size_t seen = 0;  // events already timed
        bool ok = true;
        // The body length is taken from the shape and not from the response headers, so the answer
        // must have exactly the reference size.
        while (bodyAt == npos || in.size() < bodyAt + shape.body.size()) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            const int64_t arrived = monoNs();
            in.append(buf, size_t(n));
            if (bodyAt == npos) {
                size_t h = in.find("\r\n\r\n");
                if (h == npos) continue;
                bodyAt = h + 4;
            }
            // Capped at the body size, so surplus bytes can't affect the count; the size check
            // after the loop reports them as a fault.
            const size_t within =
                eventsWithin(shape, std::min(in.size() - bodyAt, shape.body.size()));
            for (; seen < within; ++seen) {
                if (shape.tsAt[seen] == npos) continue;
                int64_t ts = readTs(in.data() + bodyAt + shape.tsAt[seen]);
                if (ts <= 0)
                    ++out.faults;
                else
                    out.latenciesNs.push_back(arrived - ts);
            }
        }
        if (!ok) {
            out.failure = "upstream answer cut short";
            break;
        }
        if (in.size() != bodyAt + shape.body.size() ||
            !chunkMatches(shape, 0, std::string_view(in).substr(bodyAt), true))
            ++out.faults;
        ++out.streams;
    }
    ::close(fd);
}

}  // namespace

directResult readDirect(int port, const streamShape& shape, int streams, int64_t durationNs) {
    const int64_t until = monoNs() + durationNs;
    // Sized before the threads start and not resized afterwards, so each thread can write to its
    // own element without a lock. The results are merged after all joins.
    std::vector<directResult> parts(static_cast<size_t>(streams));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&, i] { readDirectStream(port, shape, until, parts[size_t(i)]); });
    for (auto& t : threads)
        t.join();
    directResult all;
    for (auto& p : parts) {
        if (all.failure.empty()) all.failure = p.failure;
        all.streams += p.streams;
        all.faults += p.faults;
        all.latenciesNs.insert(all.latenciesNs.end(), p.latenciesNs.begin(), p.latenciesNs.end());
    }
    return all;
}

// ---- the connector ----

child spawnConnector(const std::string& exe, int proxyPort, const std::string& key,
                     int upstreamPort, int concurrency, const std::vector<std::string>& extraEnv) {
    child c;
    char path[] = "/tmp/e2e-connector-XXXXXX";
    int errFd = ::mkstemp(path);
    if (errFd < 0) return c;
    c.errPath = path;
    std::vector<std::string> args = {exe, "-concurrency", std::to_string(concurrency)};
    // The child gets just these variables and extraEnv; nothing is inherited from the benchmark's
    // own environment.
    std::vector<std::string> env = {
        "PROXY_URL=ws://127.0.0.1:" + std::to_string(proxyPort) + "/supply",
        "SUPPLIER_KEY=" + key,
        "UPSTREAM_URL=http://127.0.0.1:" + std::to_string(upstreamPort),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of args and env, so both vectors must be complete before
    // the pointers are taken.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) c.pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(errFd);
    return c;
}

// Asks the child to end and polls for up to 5 seconds before killing it. Returns the exit code, or
// 128 plus the signal number, such as 143 for SIGTERM (15). -1 means there was no child or it had
// to be killed.
int stopConnector(child& c) {
    if (c.pid <= 0) return -1;
    ::kill(c.pid, SIGTERM);
    int status = 0;
    int result = -1;
    const int64_t deadline = monoNs() + 5000 * msNs;
    for (;;) {
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (monoNs() > deadline) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // Clearing the pid keeps a second call from signalling an unrelated process that has since
    // received the same number.
    c.pid = -1;
    return result;
}

std::string stderrTail(const child& c) {
    std::ifstream f(c.errPath);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    if (s.size() > 600) s = s.substr(s.size() - 600);
    return s;
}

double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    size_t close = s.rfind(')');
    if (close == npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command come the fields from the state (3rd) on; utime and stime are 14th, 15th.
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The kernel reports clock ticks: at 100 ticks per second, 250 ticks are 2.5 s of user and
    // system time together.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Sorts the caller's vector in place and picks the nearest rank. For 100 values and q = 0.99,
// 98.01 + 0.5 is cut to index 98. An empty vector gives 0.
int64_t quantile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace e2e

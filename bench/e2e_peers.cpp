// Fake peers of the end-to-end benchmark; see e2e_peers.hpp.
#include "e2e_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

extern char** environ;

namespace e2e {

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

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void recvTimeout(int fd, int64_t ns) {
    timeval tv{time_t(ns / 1'000'000'000), suseconds_t(ns % 1'000'000'000 / 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Value of header `name` in an HTTP head (lines after the first), trimmed; empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
    size_t at = head.find("\r\n");
    while (at != npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t stop = head.find("\r\n", start);
        if (stop == npos) stop = head.size();
        std::string_view line = head.substr(start, stop - start);
        if (iequalsPrefix(line, name) && line.size() > name.size() && line[name.size()] == ':') {
            std::string_view v = line.substr(name.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            return std::string(v);
        }
        at = stop;
    }
    return {};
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

void writeTs(char* at, int64_t ns) {
    for (size_t i = tsDigits; i-- > 0;) {
        at[i] = char('0' + ns % 10);
        ns /= 10;
    }
}

}  // namespace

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
    s.promptTokens = 12;
    s.completionTokens = events;
    appendEvent(
        body, s,
        R"({"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench-model","choices":[],"usage":{"prompt_tokens":12,)"
        R"("completion_tokens":)" +
            std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 12) + "}");
    body += "data: [DONE]\n\n";
    s.tsAt.push_back(npos);
    s.eventEnds.push_back(body.size());
    s.tsMask.assign(body.size(), 0);
    for (size_t at : s.tsAt)
        if (at != npos) std::fill_n(s.tsMask.begin() + long(at), tsDigits, 1);
    return s;
}

int64_t readTs(const char* digits) {
    int64_t v = 0;
    for (size_t i = 0; i < tsDigits; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        v = v * 10 + (digits[i] - '0');
    }
    return v;
}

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
        int64_t due = start + int64_t(e) * u.opts.intervalNs;
        timespec ts{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        if (u.stopping.load()) return false;
        event.assign(s.body, from, s.eventEnds[e] - from);
        if (s.tsAt[e] != npos) writeTs(event.data() + (s.tsAt[e] - from), monoNs());
        if (!sendAll(fd, event)) return false;
        from = s.eventEnds[e];
    }
    return true;
}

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
        std::string head = in.substr(0, headEnd + 2);
        size_t bodyLen =
            size_t(std::strtoull(headerValue(head, "Content-Length").c_str(), nullptr, 10));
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
            u.streams.fetch_add(1);
            open = u.opts.mode == pace::fast ? sendAll(fd, u.fastAnswer) : writePaced(u, fd);
        } else {
            open = sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
    }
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
    u->fastAnswer = u->head + u->shape.body;
    u->listenFd = l.fd;
    u->port = l.port;
    fakeUpstream* up = u.get();
    u->acceptor = std::thread([up] {
        for (;;) {
            int fd = ::accept4(up->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(up->mu);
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
    u.stopping.store(true);
    ::shutdown(u.listenFd, SHUT_RDWR);
    if (u.acceptor.joinable()) u.acceptor.join();
    ::close(u.listenFd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(u.mu);
        for (int fd : u.connFds)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        threads.swap(u.connThreads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// ---- fake proxy ----

namespace {

std::string base64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
    out.resize(size_t(len));
    return out;
}

std::string websocketAccept(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_sha1(), nullptr);
    return base64(md, mdLen);
}

bool sendFrame(proxyLink& link, int opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame += char(0x80 | opcode);
    if (payload.size() < 126) {
        frame += char(payload.size());
    } else if (payload.size() < 65536) {
        frame += char(126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    } else {
        frame += char(127);
        for (int i = 7; i >= 0; --i)
            frame += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    frame += payload;
    return sendAll(link.fd, frame);
}

// Appends n bytes of p, unmasked with key, to out; eight bytes at a time.
void unmaskAppend(std::string& out, const unsigned char* p, size_t n, const unsigned char key[4]) {
    size_t at = out.size();
    out.resize(at + n);
    char* d = out.data() + at;
    unsigned char k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    uint64_t k;
    std::memcpy(&k, k8, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= k;
        std::memcpy(d + i, &v, 8);
    }
    for (; i < n; ++i)
        d[i] = char(p[i] ^ key[i & 3]);
}

// Reads more bytes into the link's buffer. message: got some; timeout: nothing before the
// receive timeout; closed: the peer closed or the read failed.
readStatus fill(proxyLink& link) {
    if (link.at > 0 && (link.at == link.end || link.at > link.buf.size() / 2)) {
        std::memmove(link.buf.data(), link.buf.data() + link.at, link.end - link.at);
        link.end -= link.at;
        link.at = 0;
    }
    if (link.buf.size() - link.end < 65536) link.buf.resize(link.buf.size() * 2);
    ssize_t n = ::recv(link.fd, link.buf.data() + link.end, link.buf.size() - link.end, 0);
    if (n > 0) {
        link.end += size_t(n);
        link.lastRecvNs = monoNs();
        return readStatus::message;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return readStatus::timeout;
    return readStatus::closed;
}

}  // namespace

std::string acceptLink(const listener& l, const std::string& bearer, int64_t limitNs,
                       proxyLink& link) {
    const int64_t deadline = monoNs() + limitNs;
    pollfd p{l.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(limitNs / msNs));
    if (ready <= 0) return "the connector did not dial the proxy";
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "accept failed";
    noDelay(fd);
    recvTimeout(fd, 20 * msNs);
    link = proxyLink{};
    link.fd = fd;
    link.buf.resize(1 << 20);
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
    std::string key = headerValue(head, "Sec-WebSocket-Key");
    if (key.empty()) return "upgrade request without a key";
    if (headerValue(head, "Authorization") != "Bearer " + bearer)
        return "upgrade request without the supplier key";
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAccept(key) + "\r\n\r\n";
    if (!sendAll(fd, answer)) return "could not answer the upgrade";
    // Anything the client sent after its request already belongs to the link.
    std::memcpy(link.buf.data(), head.data() + headEnd, head.size() - headEnd);
    link.end = head.size() - headEnd;
    link.lastRecvNs = monoNs();
    return {};
}

void closeLink(proxyLink& link) {
    if (link.fd >= 0) ::close(link.fd);
    link.fd = -1;
}

readStatus readMessage(proxyLink& link, int64_t deadlineNs, std::string& out) {
    for (;;) {
        const unsigned char* p = link.buf.data() + link.at;
        size_t have = link.end - link.at;
        size_t need = 2;
        if (have >= 2) {
            size_t len7 = p[1] & 0x7f;
            need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
            if (have >= need) {
                uint64_t len = len7;
                if (len7 == 126) len = (uint64_t(p[2]) << 8) | p[3];
                if (len7 == 127) {
                    len = 0;
                    for (int i = 0; i < 8; ++i)
                        len = (len << 8) | p[2 + i];
                }
                if (!(p[1] & 0x80) || (p[0] & 0x70) || len > (64u << 20)) return readStatus::bad;
                const size_t headLen = need;
                need = headLen + size_t(len);
                if (have >= need) {
                    const bool fin = p[0] & 0x80;
                    const int opcode = p[0] & 0x0f;
                    const unsigned char* key = p + headLen - 4;
                    const unsigned char* payload = p + headLen;
                    link.at += need;
                    if (opcode == 0x9) {  // ping: answer with the same payload
                        std::string data;
                        unmaskAppend(data, payload, size_t(len), key);
                        if (!sendFrame(link, 0xA, data)) return readStatus::closed;
                        continue;
                    }
                    if (opcode == 0xA) {
                        ++link.pongs;
                        continue;
                    }
                    if (opcode == 0x8) return readStatus::closed;
                    if (opcode == 0x1 || opcode == 0x2) {
                        if (link.inMessage) return readStatus::bad;
                        link.partial.clear();
                        link.inMessage = true;
                    } else if (opcode != 0x0 || !link.inMessage) {
                        return readStatus::bad;
                    }
                    unmaskAppend(link.partial, payload, size_t(len), key);
                    if (fin) {
                        link.inMessage = false;
                        out.swap(link.partial);
                        return readStatus::message;
                    }
                    continue;
                }
            }
        }
        // Not a whole frame yet: read more, growing the buffer for a large frame.
        while (link.buf.size() < need + 65536)
            link.buf.resize(link.buf.size() * 2);
        readStatus r = fill(link);
        if (r == readStatus::closed) return r;
        if (r == readStatus::timeout && monoNs() >= deadlineNs) return r;
    }
}

bool sendText(proxyLink& link, const std::string& payload) {
    return sendFrame(link, 0x1, payload);
}

bool sendPing(proxyLink& link, const std::string& payload) {
    return sendFrame(link, 0x9, payload);
}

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

std::string requestId(long n) {
    std::string digits = std::to_string(n);
    return "bench-request-" + std::string(64 - 14 - digits.size(), '0') + digits;
}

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
    auto fault = [&](std::string what) {
        while (!what.empty() && what.back() == '\n')
            what.pop_back();
        if (res.faults++ == 0) res.firstFault = std::move(what);
    };
    auto startOne = [&]() {
        req.id = requestId(nextId++);
        encodeMessage(req, encoded);
        running.emplace(req.id, streamState{});
        return sendText(link, encoded);
    };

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
            res.windowNs = now - start;
            if (plan.atWindowEnd) plan.atWindowEnd();
        }
        if (!windowOpen && running.empty()) break;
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
                st.received = shape.body.size() + 1;  // never completes
                continue;
            }
            const size_t before = eventsWithin(shape, st.received);
            st.received += m.data.size();
            const size_t after = eventsWithin(shape, st.received);
            res.totalBytes += int64_t(m.data.size());
            if (windowOpen) res.windowEvents += int64_t(after - before);
            if (plan.paced) {
                st.bytes += m.data;
                for (size_t e = before; e < after; ++e) {
                    if (shape.tsAt[e] == npos) continue;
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
            continue;
        }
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
    std::vector<std::string> env = {
        "PROXY_URL=ws://127.0.0.1:" + std::to_string(proxyPort) + "/supply",
        "SUPPLIER_KEY=" + key,
        "UPSTREAM_URL=http://127.0.0.1:" + std::to_string(upstreamPort),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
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
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long peakRssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int64_t quantile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace e2e

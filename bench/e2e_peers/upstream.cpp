// The fake upstream: models and chat completions over HTTP/1.1 keep-alive, one thread per
// connection, answered in large writes or one paced event at a time.
#include "e2e_peers.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "hubws.hpp"
#include "internal.hpp"

namespace e2e {

namespace {

// Writes `ns` into an event's 19 ts digits, the inverse of readTs.
void writeTs(char* at, int64_t ns) {
    for (size_t i = tsDigits; i-- > 0;) {
        at[i] = char('0' + ns % 10);
        ns /= 10;
    }
}

const std::string modelsBody = R"({"data":[{"id":"bench-model"}]})";

// One paced answer: each event is written when its time comes, with that time inside.
bool writePaced(fakeUpstream& u, int fd) {
    const streamShape& s = u.shape;
    if (!sendAll(fd, u.head)) return false;
    std::string event;
    int64_t start = monoNs();
    if (u.opts.lanes > 0) {
        const int64_t tick = u.opts.intervalNs;
        const long lane = u.pacedStreams.fetch_add(1) % u.opts.lanes;
        start = u.epochNs + ((start - u.epochNs) / tick + 1) * tick + lane * tick / u.opts.lanes;
    }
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
            u.streams.fetch_add(1);
            open = u.opts.mode == pace::fast ? sendAll(fd, u.fastAnswer) : writePaced(u, fd);
        } else {
            open = sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        // A client that asks for the connection to close reads the answer to its end.
        if (equalsAsciiFold(hubws::headerValue(head, "Connection").value_or(""), "close"))
            open = false;
    }
    std::lock_guard lock(u.mu);
    ::close(fd);
    u.connFds[slot] = -1;
}

}  // namespace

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
    u->epochNs = monoNs();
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

}  // namespace e2e

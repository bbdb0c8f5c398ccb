// The fake proxy's end of the WebSocket link: the upgrade, frames in and out, the hello.
#include "e2e_peers.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hubws.hpp"
#include "internal.hpp"

namespace e2e {

namespace {

// Writes `bytes` whole, over TLS when the link speaks it.
bool transmit(proxyLink& link, std::string_view bytes) {
    return link.tls ? tlsSend(*link.tls, bytes) : sendAll(link.fd, bytes);
}

// recv on the link, over TLS when it speaks it.
ssize_t receive(proxyLink& link, char* p, size_t n) {
    return link.tls ? tlsRecv(*link.tls, p, n) : ::recv(link.fd, p, n, 0);
}

bool sendFrame(proxyLink& link, uint8_t opcode, std::string_view payload) {
    return transmit(link, hubws::frame(opcode, payload));
}

// Reads more bytes into the link's parser. message: got some; timeout: nothing before the
// receive timeout; closed: the peer closed or the read failed.
readStatus fill(proxyLink& link) {
    constexpr size_t room = 1 << 20;
    // Reads straight into the parser's buffer; only the bytes that really came are committed.
    ssize_t n = receive(link, link.frames.prepare(room), room);
    if (n > 0) {
        link.frames.commit(size_t(n));
        link.received += n;
        // driveRelay measures latency against this time, so it is taken at the read, before any
        // parsing or decoding.
        link.lastRecvNs = monoNs();
        return readStatus::message;
    }
    // An interrupted read counts as a timeout too; the caller then checks its own deadline and
    // reads again.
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
    // The short timeout makes a blocked read return every 20 ms, so that the loops here and in
    // readMessage get to check their deadlines.
    recvTimeout(fd, 20 * msNs);
    link = proxyLink{};
    // Stored before the handshake: the error returns below leave the socket open, and closeLink
    // can then still release it.
    link.fd = fd;
    if (l.tls) {
        std::string err;
        link.tls = acceptTls(l.tls, fd, deadline, err);
        if (!link.tls) return err;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == npos) {
        if (monoNs() > deadline) return "no upgrade request";
        ssize_t n = receive(link, buf, sizeof buf);
        if (n == 0) return "connection closed during the upgrade";
        // Nothing arrived yet; the deadline check at the top of the loop ends the wait.
        if (n < 0) continue;
        head.append(buf, size_t(n));
    }
    size_t headEnd = head.find("\r\n\r\n") + 4;
    if (!head.starts_with("GET ")) return "upgrade request is not a GET";
    auto key = hubws::headerValue(head, "Sec-WebSocket-Key");
    if (!key || key->empty()) return "upgrade request without a key";
    // A missing header differs from the expected string as well, so it is refused here too.
    if (hubws::headerValue(head, "Authorization") != "Bearer " + bearer)
        return "upgrade request without the supplier key";
    if (!transmit(link, hubws::switchingProtocols(*key))) return "could not answer the upgrade";
    // Anything the client sent after its request already belongs to the link.
    link.frames.feed(std::string_view(head).substr(headEnd));
    // Counts only what follows the request: 300 bytes read with the headers ending at 280 leave 20
    // bytes of frames.
    link.received = int64_t(head.size() - headEnd);
    link.lastRecvNs = monoNs();
    return {};
}

void closeLink(proxyLink& link) {
    // The TLS side works over the socket without owning it, so it goes first, while the descriptor
    // is still open.
    link.tls.reset();
    if (link.fd >= 0) ::close(link.fd);
    link.fd = -1;
}

readStatus readMessage(proxyLink& link, int64_t deadlineNs, std::string& out) {
    hubws::frameHead h;
    for (;;) {
        // Checked as soon as the frame's head is known, before its payload is waited for, so an
        // oversized frame is not buffered first. A client must mask its frames, and reserved bits
        // need an extension. The limit of 64 MiB holds per frame, not per reassembled message.
        if (const hubws::frameHead* next = link.frames.head();
            next && (!next->masked || next->rsv != 0 || next->length > (64u << 20)))
            return readStatus::bad;
        if (!link.frames.next(h, link.payload)) {
            readStatus r = fill(link);
            if (r == readStatus::closed) return r;
            // The deadline counts only when a read brought nothing, so even a call made past its
            // deadline drains what has already arrived.
            if (r == readStatus::timeout && monoNs() >= deadlineNs) return r;
            continue;
        }
        // Control frames may come between the fragments of a message, so pings and pongs leave the
        // partial message as it is.
        if (h.op == hubws::opPing) {  // answered with the same payload
            if (!sendFrame(link, hubws::opPong, link.payload)) return readStatus::closed;
            continue;
        }
        if (h.op == hubws::opPong) {
            ++link.pongs;
            continue;
        }
        if (h.op == hubws::opClose) return readStatus::closed;
        if (h.op == hubws::opText || h.op == hubws::opBinary) {
            // A new message may not begin before the last one has had its final fragment.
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
            // Swapping hands the text over without a copy and leaves the caller's old buffer to
            // the link for reuse. A text frame "ab" without fin, a ping, then a final continuation
            // "cd" come out as "abcd".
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

std::string readHello(proxyLink& link, int capacity, int64_t limitNs) {
    std::string text;
    readStatus r = readMessage(link, monoNs() + limitNs, text);
    if (r != readStatus::message) return "no hello";
    message m;
    if (!decodeMessage(text, m)) return "hello does not decode";
    // The model list must match exactly, so an extra model fails as much as a missing one.
    if (m.type != "hello" || m.version != 1 || m.capacity != capacity ||
        m.models != std::vector<std::string>{"bench-model"})
        return "unexpected hello: " + text;
    return {};
}

}  // namespace e2e

/*
 * Delivers reports to systemd over a non-blocking datagram socket and words the status text from
 * the registry. openNotifier has to succeed first: without a descriptor every send counts as
 * refused. Both ways of sending go through sendOnce and differ in what they do with its result:
 * notifySend forgets a report that did not go out, while notifyMust puts it in owed, where
 * notifyOwed leaves it for as long as the socket's queue is full.
 */
#include "operator/notify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace connector {

bool openNotifier(notifier& n, const std::string& socket) {
    // The length must stay below the size of sun_path so that a path keeps room for its
    // terminating zero, which is already there because addr starts zeroed. With Linux's 108 bytes,
    // 107 are accepted and 108 are not.
    if (socket.empty() || socket.size() >= sizeof(n.addr.sun_path)) return false;
    n.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (n.fd < 0) return false;
    n.addr.sun_family = AF_UNIX;
    std::memcpy(n.addr.sun_path, socket.data(), socket.size());
    // A path is sent with its terminating zero; an abstract name is exactly its bytes.
    n.addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + socket.size() + (socket[0] ? 1 : 0));
    return true;
}

std::chrono::microseconds watchdogPingInterval(std::chrono::microseconds interval) {
    // 120 ms gives a ping every 60 ms; 80 ms would give 40 and is raised to the floor of 50.
    return std::max<std::chrono::microseconds>(interval / 2, watchdogFloor);
}

namespace {

enum class sent { yes, full, refused };

sent sendOnce(const notifier& n, std::string_view text) {
    if (n.fd < 0) return sent::refused;
    ssize_t r;
    do {
        r = ::sendto(n.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&n.addr), n.addrLen);
    } while (r < 0 && errno == EINTR);
    if (r == ssize_t(text.size())) return sent::yes;
    // A full queue (or no buffer memory for now) takes it later; a missing or
    // refusing socket never will.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM))
        return sent::full;
    return sent::refused;
}

}  // namespace

bool notifySend(const notifier& n, std::string_view text) {
    return sendOnce(n, text) == sent::yes;
}

bool notifyMust(notifier& n, std::string text) {
    // Queued behind older reports even when the socket has room, so a later STOPPING=1 cannot
    // overtake READY=1.
    n.owed.push_back(std::move(text));
    return notifyOwed(n);
}

bool notifyOwed(notifier& n) {
    while (!n.owed.empty()) {
        // Only a full queue ends the loop early. A refused report is removed like a sent one,
        // since keeping it would block those behind it.
        if (sendOnce(n, n.owed.front()) == sent::full) return false;
        n.owed.pop_front();
    }
    return true;
}

std::string statusLine(const metricsRegistry& r, monoClock::time_point now) {
    std::string s;
    switch (r.state) {
        case linkState::starting: {
            if (!r.upstreamRetry) return "discovering models";
            // Rounded up: 3.2 s left reads as 4 s, and zero or less means the retry is due.
            auto left = std::chrono::ceil<std::chrono::seconds>(*r.upstreamRetry - now).count();
            if (left <= 0) return "waiting for the model server; trying now";
            return "waiting for the model server; next try in " + std::to_string(left) + " s";
        }
        case linkState::stopping:
            return "stopping";
        case linkState::idle:
            s = "model server down; no link";
            break;
        case linkState::connecting:
            s = "connecting to the hub";
            break;
        case linkState::serving:
            // The first match wins: a stop hides a model server that is down, which in turn hides
            // a reload.
            s = r.stopping ? "draining to stop; "
                : !r.upstreamUp || r.draining == drainCause::upstreamDown
                    ? "draining, model server down; "
                : r.draining ? "draining for a model reload; "
                             : "linked; ";
            s += std::to_string(r.running) + "/" + std::to_string(r.capacity) + " requests running";
            break;
        case linkState::waiting: {
            auto left = std::chrono::ceil<std::chrono::seconds>(r.nextAttempt - now).count();
            if (left < 0) left = 0;
            s = r.lastEnd == linkEnd::connectFailed
                    ? std::string("hub unreachable")
                    : "link lost (" + std::string(linkEndLabels[ordinal(r.lastEnd)]) + ")";
            s += "; next attempt in " + std::to_string(left) + " s";
            break;
        }
    }
    servedTotals t = totals(r);
    s += "; " + std::to_string(t.done) + " done, " + std::to_string(t.tokens) + " tokens";
    return s;
}

}  // namespace connector

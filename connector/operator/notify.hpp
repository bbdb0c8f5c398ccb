// The systemd notify protocol: "KEY=VALUE" lines in one datagram to the unix
// socket named by NOTIFY_SOCKET (a path, or "@name" for an abstract socket).
// The connector reports READY=1 once its models are known, a STATUS= line that
// follows the link, WATCHDOG=1 at half of WATCHDOG_USEC (never more often than
// every 50 ms), and STOPPING=1. READY=1 and STOPPING=1 must get through: when
// the socket's queue is full they are sent again until it takes them; a STATUS=
// line or a ping that finds it full is dropped (a newer one follows).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.hpp"
#include "base/metrics.hpp"
#include "codecs/settings.hpp"

namespace connector {

// The shortest time between two watchdog pings, whatever WATCHDOG_USEC says.
inline constexpr std::chrono::milliseconds watchdogFloor{50};
// How often to ping for a watchdog of `interval`: half of it, at least watchdogFloor.
std::chrono::microseconds watchdogPingInterval(std::chrono::microseconds interval);

struct notifier {
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    std::deque<std::string> owed;  // reports that must go out, oldest first
};
// A datagram socket aimed at `socket` (as readNotifySettings gives it).
bool openNotifier(notifier& n, const std::string& socket);
// Sends `text` as one datagram without waiting; false when it was not sent.
bool notifySend(const notifier& n, std::string_view text);
// Sends a report systemd must get (READY=1, STOPPING=1), after those still
// owed; what the socket's full queue refuses stays in `owed`. True when
// nothing is owed afterwards.
bool notifyMust(notifier& n, std::string text);
// Sends what is owed, in order, until the queue refuses one. True when nothing
// is owed afterwards (reports the socket refuses for good are dropped).
bool notifyOwed(notifier& n);

// The STATUS= text for the registry at `now` ("linked; 2/4 requests running;
// 130 done, 51234 tokens", "hub unreachable; next attempt in 4 s; ...").
std::string statusLine(const metricsRegistry& r, monoClock::time_point now);

}  // namespace connector

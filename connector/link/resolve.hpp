// The link's name lookup: the hub's host and port to the addresses to dial.
//
// The ordinary build asks the system (getaddrinfo on Asio's resolver thread), so the host's
// name service configuration applies as it does to every other program. The static release
// build asks c-ares on the loop instead: it reads /etc/hosts and /etc/resolv.conf itself, so
// no name service module of the host is ever loaded into the static executable (a module
// built for another C library than the one linked in would crash it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace connector {

// The addresses of `host` (a name, or an IP literal without brackets, an IPv6 one possibly
// with a zone) with `port` (decimal, 1-65535), in the order to try them. Empty when the
// lookup failed or `ctx` ended first; the end of `ctx` abandons the lookup at once. An IP
// literal is never looked up.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolveHost(const context& ctx,
                                                                  std::string host,
                                                                  std::string port);

// The resolver of this build: "c-ares" or "system".
std::string_view resolverName();

}  // namespace connector

// SHA-1, for the WebSocket opening handshake's accept key only: the link
// checks the hub's answer with it before OpenSSL has set up anything, and
// OpenSSL's own SHA-1 would first load its providers (about a millisecond of
// the start on a plain link).
#pragma once

#include <array>
#include <string_view>

namespace connector {

std::array<unsigned char, 20> sha1(std::string_view data);

}  // namespace connector

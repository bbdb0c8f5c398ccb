// The process logger: one line per event on standard error, formatted as
// "2006/01/02 15:04:05 message" in local time. Nothing else is ever written.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace connector {

// The line written for `msg` at time `t` (local time), including the line feed.
std::string formatLogLine(std::time_t t, std::string_view msg);

// Writes one line to standard error with a single write.
void logLine(std::string_view msg);

// Logs `msg` and ends the process with status 1 at once, without clean-up.
[[noreturn]] void fatal(std::string_view msg);

// Writes raw text (the help listing, option errors) to standard error.
void writeStderr(std::string_view text);

}  // namespace connector

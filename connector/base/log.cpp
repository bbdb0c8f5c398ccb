/*
 * Builds each log line completely in memory, timestamp first, and then hands it to standard error,
 * so that a line normally leaves in one write call; fatal takes the same path before it ends the
 * process.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace connector {

std::string formatLogLine(std::time_t t, std::string_view msg) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.reserve(static_cast<size_t>(n) + msg.size() + 1);
    line.append(stamp, static_cast<size_t>(n));
    line.append(msg);
    line.push_back('\n');
    return line;
}

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        // A write may accept only part of the text, so the loop carries on with what is left.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void logLine(std::string_view msg) {
    writeStderr(formatLogLine(std::time(nullptr), msg));
}

void fatal(std::string_view msg) {
    logLine(msg);
    std::_Exit(1);
}

}  // namespace connector

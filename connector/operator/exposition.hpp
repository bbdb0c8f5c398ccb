// The Prometheus text form of what the connector counts, with the standard
// process_* series beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/metrics.hpp"

namespace connector {

// The process figures of the standard process_* series.
struct processStats {
    double cpuSeconds = 0;
    int64_t residentBytes = 0;
    int64_t virtualBytes = 0;
    int64_t openFds = 0;
    int64_t maxFds = 0;
    double startTime = 0;  // seconds since the Unix epoch
};
// Read from /proc/self and getrusage; a figure that cannot be read stays 0.
processStats readProcessStats();

// Replaces `out` with the text exposition (format 0.0.4) of `r` and `p`.
void writeExposition(const metricsRegistry& r, const processStats& p, std::string& out);

// A label value with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view v);

}  // namespace connector

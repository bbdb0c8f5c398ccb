#include "codecs/sse.hpp"

#include <cstring>

#include "base/text.hpp"

namespace connector {

namespace {

void scanLine(usageParser& p, std::string_view line) {
    line = trimSpace(line);
    if (line.size() < 5 || line.substr(0, 5) != "data:") return;
    std::string_view payload = trimSpace(line.substr(5));
    if (payload == "[DONE]") {
        p.done = true;
        return;  // not JSON: its decode would fail anyway
    }
    usage u;
    if (mayCarryUsage(payload) && decodeUsagePayload(payload, u) == usageScan::found) p.use = u;
}

}  // namespace

bool feed(usageParser& p, std::string_view bytes) {
    // Lines are scanned straight from the input; only an incomplete line is
    // copied, to be completed by a later piece.
    while (!bytes.empty()) {
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (!nl) {
            p.buf.append(bytes);
            break;
        }
        size_t i = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
        if (p.buf.empty()) {
            scanLine(p, bytes.substr(0, i));
        } else {
            p.buf.append(bytes.substr(0, i));
            scanLine(p, p.buf);
            p.buf.clear();
        }
        bytes.remove_prefix(i + 1);
    }
    return p.buf.size() <= maxUnterminatedLine;
}

}  // namespace connector

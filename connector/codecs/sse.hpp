// Event-stream usage scanner: watches the upstream's event stream, without
// altering or holding back any byte, for the end marker and the last token
// usage record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codecs/wire.hpp"

namespace connector {

inline constexpr size_t maxUnterminatedLine = 1048576;

struct usageParser {
    std::string buf;           // bytes after the last line feed
    std::optional<usage> use;  // last non-null usage record seen
    bool done = false;         // a "data: [DONE]" line has been seen
};

// Consumes the bytes: every complete line is examined, the incomplete rest is
// kept. False when more than 1 MiB remain without a line feed (the request
// then ends with an error).
bool feed(usageParser& p, std::string_view bytes);

}  // namespace connector

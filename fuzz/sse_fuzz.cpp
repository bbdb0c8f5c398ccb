// The event-stream scanner: any split of the same bytes gives the same end marker, usage record
// and verdict on the unterminated rest as feeding them at once. The first two bytes seed the
// split points. The scanner's shortcut past the decoder must never lose a record: it is
// checked on the same bytes as one payload, and on each line's payload as the scanner takes
// it (after "data:", trimmed), which is where it matters.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

#include "base/text.hpp"
#include "codecs/sse.hpp"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    unsigned seed = bytes[0] | (unsigned(bytes[1]) << 8);
    std::string_view text(reinterpret_cast<const char*>(bytes) + 2, size - 2);

    usageParser whole;
    bool wholeOk = feed(whole, text);

    usageParser pieces;
    std::minstd_rand rng(seed);
    std::string_view rest = text;
    bool piecesOk = true;
    while (!rest.empty()) {
        size_t n = std::min<size_t>(rest.size(), 1 + rng() % 17);
        piecesOk = feed(pieces, rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (text.empty()) piecesOk = feed(pieces, text);

    // Skipping the decoder on bytes that cannot carry a record never loses one.
    auto checkShortcut = [](std::string_view payload) {
        usage u;
        if (!mayCarryUsage(payload) && decodeUsagePayload(payload, u) == usageScan::found)
            std::abort();
    };
    checkShortcut(text);
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with("data:")) checkShortcut(trimSpace(line.substr(5)));
    }

    if (whole.done != pieces.done || whole.use != pieces.use || whole.buf != pieces.buf ||
        wholeOk != piecesOk)
        std::abort();
    return 0;
}

// The link's rules for what the hub sends, apart from any socket: which requests are admitted,
// which are refused with an error, what a cancel reaches and which messages end the link. The
// read loop in proxy.cpp carries out what onHubMessage decides; tests/linkcore_test.cpp tables
// the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/outcomes.hpp"
#include "codecs/wire.hpp"

namespace connector {

inline constexpr size_t maxInboundMessage = 2097152;
inline constexpr size_t requestIdBytes = 64;
inline constexpr size_t maxRequestBody = 1048576;

// One link's admission state, from its hello to its end.
struct linkCore {
    std::vector<std::string> models;  // what the hello announced: the link serves these
    size_t capacity = 1;
    std::unordered_set<std::string> running;  // ids holding a slot
};

// What to do with one message from the hub.
struct hubMessage {
    enum kind : uint8_t {
        admit,   // run the request; its id holds a slot until releaseSlot
        refuse,  // answer "error" at once (replyTo(m, "error")); nothing runs
        cancel,  // end the running request m.id
        ignore,  // a cancel of an id that is not running (finished, or never admitted)
        end,     // the link ends for `reason`
    };
    kind k = end;
    message m{};        // as decoded (admit, refuse, cancel, ignore)
    std::string model;  // admit and refuse: the model asked for, "" when it is not advertised
    linkEnd reason = linkEnd::disconnected;
};

// Decides on the message `text`. A request is admitted when it names an advertised model, has
// an id of requestIdBytes that is not running, a body of at most maxRequestBody, finds a free
// slot and the link `admitting` (a drain refuses everything new); otherwise it is refused. A
// text that is no message ends the link as disconnected, one of a kind the link does not take
// (anything but a request or a cancel) as invalidMessage.
hubMessage onHubMessage(linkCore& core, std::string_view text, bool admitting);

// The request `id` no longer holds its slot: its final message holds its place in the write
// order, or it ended without one. Its id may come again.
void releaseSlot(linkCore& core, const std::string& id);

}  // namespace connector

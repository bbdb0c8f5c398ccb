// The records exchanged with the proxy, their JSON form, and the small decoders for the other JSON
// texts the connector reads (the request body's model, event-stream payloads, the model list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcomes.hpp"

namespace connector {

// One message on the proxy link, fields in the order their members are written. Output omits
// version, capacity and status when zero, id and body when empty, models and data when they
// hold nothing, and usage when absent; type is always written.
struct message {
    std::string type;
    int64_t version = 0;
    std::string id;
    std::vector<std::string> models;
    int64_t capacity = 0;
    std::string body;
    std::string data;  // raw bytes, base64 on the wire
    int64_t status = 0;
    std::optional<usage> use;  // JSON "usage"

    friend bool operator==(const message&, const message&) = default;
};

// A message of kind `type` about `request`: its id, nothing else set.
inline message replyTo(const message& request, const char* type) {
    message m;
    m.type = type;
    m.id = request.id;
    return m;
}

// Exact length of encodeMessage's output for m.
size_t encodedMessageSize(const message& m);

// Replaces out's content with the compact JSON object for m followed by one line feed. Reusing
// out across calls costs no allocation once its capacity suffices.
void encodeMessage(const message& m, std::string& out);

// Reads the first JSON value of text (leading white space allowed, whatever follows the value
// ignored) into out, which is reset first. A top-level null yields an empty record. False on any
// syntax error or member of the wrong type; out may then hold anything.
bool decodeMessage(std::string_view text, message& out);

// Reads a whole request body for its string member "model"; absent or null gives "".
bool decodeRequestModel(std::string_view body, std::string& model);

enum class usageScan { failed, noUsage, found };

// Reads a whole event-stream payload for its member "usage". found: the text decoded and
// carried a non-null usage record, now in out; noUsage: decoded, but "usage" absent or null;
// failed: anything else (not JSON, not an object or null, a member of the wrong type). out is
// written only when found.
usageScan decodeUsagePayload(std::string_view payload, usage& out);

// False when the payload cannot carry a usage record, judged from its bytes alone: "usage"
// appears nowhere (in any case, with 'ſ' for 's'; any \u escape counts as a possible one)
// except as a name with a null value. Lets the scanner skip decoding the many events without one.
bool mayCarryUsage(std::string_view payload);

// Reads a whole model-list answer: the "id" of each object in the array "data". A missing or
// null "data" gives no ids; a null element or a null or missing "id" gives "".
bool decodeModelIds(std::string_view body, std::vector<std::string>& ids);

}  // namespace connector

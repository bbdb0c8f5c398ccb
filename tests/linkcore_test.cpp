// The link's rules for what the hub sends (link/linkcore.hpp), as a table of messages in order
// on one link: admission, each reason for a refusal, duplicate and reused ids, cancels, and the
// messages that end the link.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/wire.hpp"
#include "link/linkcore.hpp"

using namespace connector;

namespace {

// The default length is the one the table expects to be admitted; two rows pass one byte less and
// one byte more, and each must be refused.
std::string id(char c, size_t n = requestIdBytes) {
    return std::string(n, c);
}

std::string text(const message& m) {
    std::string out;
    encodeMessage(m, out);
    return out;
}

// The body travels as a string field, so a row can put a body that is no JSON, or that names no
// model, inside a message that is itself well formed.
std::string request(const std::string& rid, const std::string& body) {
    message m;
    m.type = "request";
    m.id = rid;
    m.body = body;
    return text(m);
}

// Each x of padding adds exactly one byte. With model m-b and no padding the body is 38 bytes, so
// a pad of maxRequestBody - 38 lands on the limit and one more x goes over it.
std::string chat(const std::string& model, size_t pad = 0) {
    return "{\"model\":\"" + model + "\",\"stream\":true,\"pad\":\"" + std::string(pad, 'x') +
           "\"}";
}

std::string cancelOf(const std::string& rid) {
    message m;
    m.type = "cancel";
    m.id = rid;
    return text(m);
}

// The rows fill this by position, so a field added in the middle would shift the values of the
// rows below it; add one at the end, with a default.
struct step {
    std::string name;
    std::string text;                    // what the hub sends; empty: release `released`
    std::string released{};              // the request whose final message holds its place
    // Handed to onHubMessage as it stands. False plays a drain: the row for it sends a request
    // that has a free slot and a known model, and still expects a refusal.
    bool admitting = true;
    // A release row keeps this default, which has no effect there because the loop moves on before
    // it compares anything.
    hubMessage::kind want = hubMessage::end;
    std::string model{};                 // admit, refuse: the model label
    std::string wantId{};                // admit, refuse, cancel, ignore: the id decided on
    linkEnd reason = linkEnd::disconnected;  // end
};

}  // namespace

// The rows share one core, so their order matters. Request a takes the first slot and b the
// second, which leaves none for c. The cancel of a frees nothing; releasing a lets c in, and
// releasing b lets a in again under its old id.
TEST(LinkCore, AdmitsRefusesCancelsAndEndsInOrder) {
    const std::string a = id('a'), b = id('b'), c = id('c');
    // The largest body taken: maxRequestBody bytes, the request's model among them.
    const std::string largest = chat("m-b", maxRequestBody - chat("m-b").size());
    const std::vector<step> steps = {
        {"a request for an advertised model", request(a, chat("m-a")), "", true,
         hubMessage::admit, "m-a", a},
        {"the same id while it runs", request(a, chat("m-a")), "", true, hubMessage::refuse,
         "m-a", a},
        {"a model not advertised", request(b, chat("m-z")), "", true, hubMessage::refuse, "", b},
        {"a model that differs in case", request(b, chat("M-A")), "", true, hubMessage::refuse,
         "", b},
        {"a body that is no JSON", request(b, "model=m-a"), "", true, hubMessage::refuse, "", b},
        {"a body without a model", request(b, "{\"stream\":true}"), "", true,
         hubMessage::refuse, "", b},
        {"an id one byte short", request(id('b', requestIdBytes - 1), chat("m-a")), "", true,
         hubMessage::refuse, "m-a", id('b', requestIdBytes - 1)},
        {"an id one byte long", request(id('b', requestIdBytes + 1), chat("m-a")), "", true,
         hubMessage::refuse, "m-a", id('b', requestIdBytes + 1)},
        {"a body one byte over the limit", request(b, chat("m-b", maxRequestBody + 1 -
                                                                 chat("m-b").size())),
         "", true, hubMessage::refuse, "m-b", b},
        {"a drain refuses what it would admit", request(b, chat("m-b")), "", false,
         hubMessage::refuse, "m-b", b},
        {"the largest body, in the second slot", request(b, largest), "", true,
         hubMessage::admit, "m-b", b},
        {"no slot left", request(c, chat("m-a")), "", true, hubMessage::refuse, "m-a", c},
        {"a cancel of a running request", cancelOf(a), "", true, hubMessage::cancel, "", a},
        {"a cancel of an id never admitted", cancelOf(c), "", true, hubMessage::ignore, "", c},
        {"", "", a},
        {"a cancel after the final message", cancelOf(a), "", true, hubMessage::ignore, "", a},
        {"the freed slot, for a new id", request(c, chat("m-a")), "", true, hubMessage::admit,
         "m-a", c},
        {"", "", b},
        {"an id used before, once it is done", request(a, chat("m-a")), "", true,
         hubMessage::admit, "m-a", a},
        {"a text that is no message", "{\"type\":", "", true, hubMessage::end, "", "",
         linkEnd::disconnected},
        {"a message of another kind", "{\"type\":\"hello\",\"version\":1}", "", true,
         hubMessage::end, "", "", linkEnd::invalidMessage},
        {"a kind the link does not know", "{\"type\":\"ping\"}", "", true, hubMessage::end, "",
         "", linkEnd::invalidMessage},
    };
    linkCore core;
    core.models = {"m-a", "m-b"};
    // While a runs one slot stays free, so the early refusals of b cannot come from a lack of
    // room.
    core.capacity = 2;
    for (const auto& s : steps) {
        if (s.text.empty()) {
            releaseSlot(core, s.released);
            continue;
        }
        SCOPED_TRACE(s.name);
        const size_t before = core.running.size();
        hubMessage d = onHubMessage(core, s.text, s.admitting);
        EXPECT_EQ(d.k, s.want);
        // An end is judged by its reason alone, and the same core then takes the next row, so
        // several such messages can be tried in turn.
        if (s.want == hubMessage::end) {
            EXPECT_EQ(d.reason, s.reason);
            continue;
        }
        EXPECT_EQ(d.m.id, s.wantId);
        if (s.want == hubMessage::admit || s.want == hubMessage::refuse) {
            // A refusal has a model label only for an advertised model: m-a when the id has the
            // wrong length, but empty for m-z or M-A.
            EXPECT_EQ(d.model, s.model);
        }
        // Only an admission takes a slot; nothing but releaseSlot gives one back.
        EXPECT_EQ(core.running.size(), before + (s.want == hubMessage::admit ? 1 : 0));
    }
    // These are c and a. The end rows skip the count in the loop, so this also checks that they
    // left it at two.
    EXPECT_EQ(core.running.size(), 2u);
}

/*
 * Judges each message from the hub against the set of running request ids; an admitted id takes up
 * capacity until releaseSlot removes it, so every admit needs its release.
 */
#include "link/linkcore.hpp"

#include <algorithm>

namespace connector {

hubMessage onHubMessage(linkCore& core, std::string_view text, bool admitting) {
    hubMessage d;
    if (!decodeMessage(text, d.m)) return d;  // end: disconnected
    if (d.m.type == "cancel") {
        d.k = core.running.count(d.m.id) ? hubMessage::cancel : hubMessage::ignore;
        return d;
    }
    if (d.m.type != "request") {
        d.reason = linkEnd::invalidMessage;
        return d;
    }
    // Refusal is the starting verdict, so each early return below refuses; only a request that
    // passes every check is inserted and becomes an admit.
    d.k = hubMessage::refuse;
    std::string model;
    if (!decodeRequestModel(d.m.body, model) ||
        std::find(core.models.begin(), core.models.end(), model) == core.models.end())
        return d;  // counted without a model: the label names advertised models only
    d.model = std::move(model);
    if (core.running.size() >= core.capacity || core.running.count(d.m.id) ||
        d.m.id.size() != requestIdBytes || d.m.body.size() > maxRequestBody || !admitting)
        return d;
    core.running.insert(d.m.id);
    d.k = hubMessage::admit;
    return d;
}

void releaseSlot(linkCore& core, const std::string& id) {
    core.running.erase(id);
}

}  // namespace connector

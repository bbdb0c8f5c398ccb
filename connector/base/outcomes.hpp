// How things end, as enums with their texts: the log line, the hub's view and
// the metrics labels are all produced from these tables, here and nowhere else.
// And what a request used: its token counts, from the done message's usage record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace connector {

// Token counts of one request (the usage record of its done message); JSON "prompt_tokens" and
// "completion_tokens", written as null when absent.
struct usage {
    std::optional<int64_t> prompt;
    std::optional<int64_t> completion;

    friend bool operator==(const usage&, const usage&) = default;
};

// Why a link to the hub ended.
enum class linkEnd : uint8_t {
    connectFailed,    // the hub could not be reached, refused the key, or a handshake failed
    handshakeFailed,  // the hello could not be written
    disconnected,     // closed, no ping in time, a bad frame or message, a write too slow
    invalidMessage,   // a message kind the connector does not know
};
inline constexpr size_t linkEndCount = 4;
// The log line's text: "<text>; reconnecting".
inline constexpr std::array<std::string_view, linkEndCount> linkEndTexts = {
    "proxy connection failed", "proxy handshake failed", "proxy disconnected",
    "invalid proxy message"};
// The metrics label and the status line's word.
inline constexpr std::array<std::string_view, linkEndCount> linkEndLabels = {
    "connect_failed", "handshake_failed", "disconnected", "invalid_message"};

// How one admitted or refused request ended, as counted per model.
enum class requestOutcome : uint8_t {
    done,           // done sent (with or without usage)
    upstreamError,  // the upstream answered an error status or not an event stream
    failed,     // no usable answer: unreachable, cut stream, time limit, link lost, cut by a drain
    cancelled,  // the hub cancelled it
    refused,    // refused at admission
};
inline constexpr size_t outcomeCount = 5;
inline constexpr std::array<std::string_view, outcomeCount> outcomeLabels = {
    "done", "upstream_error", "failed", "cancelled", "refused"};
// A request the relay ended with `relayed`: one without a usable answer counts
// as cancelled when the hub had cancelled it.
constexpr requestOutcome withHubCancel(requestOutcome relayed, bool cancelledByHub) {
    return relayed == requestOutcome::failed && cancelledByHub ? requestOutcome::cancelled
                                                               : relayed;
}

// Why the link was drained (new requests refused, running ones let finish).
enum class drainCause : uint8_t { stop, reload, upstreamDown };
inline constexpr size_t drainCauseCount = 3;
inline constexpr std::array<std::string_view, drainCauseCount> drainCauseLabels = {"stop", "reload",
                                                                                   "upstream_down"};

// How a model reload ended.
enum class reloadOutcome : uint8_t { unchanged, reloaded, failed };
inline constexpr size_t reloadOutcomeCount = 3;
inline constexpr std::array<std::string_view, reloadOutcomeCount> reloadOutcomeLabels = {
    "unchanged", "reloaded", "failed"};

// The position of an enum value in its tables.
template <class E>
constexpr size_t ordinal(E e) {
    return static_cast<size_t>(e);
}

}  // namespace connector

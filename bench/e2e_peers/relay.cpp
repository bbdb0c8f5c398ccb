// The fake proxy's traffic: requests kept in flight over the link, every relayed byte checked,
// per-event latencies of paced streams.
#include "e2e_peers.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal.hpp"

namespace e2e {

namespace {

// Keeps a fixed number of requests in flight over one link and checks every answer against the
// expected stream. A single thread does all of it: each pass of the loop handles the window's end,
// the drain limit and the ping, then waits for one message and applies it to the stream its id
// names. A stream leaves the running set on its done or error, and while the window is open a new
// request takes its place. Wrong content is counted and the run goes on, while a failed link or an
// overrun drain ends it with a failure text.
struct streamState {
    size_t received = 0;
    std::string bytes;  // kept when paced, to read ts digits that span chunks
};

}  // namespace

std::string requestId(long n) {
    std::string digits = std::to_string(n);
    // The prefix has 14 characters, so 42 gets 64 - 14 - 2 = 48 zeros and the id is 64 bytes long.
    return "bench-request-" + std::string(64 - 14 - digits.size(), '0') + digits;
}

relayResult driveRelay(proxyLink& link, const relayPlan& plan) {
    relayResult res;
    const streamShape& shape = *plan.shape;
    std::unordered_map<std::string, streamState> running;
    long nextId = 0;
    std::string text;
    message m;
    message req;
    req.type = "request";
    req.body = R"({"model":"bench-model","stream":true,"stream_options":{"include_usage":true},)"
               R"("messages":[{"role":"user","content":"Tell me a long story about relays."}]})";
    std::string encoded;
    auto fault = [&](std::string what) {
        while (!what.empty() && what.back() == '\n')
            what.pop_back();
        // Every fault is counted, but only the first is described, since later ones often follow
        // from it.
        if (res.faults++ == 0) res.firstFault = std::move(what);
    };
    auto startOne = [&]() {
        // Ids are not reused within a run, so a late message for an ended stream shows up as an
        // unknown id.
        req.id = requestId(nextId++);
        encodeMessage(req, encoded);
        running.emplace(req.id, streamState{});
        return sendText(link, encoded);
    };

    int64_t nextPing = monoNs();
    // Called before the start time is taken, so the callback's own duration stays out of the
    // window.
    if (plan.atWindowStart) plan.atWindowStart();
    const int64_t start = monoNs();
    const int64_t windowEnd = start + plan.windowNs;
    bool windowOpen = true;
    for (int i = 0; i < plan.inFlight; ++i)
        if (!startOne()) {
            res.failure = "could not send a request";
            return res;
        }
    for (;;) {
        int64_t now = monoNs();
        if (windowOpen && now >= windowEnd) {
            windowOpen = false;
            res.windowBytes = res.totalBytes;
            // The time really elapsed, which can exceed the planned window by the handling of the
            // last message; rates must be worked out from this figure.
            res.windowNs = now - start;
            if (plan.atWindowEnd) plan.atWindowEnd();
        }
        if (!windowOpen && running.empty()) break;
        if (!windowOpen && now >= windowEnd + plan.drainNs) {
            res.failure = std::to_string(running.size()) + " streams did not end in time";
            break;
        }
        if (now >= nextPing) {
            if (!sendPing(link, "bench")) {
                res.failure = "could not send a ping";
                break;
            }
            nextPing = now + 20'000 * msNs;
        }
        // Wakes at the next thing due, be it the ping, the window's end or the drain limit; the
        // top of the loop then deals with it.
        int64_t wake = std::min(nextPing, windowOpen ? windowEnd : windowEnd + plan.drainNs);
        readStatus r = readMessage(link, wake, text);
        if (r == readStatus::timeout) continue;
        if (r != readStatus::message) {
            res.failure = r == readStatus::closed ? "the connector closed the link"
                                                  : "malformed frame from the connector";
            break;
        }
        const int64_t arrived = link.lastRecvNs;
        if (!decodeMessage(text, m)) {
            fault("undecodable message");
            continue;
        }
        auto it = running.find(m.id);
        if (it == running.end()) {
            fault("message for an unknown id: " + m.type);
            continue;
        }
        streamState& st = it->second;
        if (m.type == "chunk") {
            if (m.data.empty() || !chunkMatches(shape, st.received, m.data, plan.paced)) {
                fault("relayed bytes differ from the upstream's at offset " +
                      std::to_string(st.received));
                // One past the end never equals the body's size, so a later done is a fault too,
                // and being above zero it keeps a later error from passing as a refusal. The
                // stream stays in the running set until one of these ends it.
                st.received = shape.body.size() + 1;  // never completes
                continue;
            }
            // An event counts with the chunk that brings its last byte: with events ending at 200
            // and 400, going from 150 to 420 bytes gives 0 before and 2 after, so both are counted
            // now.
            const size_t before = eventsWithin(shape, st.received);
            st.received += m.data.size();
            const size_t after = eventsWithin(shape, st.received);
            res.totalBytes += int64_t(m.data.size());
            if (windowOpen) res.windowEvents += int64_t(after - before);
            if (plan.paced) {
                st.bytes += m.data;
                for (size_t e = before; e < after; ++e) {
                    if (shape.tsAt[e] == npos) continue;
                    // The offset runs from the start of the stream, which is why all its bytes are
                    // kept; once the event has ended, its digits are whole even if two chunks
                    // shared them.
                    int64_t ts = readTs(st.bytes.data() + shape.tsAt[e]);
                    if (ts <= 0)
                        fault("event without a send time");
                    else
                        res.latenciesNs.push_back(arrived - ts);
                }
            }
            continue;
        }
        if (m.type == "done") {
            if (st.received != shape.body.size())
                fault("done after " + std::to_string(st.received) + " of " +
                      std::to_string(shape.body.size()) + " bytes");
            else if (m.status != 200 || !m.use || m.use->prompt != shape.promptTokens ||
                     m.use->completion != shape.completionTokens)
                fault("done with the wrong status or usage: " + text);
            else
                ++res.streamsDone;
        } else if (m.type == "error" && st.received == 0 && m.status == 0) {
            // The connector frees a slot only after its done is written, so a request sent
            // on that done can still find every slot taken; a real proxy sends it again.
            ++res.refusals;
        } else if (m.type == "error") {
            // A broken stream counts both here and among the faults, unlike a refusal, which is no
            // fault.
            ++res.errorMessages;
            fault("error message: " + text);
        } else {
            fault("unexpected message kind: " + m.type);
            // An unknown kind does not end the stream, which still waits for its done or error.
            continue;
        }
        // This ends the life of st, so nothing below may use it. Refused and failed streams are
        // replaced like finished ones, which keeps the load constant until the window closes.
        running.erase(it);
        if (windowOpen && !startOne()) {
            res.failure = "could not send a request";
            break;
        }
    }
    return res;
}

}  // namespace e2e

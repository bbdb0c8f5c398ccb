// The event stream every fake upstream answers with, its time stamps and the clock they use.
#include "e2e_peers.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace e2e {

// Builds one event-stream body together with an index of it, and checks received bytes against
// both. appendEvent notes where each event ends and where its zero-filled time stamp starts, and
// makeStream turns those offsets into a mask of stamp bytes. eventsWithin and chunkMatches work on
// offsets into that same body, so it must not change once indexed.
int64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

void appendEvent(std::string& body, streamShape& s, std::string_view jsonBeforeTs) {
    body += "data: ";
    body += jsonBeforeTs;
    body += ",\"ts\":\"";
    // Taken before the zeros go in, so the offset names the first digit of the stamp.
    s.tsAt.push_back(body.size());
    body.append(tsDigits, '0');
    body += "\"}\n\n";
    s.eventEnds.push_back(body.size());
}

}  // namespace

streamShape makeStream(int events) {
    static const char* words[] = {"the",     "stream", "of",    "tokens",  "keeps",   "flowing",
                                  "through", "a",      "small", "service", "that",    "relays",
                                  "every",   "byte",   "as",    "it",      "arrives", "quickly"};
    streamShape s;
    std::string& body = s.body;
    const std::string prefix =
        R"({"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench-model","system_fingerprint":"fp_bench","choices":[{"index":0,)"
        R"("delta":{"content":")";
    const std::string suffix = R"("},"logprobs":null,"finish_reason":null}])";
    // "data: " + prefix + content + suffix + ,"ts":"<19>"} + two line feeds
    const size_t fixed = 6 + prefix.size() + suffix.size() + 7 + tsDigits + 4;
    // The fixed seed gives the same body on each call with the same event count.
    uint32_t seed = 12345;
    for (int e = 0; e < events; ++e) {
        seed = seed * 1664525 + 1013904223;
        size_t target = 150 + (seed >> 8) % 101;  // 150..250 bytes per event
        size_t contentLen = target > fixed + 1 ? target - fixed : 1;
        std::string content;
        uint32_t w = seed;
        while (content.size() < contentLen) {
            w = w * 1103515245 + 12345;
            content += ' ';
            content += words[(w >> 16) % (sizeof words / sizeof words[0])];
        }
        content.resize(contentLen);
        appendEvent(body, s, prefix + content + suffix);
    }
    s.promptTokens = 12;
    s.completionTokens = events;
    // The usage event repeats the two counts just stored: 200 events give 12 + 200 = 212 total
    // tokens.
    appendEvent(
        body, s,
        R"({"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench-model","choices":[],"usage":{"prompt_tokens":12,)"
        R"("completion_tokens":)" +
            std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 12) + "}");
    body += "data: [DONE]\n\n";
    // The closing event has no stamp; npos holds its place so that tsAt and eventEnds share one
    // index.
    s.tsAt.push_back(npos);
    s.eventEnds.push_back(body.size());
    s.tsMask.assign(body.size(), 0);
    for (size_t at : s.tsAt)
        if (at != npos) std::fill_n(s.tsMask.begin() + long(at), tsDigits, 1);
    return s;
}

int64_t readTs(const char* digits) {
    int64_t v = 0;
    for (size_t i = 0; i < tsDigits; ++i) {
        // Exactly tsDigits bytes must be readable, as no terminator is looked for; a non-digit
        // among them gives -1.
        if (digits[i] < '0' || digits[i] > '9') return -1;
        v = v * 10 + (digits[i] - '0');
    }
    return v;
}

size_t eventsWithin(const streamShape& shape, size_t received) {
    // An event counts once its last byte is in: with ends 100 and 250, 99 bytes give 0, 100 give 1
    // and 249 still give 1.
    return size_t(std::upper_bound(shape.eventEnds.begin(), shape.eventEnds.end(), received) -
                  shape.eventEnds.begin());
}

bool chunkMatches(const streamShape& s, size_t from, std::string_view data, bool paced) {
    // Bytes past the end of the body can never match, and this check keeps the reads below within
    // bounds.
    if (from + data.size() > s.body.size()) return false;
    if (std::memcmp(data.data(), s.body.data() + from, data.size()) == 0) return true;
    if (!paced) return false;
    // In a paced stream the stamps differ from the zeros in the body, so a differing byte passes
    // only where the mask marks a stamp and only if it is a digit.
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] != s.body[from + i] &&
            !(s.tsMask[from + i] && data[i] >= '0' && data[i] <= '9'))
            return false;
    return true;
}

}  // namespace e2e

// Speed of the proxy link's hot paths: encoding chunk messages, decoding request messages, and
// scanning event-stream payloads for usage.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/base64.hpp"
#include "codecs/json.hpp"
#include "codecs/wire.hpp"

using namespace connector;

namespace {

// The same 64-character id goes into the chunk and the request messages, so the id adds an equal,
// fixed share to both and only the payload size varies.
const std::string benchId(64, 'a');

// Repeatable pseudo-random bytes: the same `n` and `seed` give the same string, so runs can be
// compared. The 32-bit state wraps on overflow, which is well defined for unsigned types.
std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525 + 1013904223;
        // Takes the top byte, because the low bits of such a generator repeat after short cycles.
        // With seed 1 the first state is 1015568748, which gives the byte 60.
        c = char(seed >> 24);
    }
    return s;
}

// A chat-completion request body (JSON text) of about `size` bytes: messages of a few dozen to
// a few hundred bytes of prose, mostly ASCII with now and then an accented letter, a dash or an
// emoji, an escaped quotation mark or an escaped line break.
std::string chatRequestBody(size_t size) {
    static const char* words[] = {
        "the",     "model",    "answer", "request", "stream",     "token",   "data",
        "a",       "supplier", "proxy",  "latency", "throughput", "of",      "connection",
        "chunk",   "and",      "to",     "server",  "response",   "in",      "please",
        "explain", "why",      "this",   "code",    "returns",    "an",      "error",
        "when",    "it",       "reads",  "from",    "upstream",   "is",      "fast",
        "enough",  "for",      "users",  "who",     "wait",       "tokens.", "Thanks,"};
    // These entries are spliced into JSON text as they are, so the quotation marks and the line
    // break already carry their JSON backslashes; a raw one would make the body invalid.
    static const char* rare[] = {"caf\xC3\xA9",         "na\xC3\xAFve", "\xE2\x80\x94",
                                 "\\\"quoted\\\"",      "line\\nbreak", "\xF0\x9F\x98\x80",
                                 "r\xC3\xA9sum\xC3\xA9"};
    constexpr size_t wordCount = sizeof(words) / sizeof(words[0]);
    constexpr size_t rareCount = sizeof(rare) / sizeof(rare[0]);
    std::string body = R"({"model":"llama3:8b","stream":true,"messages":[)";
    uint32_t seed = 7;
    // Drops the low 8 bits, the least random ones, since callers reduce the result with small
    // moduli. From seed 7 the first draw is 4006077, which is odd, so the first message has the
    // user role.
    auto next = [&] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 8;
    };
    bool first = true;
    // The size is tested only between messages, so the body ends past `size` by up to one message
    // plus the closing brackets, and is never cut inside a string.
    while (body.size() < size) {
        if (!first) body += ',';
        first = false;
        body += next() % 2 ? R"({"role":"user","content":")" : R"({"role":"assistant","content":")";
        // Each message gets 4 to 63 words.
        const size_t n = 4 + next() % 60;
        for (size_t i = 0; i < n; ++i) {
            if (i) body += ' ';
            // About one word in 16 comes from the rare list, which keeps the text mostly ASCII.
            body += next() % 16 == 0 ? rare[next() % rareCount] : words[next() % wordCount];
        }
        body += "\"}";
    }
    body += "]}";
    return body;
}

void encodeChunk(benchmark::State& state) {
    message m;
    m.type = "chunk";
    m.id = benchId;
    m.data = randomBytes(size_t(state.range(0)), 1);
    // Declared outside the loop so that iterations can reuse its storage instead of starting from
    // an empty string each time.
    std::string out;
    for (auto _ : state) {
        encodeMessage(m, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Throughput counts the raw data bytes, not the longer encoded message.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(encodeChunk)->Arg(32768)->Arg(1024);

void decodeRequest(benchmark::State& state) {
    message req;
    req.type = "request";
    req.id = benchId;
    req.body = chatRequestBody(size_t(state.range(0)));
    std::string text;
    // The input is made by the project's own encoder before timing starts, so only decoding is
    // measured.
    encodeMessage(req, text);
    message m;
    for (auto _ : state) {
        const bool ok = decodeMessage(text, m);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m.body.data());
        if (!ok) state.SkipWithError("message did not decode");
    }
    // The full comparison is done once, after the loop, on the last decoded message; comparing a
    // body of 1 MiB in every iteration would distort the timing.
    if (m.body != req.body) state.SkipWithError("decoded body differs");
    // Here the rate is over the encoded text, unlike encodeChunk, which counts payload bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(decodeRequest)->Arg(1 << 20)->Arg(4096);

// The request's model, read from the body (the rest of the body is skipped).
void decodeBodyModel(benchmark::State& state) {
    const std::string body = chatRequestBody(1 << 20);
    std::string model;
    for (auto _ : state) {
        const bool ok = decodeRequestModel(body, model);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("body did not decode");
    }
    // The expected name must match the one chatRequestBody writes; change both together.
    if (model != "llama3:8b") state.SkipWithError("wrong model");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(decodeBodyModel);

// An ordinary content event, with no usage member.
const std::string chunkPayload =
    R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1694268190,"model":"llama3:8b","system_fingerprint":"fp_44709d6fcb","choices":[{"index":0,"delta":{"content":" world"},"logprobs":null,"finish_reason":null}]})";
// The closing event: empty choices and a usage object whose total is the sum of its parts, 25 +
// 117 = 142.
const std::string finalPayload =
    R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1694268190,"model":"llama3:8b","choices":[],"usage":{"prompt_tokens":25,"completion_tokens":117,"total_tokens":142}})";

// Shared loop for both payload kinds. `want` is the outcome the scan must report, so a scanner
// that gave up early with another result shows as an error rather than as a good speed.
void scanPayload(benchmark::State& state, const std::string& payload, usageScan want) {
    usage u;
    for (auto _ : state) {
        const usageScan got = decodeUsagePayload(payload, u);
        benchmark::DoNotOptimize(got);
        if (got != want) state.SkipWithError("unexpected result");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void usagePayloadChunk(benchmark::State& state) {
    scanPayload(state, chunkPayload, usageScan::noUsage);
}
BENCHMARK(usagePayloadChunk);

void usagePayloadFinal(benchmark::State& state) {
    scanPayload(state, finalPayload, usageScan::found);
}
BENCHMARK(usagePayloadFinal);

// Base64 of a chunk's data alone, the bulk of encoding a chunk message.
void base64EncodeData(benchmark::State& state) {
    const std::string bytes = randomBytes(size_t(state.range(0)), 2);
    // writeBase64 receives only a pointer, so the whole output must be allocated beforehand; this
    // also keeps allocation out of the timing.
    std::string out(base64Size(bytes.size()), '\0');
    for (auto _ : state) {
        writeBase64(out.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// None of these sizes is a multiple of 3, so each run also encodes a tail: 100 bytes are 33 groups
// of three and one byte over.
BENCHMARK(base64EncodeData)->Arg(32768)->Arg(1024)->Arg(100);

// Each of the encoder's loops on a chunk's worth of data (skipped where the CPU lacks it).
void base64EncodeLoop(benchmark::State& state, base64Isa isa) {
    // Must come before the loop: running instructions the CPU lacks would kill the whole benchmark
    // process.
    if (!base64IsaAvailable(isa)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    // Same size and seed as the largest base64EncodeData run, so the figures compare directly.
    const std::string bytes = randomBytes(32768, 2);
    std::string out(base64Size(bytes.size()), '\0');
    for (auto _ : state) {
        writeBase64With(isa, out.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32768);
}
BENCHMARK_CAPTURE(base64EncodeLoop, scalar, base64Isa::scalar);
BENCHMARK_CAPTURE(base64EncodeLoop, ssse3, base64Isa::ssse3);
BENCHMARK_CAPTURE(base64EncodeLoop, avx2, base64Isa::avx2);

void base64DecodeData(benchmark::State& state) {
    std::string text;
    base64Encode(text, randomBytes(32768, 2));
    std::string out;
    for (auto _ : state) {
        const bool ok = base64Decode(text, out);
        benchmark::DoNotOptimize(ok);
    }
    // Counts decoded bytes, not base64 characters, so the rate can be set beside the encoder's.
    state.SetBytesProcessed(int64_t(state.iterations()) * 32768);
}
BENCHMARK(base64DecodeData);

}  // namespace

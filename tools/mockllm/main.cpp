// mockllm: a local OpenAI-compatible model server simulator, for trying the connector (and the
// devhub) without a real model server. It serves GET /v1/models and streamed
// POST /v1/chat/completions with chat.completion.chunk events, a final usage event when the
// request sets stream_options.include_usage, then "data: [DONE]".
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/toolargs.hpp"
#include "mockllm.hpp"

namespace {

constexpr const char* helpText =
    R"(usage: mockllm [options]

A local OpenAI-compatible model server simulator. It answers GET /v1/models and
streamed POST /v1/chat/completions (chat.completion.chunk events, a usage event
when the request sets "stream_options": {"include_usage": true}, then
"data: [DONE]"). It prints "mockllm listening on http://HOST:PORT" once ready
and runs until SIGINT or SIGTERM.

options (one or two dashes, "-name value" or "-name=value"):
  -host ADDR         address to listen on (default 127.0.0.1; "::1" for IPv6)
  -port N            port to listen on, 0 for any free port (default 11434)
  -models A,B,...    model ids to list and serve (default mock-model)
  -tokens N          content events per completion (default 8)
  -latency MS        pause before every event after the first, in ms (default 0)
  -gzip              send answers with Content-Encoding: gzip
  -error STATUS      answer chat completions with this HTTP status and an
                     OpenAI-style JSON error instead of a stream
  -error-every N     with -error: only every Nth chat completion fails (default 1)
  -h, -help          print this listing

exit status: 0 after SIGINT/SIGTERM or -help, 1 when the port cannot be bound,
2 after an option error.
)";

struct settings {
    std::string host = "127.0.0.1";
    int port = 11434;
    std::vector<std::string> models = {"mock-model"};
    int tokens = 8;
    int latencyMs = 0;
    bool gzip = false;
    int errorStatus = 0;
    int errorEvery = 1;
    bool help = false;
};

struct parsed {
    std::optional<settings> value;
    std::string problem;
};

std::optional<long> parseNumber(std::string_view s, long lo, long hi) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) comma = s.size();
        if (comma > start) out.emplace_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

parsed parseArgs(int argc, char** argv) {
    settings st;
    static const std::string_view valuedNames[] = {"host",    "port",  "models",     "tokens",
                                                   "latency", "error", "error-every"};
    auto valued = [](std::string_view name) {
        return std::find(std::begin(valuedNames), std::end(valuedNames), name) !=
               std::end(valuedNames);
    };
    std::vector<toolArg> args;
    if (std::string err = splitToolArgs(argc, argv, valued, args); !err.empty()) return {{}, err};
    for (auto& arg : args) {
        // Named references, not a structured binding: clang 14 cannot capture one in a lambda.
        const auto& name = arg.name;
        const auto& value = arg.value;
        if (name == "h" || name == "help") {
            st.help = true;
            continue;
        }
        if (name == "gzip") {
            if (value) return {{}, "-gzip takes no value"};
            st.gzip = true;
            continue;
        }
        if (!valued(name)) return {{}, "unknown option: -" + name};
        auto number = [&](long lo, long hi) -> std::optional<int> {
            auto n = parseNumber(*value, lo, hi);
            if (!n) return std::nullopt;
            return int(*n);
        };
        std::optional<int> n;
        if (name == "host") {
            st.host = *value;
        } else if (name == "port") {
            if (!(n = number(0, 65535))) return {{}, "-port must be 0 to 65535"};
            st.port = *n;
        } else if (name == "models") {
            st.models = splitList(*value);
            if (st.models.empty()) return {{}, "-models needs at least one id"};
        } else if (name == "tokens") {
            if (!(n = number(0, 100000))) return {{}, "-tokens must be 0 to 100000"};
            st.tokens = *n;
        } else if (name == "latency") {
            if (!(n = number(0, 60000))) return {{}, "-latency must be 0 to 60000 ms"};
            st.latencyMs = *n;
        } else if (name == "error") {
            if (!(n = number(100, 599))) return {{}, "-error must be an HTTP status, 100 to 599"};
            st.errorStatus = *n;
        } else if (name == "error-every") {
            if (!(n = number(1, 1000000))) return {{}, "-error-every must be at least 1"};
            st.errorEvery = *n;
        } else {
            return {{}, "unknown option: -" + name};
        }
    }
    return {st, {}};
}

// Whether the request body asks for the final usage event: "include_usage" set to true. The
// check looks for the member by name only, which is all a simulator needs.
bool wantsUsage(std::string_view body) {
    auto at = body.find("\"include_usage\"");
    if (at == std::string_view::npos) return false;
    auto rest = body.substr(at + 15);
    size_t i = 0;
    auto blank = [&] {
        while (i < rest.size() &&
               (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r'))
            ++i;
    };
    blank();
    if (i >= rest.size() || rest[i] != ':') return false;
    ++i;
    blank();
    return rest.substr(i).starts_with("true");
}

mockllm::handler makeHandler(const settings& st) {
    mockllm::openAiOptions base;
    base.models = st.models;
    base.list.gzip = st.gzip;
    base.stream.tokens = st.tokens;
    base.stream.delay = mockllm::millis(st.latencyMs);
    base.stream.gzip = st.gzip;
    base.stream.usage = mockllm::usageCounts{11, st.tokens};
    auto withUsage = mockllm::openAiHandler(base);
    base.stream.usage.reset();
    auto withoutUsage = mockllm::openAiHandler(base);
    auto chats = std::make_shared<long>(0);  // the server thread is the only caller
    return [=](const mockllm::request& rq, mockllm::responder& r) {
        auto path = std::string_view(rq.target).substr(0, rq.target.find('?'));
        bool chat = rq.method == "POST" && path == "/v1/chat/completions";
        if (chat && st.errorStatus != 0 && (++*chats % st.errorEvery) == 0) {
            return mockllm::answer(
                r, st.errorStatus, "application/json",
                R"({"error":{"message":"mockllm: simulated failure","type":"server_error","code":null}})",
                {}, st.gzip);
        }
        if (chat && wantsUsage(rq.body)) return withUsage(rq, r);
        withoutUsage(rq, r);
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto p = parseArgs(argc, argv);
    if (!p.value) {
        std::fprintf(stderr, "mockllm: %s (see -help)\n", p.problem.c_str());
        return 2;
    }
    const settings& st = *p.value;
    if (st.help) {
        std::fputs(helpText, stdout);
        return 0;
    }

    // Block the stop signals before the server thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto srv = mockllm::startServer(
        {.onRequest = makeHandler(st), .host = st.host, .port = std::uint16_t(st.port)}, &error);
    if (!srv) {
        std::fprintf(stderr, "mockllm: cannot listen on %s port %d: %s\n", st.host.c_str(), st.port,
                     error.c_str());
        return 1;
    }
    std::printf("mockllm listening on %s\n", mockllm::baseUrl(*srv).c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    mockllm::stop(*srv);
    return 0;
}

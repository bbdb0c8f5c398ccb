// mockllm: a local OpenAI-compatible model server simulator, for trying the connector (and the
// devhub) without a real model server. It serves GET /v1/models and streamed
// POST /v1/chat/completions with chat.completion.chunk events, a final usage event when the
// request sets stream_options.include_usage, then "data: [DONE]". Options make it play a model
// server's life: a model list that changes, slow model loads, a warm-up, a hang.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  -models-file PATH  read the model ids from PATH instead, again at every
                     request, so that editing the file adds or removes models
                     while mockllm runs: one id per line (commas also separate
                     ids, lines starting with # are skipped); when the file
                     cannot be read the last list read stays
  -tokens N          content events per completion (default 8)
  -latency MS        pause before every event after the first, in ms (default 0)
  -gzip              send answers with Content-Encoding: gzip
  -error STATUS      answer chat completions with this HTTP status and an
                     OpenAI-style JSON error instead of a stream
  -error-every N     with -error: only every Nth chat completion fails (default 1)
  -load-delay MS     load each model on its first chat completion: no answer,
                     not even its head, for MS ms; requests for the model during
                     the load wait for the same load, later ones answer at once,
                     and a model that leaves the list loads again (default 0)
  -abandon-load      with -load-delay: give a load up when every client waiting
                     for it has gone away (by default the load completes and
                     the model counts as loaded)
  -health PATH       answer GET PATH with 200 {"status":"ok"}, or with 503 and a
                     JSON error during the warm-up
  -warmup MS         warm up for MS ms after start: the health path and chat
                     completions answer 503, GET /v1/models answers as usual
  -hang              accept connections and read requests but answer nothing;
                     SIGUSR1 turns the hang on or off while mockllm runs
  -h, -help          print this listing

exit status: 0 after SIGINT/SIGTERM or -help, 1 when the port cannot be bound,
2 after an option error (an unreadable -models-file included).
)";

struct settings {
    std::string host = "127.0.0.1";
    int port = 11434;
    std::vector<std::string> models = {"mock-model"};
    // Tells an explicit -models from the default list, which the conflict check with -models-file
    // needs.
    bool modelsGiven = false;
    std::string modelsFile;
    int tokens = 8;
    int latencyMs = 0;
    bool gzip = false;
    // Zero turns simulated errors off; the option itself accepts only 100 to 599.
    int errorStatus = 0;
    int errorEvery = 1;
    int loadDelayMs = 0;
    bool abandonLoad = false;
    std::string healthPath;
    int warmupMs = 0;
    bool hang = false;
    bool help = false;
};

// Either `value` is set, or `problem` says why not.
struct parsed {
    std::optional<settings> value;
    std::string problem;
};

// Nine digits at most fit even a 32-bit long, so `v` cannot overflow before the range check. Signs
// and blanks are refused, and leading zeros count towards the nine.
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
    // The bound includes s.size(), so that an empty input or a trailing comma ends in a round that
    // adds nothing. Empty entries are skipped: "a,,b," gives "a" and "b". Blanks around an id are
    // kept.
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
    // Must agree with the chain of branches below. A valued option missing here would leave its
    // value behind as an unexpected argument, and its branch would never be reached.
    static const std::string_view valuedNames[] = {"host",       "port",    "models", "models-file",
                                                   "tokens",     "latency", "error",  "error-every",
                                                   "load-delay", "health",  "warmup"};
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
        bool* flag = name == "gzip"           ? &st.gzip
                     : name == "hang"         ? &st.hang
                     : name == "abandon-load" ? &st.abandonLoad
                                              : nullptr;
        if (flag) {
            // Catches "-gzip=1". The form "-gzip 1" already failed in splitToolArgs, where "1" is
            // an unexpected argument.
            if (value) return {{}, "-" + name + " takes no value"};
            *flag = true;
            continue;
        }
        if (!valued(name)) return {{}, "unknown option: -" + name};
        // Reads the current option's value, which is set for valued names. The limits passed below
        // all fit an int, so the conversion loses nothing.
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
            // Replaces the default list, and that of an earlier -models as well.
            st.models = splitList(*value);
            st.modelsGiven = true;
            if (st.models.empty()) return {{}, "-models needs at least one id"};
        } else if (name == "models-file") {
            if (value->empty()) return {{}, "-models-file needs a path"};
            st.modelsFile = *value;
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
        } else if (name == "load-delay") {
            if (!(n = number(0, 600000))) return {{}, "-load-delay must be 0 to 600000 ms"};
            st.loadDelayMs = *n;
        } else if (name == "health") {
            // An empty value fails here too, so healthPath is empty only when the option was not
            // given.
            if (!value->starts_with('/')) return {{}, "-health must be a path starting with /"};
            st.healthPath = *value;
        } else if (name == "warmup") {
            if (!(n = number(0, 600000))) return {{}, "-warmup must be 0 to 600000 ms"};
            st.warmupMs = *n;
        } else {
            return {{}, "unknown option: -" + name};
        }
    }
    // Checks that involve two options wait until the loop is over, so that their order on the
    // command line does not matter.
    if (st.modelsGiven && !st.modelsFile.empty())
        return {{}, "-models and -models-file cannot be used together"};
    if (st.abandonLoad && st.loadDelayMs == 0) return {{}, "-abandon-load needs -load-delay"};
    return {st, {}};
}

// The model ids of a -models-file, or nothing when it cannot be read (errno tells why).
std::optional<std::vector<std::string>> readModelsFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // main reports errno after a failure here, so nothing that could change it should come in
    // between.
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return mockllm::modelIdsFromText(text);
}

// The handler; with a -models-file, `st.models` holds the list read at start.
mockllm::handler makeHandler(const settings& st) {
    mockllm::openAiOptions o;
    o.models = st.models;
    o.list.gzip = st.gzip;
    o.stream.tokens = st.tokens;
    o.stream.delay = mockllm::millis(st.latencyMs);
    o.stream.gzip = st.gzip;
    o.stream.usage = mockllm::usageCounts{11, st.tokens};
    o.usageWhenAsked = true;
    o.loadDelay = mockllm::millis(st.loadDelayMs);
    o.abandonLoad = st.abandonLoad;
    o.healthPath = st.healthPath;
    o.warmup = mockllm::millis(st.warmupMs);
    // The list is shared between the handler built below and the returned lambda, so what the
    // lambda sets is what that handler uses. Without a file `live` stays null.
    if (!st.modelsFile.empty()) o.live = std::make_shared<mockllm::liveModels>(st.models);
    // Must be taken before `o` is moved away on the next line.
    auto live = o.live;
    auto serve = mockllm::openAiHandler(std::move(o));
    // A shared pointer because the lambda captures by value and its copies are const: the count
    // stays changeable, and copies of the handler continue the same count.
    auto chats = std::make_shared<long>(0);  // the server thread is the only caller
    return [=](const mockllm::request& rq, mockllm::responder& r) {
        if (live) {
            // Runs before the request is answered, so an edit of the file shows in that very
            // answer. If the read fails, set() is not called and the previous list stays.
            if (auto ids = readModelsFile(st.modelsFile)) live->set(std::move(*ids));
        }
        auto path = std::string_view(rq.target).substr(0, rq.target.find('?'));
        bool chat = rq.method == "POST" && path == "/v1/chat/completions";
        // The order of the tests matters: the count grows only for chat completions, and only with
        // -error. With -error-every 3 the third, sixth and ninth fail and the others go to
        // `serve`.
        if (chat && st.errorStatus != 0 && (++*chats % st.errorEvery) == 0) {
            return mockllm::answer(
                r, st.errorStatus, "application/json",
                R"({"error":{"message":"mockllm: simulated failure","type":"server_error","code":null}})",
                {}, st.gzip);
        }
        serve(rq, r);
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto p = parseArgs(argc, argv);
    if (!p.value) {
        std::fprintf(stderr, "mockllm: %s (see -help)\n", p.problem.c_str());
        return 2;
    }
    settings st = *p.value;
    // Comes before the models file is read, so that -help works even when the file is unreadable.
    if (st.help) {
        std::fputs(helpText, stdout);
        return 0;
    }
    // The first read must succeed, since there is no earlier list to fall back on; failures during
    // later requests are tolerated.
    if (!st.modelsFile.empty()) {
        auto ids = readModelsFile(st.modelsFile);
        if (!ids) {
            std::fprintf(stderr, "mockllm: cannot read -models-file %s: %s\n",
                         st.modelsFile.c_str(), std::strerror(errno));
            return 2;
        }
        st.models = std::move(*ids);
    }

    // Block the signals before the server thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Threads started from here on inherit the mask. Unblocked, SIGUSR1 would by default end the
    // process instead of switching the hang.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that disconnects in the middle of an answer then causes a write error rather than
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto srv = mockllm::startServer({.onRequest = makeHandler(st),
                                     .host = st.host,
                                     .port = std::uint16_t(st.port),
                                     .hang = st.hang},
                                    &error);
    if (!srv) {
        std::fprintf(stderr, "mockllm: cannot listen on %s port %d: %s\n", st.host.c_str(), st.port,
                     error.c_str());
        return 1;
    }
    std::printf("mockllm listening on %s\n", mockllm::baseUrl(*srv).c_str());
    // A script that waits for this line through a pipe would otherwise not see it, as the output
    // stays buffered.
    std::fflush(stdout);

    // SIGUSR1 turns the hang on or off; SIGINT and SIGTERM stop.
    bool hung = st.hang;
    int sig = 0;
    // Signals are taken one at a time on this thread, outside any signal handler, so calling
    // setHang and printf is allowed here. The loop ends at SIGINT, at SIGTERM or when sigwait
    // fails.
    while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) {
        // Starts from the -hang option, so with it the first SIGUSR1 makes the server answer and
        // the second makes it hang again.
        hung = !hung;
        mockllm::setHang(*srv, hung);
        std::printf("mockllm %s\n", hung ? "hangs" : "answers again");
        std::fflush(stdout);
    }
    mockllm::stop(*srv);
    return 0;
}

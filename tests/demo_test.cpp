// The operator tools end to end: scripts/demo.sh as the README runs it (with the binaries of this
// build), the devhub between a plain HTTP client and the real connector, which serves the
// in-process fake upstream, and the mockllm executable against the fake upstream's own canned
// answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads whatever the child wrote to either pipe, waiting at most `wait` for something.
void drain(childProcess& c, std::chrono::milliseconds wait) {
    // poll skips a negative descriptor and leaves its revents at 0, so a pipe that is already
    // closed does no harm here.
    pollfd fds[2] = {{c.outFd, POLLIN, 0}, {c.errFd, POLLIN, 0}};
    if (poll(fds, 2, int(wait.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts too, since a child that has exited can leave unread text in the pipe.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        // Reads until end of file or an error, which is how a non-blocking pipe says it is empty
        // for now. On a blocking pipe this loop would hang once the text ran out.
        for (;;) {
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) break;
            (i == 0 ? c.out : c.err).append(buf, size_t(r));
        }
    }
}

// The text after `prefix` on the first line of `text` that starts with it.
std::string lineValue(const std::string& text, std::string_view prefix) {
    auto at = text.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    // With no newline after the prefix, find gives npos and the count stays huge, so substr takes
    // the rest of the text. A missing prefix gives an empty string, which portOf turns into 0.
    return text.substr(at, text.find('\n', at) - at);
}

// The port of a "scheme://127.0.0.1:PORT/..." URL.
int portOf(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// ---- A blocking HTTP/1.1 client: one request, the answer read until the server closes ----

struct httpAnswer {
    int status = 0;
    // The status line and headers, up to and including the blank line.
    std::string head;
    std::string body;  // chunked framing removed
};

// Gives a connected descriptor that the caller must close, or -1.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that goes silent makes recv fail after 20 s instead of hanging the suite.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::string& body) {
    // "Connection: close" is what lets httpExchange read to the end of the connection and take
    // that as the whole answer. A GET goes out with an empty body and a length of 0.
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chatRequest(const std::string& body) {
    return httpRequest("POST", "/v1/chat/completions", body);
}

// Strict on purpose, so a stream cut short is told apart from a complete one: without the zero
// chunk and its closing blank line the result is nullopt. For "5\r\nhello\r\n0\r\n\r\n" the size
// is 5, "hello" is taken, then size 0 with "\r\n" left over ends it.
std::optional<std::string> dechunk(std::string_view s) {
    std::string out;
    for (;;) {
        auto eol = s.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes.
        size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
        s.remove_prefix(eol + 2);
        if (n == 0) return s == "\r\n" ? std::optional(out) : std::nullopt;
        // The length test must come first, as substr throws when its start lies past the end.
        if (s.size() < n + 2 || s.substr(n, 2) != "\r\n") return std::nullopt;
        out.append(s.substr(0, n));
        s.remove_prefix(n + 2);
    }
}

// Gives nullopt when there is no usable answer at all: no connection, a short send, no complete
// head or broken chunking. An HTTP error status is still an answer, and the caller checks it.
std::optional<httpAnswer> httpExchange(int port, const std::string& request) {
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
    // kill the whole test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // 0 is the server's close and a negative value a timeout or reset. Either way, what has
        // arrived so far is judged below.
        if (r <= 0) break;
        all.append(buf, size_t(r));
    }
    close(fd);
    auto end = all.find("\r\n\r\n");
    // "HTTP/1.1 " takes 9 characters and the status 3 more, hence at least 12 bytes and the number
    // read from offset 9.
    if (end == std::string::npos || all.size() < 12) return std::nullopt;
    httpAnswer a;
    a.status = std::atoi(all.c_str() + 9);
    a.head = all.substr(0, end + 4);
    a.body = all.substr(end + 4);
    // The header is matched in exactly this spelling. A body without it is returned as received,
    // with no check against Content-Length.
    if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
        auto plain = dechunk(a.body);
        if (!plain) return std::nullopt;  // a stream cut short
        a.body = *plain;
    }
    return a;
}

// ---- The devhub with a connector linked to it ----

constexpr const char* hubKey = "devhub-test-key";

// Everything one hub test runs. startHub fills it, reading the port and URL from what the hub
// prints, and each test hands it to stopChildren at its end.
struct hubSetup {
    mockllm::serverHandle upstream;
    childProcess hub;
    childProcess connector;
    int httpPort = 0;
    std::string wsUrl;
};

void stopChildren(hubSetup& s) {
    // The connector goes first, so the hub is still there while it shuts down.
    for (auto* c : {&s.connector, &s.hub}) {
        // startHub may have been told to start no connector, or may have failed before starting
        // either child.
        if (c->pid <= 0) continue;
        sendSignal(*c, SIGTERM);
        // The result is not looked at: reap follows whether or not the child left within 10 s.
        waitExit(*c, 10s);
        reap(*c);
    }
}

// Starts the upstream with `h`, the devhub, and (unless `connectorKey` is empty) the connector
// presenting that key.
void startHub(hubSetup& s, mockllm::handler h, const std::string& connectorKey) {
    // A failed ASSERT below returns from this helper only, so callers must check HasFatalFailure
    // before they use the setup.
    std::string error;
    s.upstream = mockllm::startServer({.onRequest = std::move(h)}, &error);
    ASSERT_TRUE(s.upstream) << error;
    // Port 0 lets the system pick free ports, so runs side by side do not collide. The real ones
    // are known only from the hub's output.
    s.hub = spawnChild({DEVHUB_EXE, "-ws-port", "0", "-http-port", "0"},
                       {std::string("SUPPLIER_KEY=") + hubKey});
    // Both endpoints are parsed from this output, so the connector endpoint must already be
    // printed when the chat endpoint line appears.
    ASSERT_TRUE(waitForStdout(s.hub, "chat endpoint", 10s)) << s.hub.err;
    s.wsUrl = lineValue(s.hub.out, "devhub: connector endpoint ");
    s.httpPort = portOf(lineValue(s.hub.out, "devhub: chat endpoint "));
    // Also catches a line that was not found, for which lineValue gives an empty string and portOf
    // 0.
    ASSERT_TRUE(s.wsUrl.starts_with("ws://127.0.0.1:")) << s.hub.out;
    ASSERT_GT(s.httpPort, 0);
    if (connectorKey.empty()) return;
    // The connector is configured through its environment alone: the hub's address, the key to
    // present and the fake upstream.
    s.connector = spawnConnector({}, {"PROXY_URL=" + s.wsUrl, "SUPPLIER_KEY=" + connectorKey,
                                      "UPSTREAM_URL=" + mockllm::baseUrl(*s.upstream)});
}

// Wraps a chat handler so that the upstream also lists m1 and m2, the models the connector then
// names in its hello. Everything but the model list goes to `chat`, so an empty handler will do
// only where no chat request gets through.
mockllm::handler upstreamModels(mockllm::handler chat) {
    return [chat](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target == "/v1/models") return mockllm::answerModelList(r, {"m1", "m2"});
        chat(rq, r);
    };
}

}  // namespace

TEST(Demo, ScriptStreamsTheReplyThroughTheHubAndStopsCleanly) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // The script with this build's binaries: no install, no build of its own.
    auto bin = fs::temp_directory_path() / ("demo-bin-" + std::to_string(getpid()));
    // The process id in the name keeps parallel runs apart. The links give the built programs the
    // plain names under one directory, which the script gets as DEMO_BIN_DIR.
    fs::create_directories(bin);
    fs::create_symlink(connectorExe(), bin / "connector");
    fs::create_symlink(DEVHUB_EXE, bin / "devhub");
    fs::create_symlink(MOCKLLM_EXE, bin / "mockllm");
    auto c = spawnChild({"/bin/bash", CONNECTOR_SOURCE_DIR "/scripts/demo.sh"},
                        {"DEMO_BIN_DIR=" + bin.string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    auto status = waitExit(c, 120s);
    // Removed before the first assertion, so a failing run leaves no directory behind. remove_all
    // deletes the links themselves, not the programs they point to.
    fs::remove_all(bin);
    ASSERT_TRUE(status) << "the demo did not finish within 120 s\n" << c.out << c.err;
    EXPECT_EQ(*status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("demo: reply: Hello there, this is a mock answer.\n"), std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("demo: the hub received: {\"type\":\"hello\""), std::string::npos);
    // Token by token: each of the nine words on a line of its own, in order.
    size_t at = 0;
    for (const char* word : {"\"Hello\"", "\" there\"", "\",\"", "\" this\"", "\" is\"", "\" a\"",
                             "\" mock\"", "\" answer\"", "\".\""}) {
        // Each search starts where the previous word was found, so words that are all present but
        // out of order still fail. The added newline requires the quoted word to end its line.
        auto found = c.out.find(std::string(word) + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing token line " << word << "\n" << c.out;
        at = found;
    }
}

TEST(DevHub, RelaysStreamsAndFailures) {
    struct testCase {
        const char* name;
        mockllm::handler chat;
        int status;
        std::string body;       // expected body ("" : not compared)
        std::string bodyPiece;  // a piece the body must hold
    };
    // The same options produce both the upstream's answer and the expected body, so equality
    // proves the hub and connector changed no byte.
    mockllm::chatStreamOptions stream{.model = "m2", .tokens = 40};
    std::vector<testCase> cases = {
        {"streamed completion, relayed byte for byte",
         [stream](const mockllm::request&, mockllm::responder& r) {
             mockllm::answerChatStream(r, stream);
         },
         200, mockllm::chatStreamBody(stream), ""},
        {"upstream error status becomes a 502 naming it",
         [](const mockllm::request&, mockllm::responder& r) {
             mockllm::answer(r, 503, "application/json", R"({"error":"busy"})");
         },
         502, "", "\"upstream_status\":503"},
        {"upstream that is not an event stream becomes a 502",
         [](const mockllm::request&, mockllm::responder& r) {
             mockllm::answer(r, 200, "text/plain", "hello");
         },
         502, "", "\"upstream_status\":200"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every case gets its own upstream, hub and connector, so no request or output of an
        // earlier case can satisfy a later check.
        hubSetup s;
        startHub(s, upstreamModels(tc.chat), hubKey);
        if (HasFatalFailure()) return;
        // The hello shows that the connector is linked. A chat request sent before that would get
        // a 503 instead of the answer under test.
        ASSERT_TRUE(waitForStdout(s.hub, "devhub: hello ", 20s)) << s.hub.err << s.connector.err;
        EXPECT_NE(
            s.hub.out.find(
                R"(devhub: hello {"type":"hello","version":1,"models":["m1","m2"],"capacity":1})"),
            std::string::npos)
            << s.hub.out;
        const std::string body = R"({"model":"m2","stream":true,"messages":[]})";
        auto a = httpExchange(s.httpPort, chatRequest(body));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, tc.status) << a->head << a->body;
        if (!tc.body.empty()) {
            EXPECT_EQ(a->body, tc.body);
        }
        if (!tc.bodyPiece.empty()) {
            EXPECT_NE(a->body.find(tc.bodyPiece), std::string::npos) << a->body;
        }
        // The upstream saw the client's body unchanged.
        auto reqs = mockllm::requests(*s.upstream);
        ASSERT_FALSE(reqs.empty());
        // The chat request is the latest one the upstream saw; the model list was asked for
        // earlier, before the hello.
        EXPECT_EQ(reqs.back().body, body);
        stopChildren(s);
    }
}

TEST(DevHub, ClientLeavingEarlyCancelsTheUpstreamExchange) {
    hubSetup s;
    startHub(s, upstreamModels([](const mockllm::request&, mockllm::responder& r) {
                 // The stream never ends: no usage event, no end marker, held open.
                 mockllm::answerChatStream(
                     r, {.model = "m1", .usage = std::nullopt, .done = false, .holdOpen = true});
             }),
             hubKey);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitForStdout(s.hub, "devhub: hello ", 20s)) << s.connector.err;
    // httpExchange will not do here: it reads until the server closes, and this stream is held
    // open. The raw socket lets the test leave in the middle.
    int fd = connectLoopback(s.httpPort);
    ASSERT_GE(fd, 0);
    auto rq = chatRequest(R"({"model":"m1","stream":true})");
    ASSERT_EQ(send(fd, rq.data(), rq.size(), MSG_NOSIGNAL), ssize_t(rq.size()));
    // Read until the finishing event has arrived; the upstream then holds the stream open.
    std::string got;
    char buf[4096];
    while (got.find(R"("finish_reason":"stop")") == std::string::npos) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // 0 means the hub closed early, and a negative value an error or the 20 s limit. Both end
        // the test instead of looping forever.
        ASSERT_GT(r, 0) << got;
        got.append(buf, size_t(r));
    }
    // rfind with position 0 can match only at the start, so this checks how the answer begins.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    // This close is the client leaving, and it must come after the stream has visibly reached the
    // client.
    close(fd);
    // The hub cancels; the connector aborts the upstream exchange.
    bool ended = mockllm::waitUntil(
        *s.upstream,
        [](const mockllm::snapshot& snap) {
            for (const auto& c : snap.connections)
                if (c.requests > 0 && c.end != mockllm::connEnd::open) return true;
            return false;
        },
        10s);
    EXPECT_TRUE(ended);
    // The hub's output reaches the string only when the pipe is read, so it is fetched before the
    // check.
    drain(s.hub, 200ms);
    EXPECT_NE(s.hub.err.find("client went away; cancelled request"), std::string::npos)
        << s.hub.err;
    stopChildren(s);
}

TEST(DevHub, RefusesAWrongKeyAndAnswers503WithoutAConnector) {
    hubSetup s;
    // The hub itself starts normally, so startHub succeeds; only the link fails. No chat request
    // reaches the upstream, so it needs no chat handler.
    startHub(s, upstreamModels({}), "not-the-key");
    if (HasFatalFailure()) return;
    // Waiting for the connector's own complaint ensures an attempt was made before the hub's
    // output is examined. Otherwise the missing hello would prove nothing.
    EXPECT_TRUE(waitForStderr(s.connector, "proxy connection failed; reconnecting", 10s))
        << s.connector.err;
    drain(s.hub, 200ms);
    EXPECT_NE(s.hub.err.find("refused a connector: wrong or missing key"), std::string::npos)
        << s.hub.err;
    EXPECT_EQ(s.hub.out.find("devhub: hello"), std::string::npos);
    // The refused connector does not count as linked, so the hub answers by itself.
    auto a = httpExchange(s.httpPort, chatRequest(R"({"model":"m1"})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_NE(a->body.find("no connector is linked"), std::string::npos);
    stopChildren(s);
}

TEST(DevHub, OptionErrorsAndHelp) {
    struct testCase {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string needle;  // in standard output for 0, standard error otherwise
    };
    // Status 0 is for help, 2 for a bad command line and 1 for a well-formed one whose address
    // cannot be listened on. An empty "-key=" counts as no key, and 70000 is past the highest
    // port, 65535.
    std::vector<testCase> cases = {
        {{"-help"}, {}, 0, "POST /v1/chat/completions"},
        {{"--h"}, {}, 0, "-ws-port N"},
        {{}, {}, 2, "a key is required"},
        {{"-key="}, {}, 2, "a key is required"},
        {{"-ws-port", "70000"}, {"SUPPLIER_KEY=k"}, 2, "-ws-port must be 0 to 65535"},
        {{"-http-port"}, {"SUPPLIER_KEY=k"}, 2, "missing value for -http-port"},
        {{"-bogus"}, {"SUPPLIER_KEY=k"}, 2, "unknown option: -bogus"},
        {{"stray"}, {"SUPPLIER_KEY=k"}, 2, "unexpected argument: stray"},
        {{"-host", "not-an-address", "-ws-port", "0"}, {"SUPPLIER_KEY=k"}, 1, "invalid listen"},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> argv{DEVHUB_EXE};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto c = spawnChild(argv, tc.env);
        auto status = waitExit(c, 10s);
        // A hub that accepted the bad options would keep serving, so the wait would run out and
        // fail here.
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, tc.status) << testing::PrintToString(tc.args) << c.err;
        const auto& text = tc.status == 0 ? c.out : c.err;
        EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
        reap(c);
    }
}

TEST(MockllmTool, AnswersAsItsOptionsSay) {
    // One request and what must come back. An empty expectation is skipped, which suits the gzip
    // case, where only the header is checked and not the compressed bytes.
    struct call {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string expectBody;  // compared when not empty
        std::string headPiece;   // the head holds it, when not empty
    };
    struct testCase {
        const char* name;
        std::vector<std::string> args;
        // Sent in order to one process, so a call may depend on how many came before it.
        std::vector<call> calls;
    };
    // Builds the expected stream with the mock library that the test links, so the tool is
    // compared with canned answers and not with text copied here. Usage is cleared explicitly when
    // it is not wanted, whatever the default options hold.
    auto stream = [](std::string model, int tokens, bool usage) {
        mockllm::chatStreamOptions o{.model = std::move(model), .tokens = tokens};
        if (usage) {
            o.usage = mockllm::usageCounts{11, tokens};
        } else {
            o.usage.reset();
        }
        return mockllm::chatStreamBody(o);
    };
    // The space before the colon is deliberate: the tool must accept any valid JSON spacing, and a
    // plain search for "include_usage":true would miss this one.
    const std::string withUsage =
        R"({"model":"mock-model","stream":true,"stream_options":{"include_usage" : true}})";
    const std::string usageOff =
        R"({"model":"mock-model","stream":true,"stream_options":{"include_usage":false}})";
    const std::string plain = R"({"model":"mock-model","stream":true})";
    // With "-error-every 2" the first completion succeeds, the second gets 429 and the third
    // succeeds again. The model list request after them still gets its normal answer.
    std::vector<testCase> cases = {
        {"usage event only when the request asks for it",
         {"-tokens", "3"},
         {{"POST", "/v1/chat/completions", withUsage, 200, stream("mock-model", 3, true), ""},
          {"POST", "/v1/chat/completions", usageOff, 200, stream("mock-model", 3, false), ""},
          {"POST", "/v1/chat/completions", plain, 200, stream("mock-model", 3, false),
           "Content-Type: text/event-stream"}}},
        {"models listed and served, others refused",
         {"--models=a,b", "-tokens=2"},
         {{"GET", "/v1/models", "", 200, mockllm::modelListJson({"a", "b"}), ""},
          {"POST", "/v1/chat/completions", R"({"model":"b"})", 200, stream("b", 2, false), ""},
          {"POST", "/v1/chat/completions", R"({"model":"c"})", 404, "", ""}}},
        {"every second completion fails with the chosen status",
         {"-error", "429", "-error-every", "2", "-tokens", "1"},
         {{"POST", "/v1/chat/completions", plain, 200, stream("mock-model", 1, false), ""},
          {"POST", "/v1/chat/completions", plain, 429, "", "Content-Type: application/json"},
          {"POST", "/v1/chat/completions", plain, 200, stream("mock-model", 1, false), ""},
          {"GET", "/v1/models", "", 200, mockllm::modelListJson({"mock-model"}), ""}}},
        {"gzip",
         {"-gzip"},
         {{"POST", "/v1/chat/completions", plain, 200, "", "Content-Encoding: gzip"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Port 0 comes first and the case's own options follow, so every case listens on a free
        // port.
        std::vector<std::string> argv{MOCKLLM_EXE, "-port", "0"};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto c = spawnChild(argv, {});
        // A newline means the first line is complete, so the address parsed from it cannot be cut
        // off in the middle of the port.
        ASSERT_TRUE(waitForStdout(c, "\n", 10s)) << c.err;
        auto base = lineValue(c.out, "mockllm listening on ");
        ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << c.out;
        for (const auto& k : tc.calls) {
            // Every call opens a new connection, so counts such as every second completion must be
            // kept across connections.
            auto a = httpExchange(portOf(base), httpRequest(k.method, k.target, k.body));
            ASSERT_TRUE(a) << k.target << " " << k.body;
            EXPECT_EQ(a->status, k.status) << k.body << "\n" << a->head;
            if (!k.expectBody.empty()) {
                EXPECT_EQ(a->body, k.expectBody) << k.body;
            }
            if (!k.headPiece.empty()) {
                EXPECT_NE(a->head.find(k.headPiece), std::string::npos) << a->head;
            }
        }
        sendSignal(c, SIGTERM);
        // A termination signal must lead to an orderly exit with status 0. An empty result,
        // meaning no exit within 10 s, fails the comparison as well.
        EXPECT_EQ(waitExit(c, 10s), std::optional<int>(0));
        reap(c);
    }
}

TEST(MockllmTool, OptionErrorsAndHelp) {
    struct testCase {
        std::vector<std::string> args;
        int status;
        std::string needle;  // in standard output for 0, standard error otherwise
    };
    // The values sit just outside what is allowed: 65536 is one past the last port, 99 is one
    // below the lowest HTTP status, 100, and "," splits into no id at all. As with the hub, 2
    // marks a bad command line and 1 a failure to listen.
    std::vector<testCase> cases = {
        {{"-help"}, 0, "-latency MS"},
        {{"--h"}, 0, "-error-every N"},
        {{"-port", "65536"}, 2, "-port must be 0 to 65535"},
        {{"-tokens"}, 2, "missing value for -tokens"},
        {{"-error", "99"}, 2, "-error must be an HTTP status"},
        {{"-models", ","}, 2, "-models needs at least one id"},
        {{"-gzip=1"}, 2, "-gzip takes no value"},
        {{"-nope"}, 2, "unknown option: -nope"},
        {{"-host", "bad host", "-port", "0"}, 1, "cannot listen"},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> argv{MOCKLLM_EXE};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto c = spawnChild(argv, {});
        auto status = waitExit(c, 10s);
        // No exit within 10 s means the tool took the options and began serving.
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, tc.status) << testing::PrintToString(tc.args) << c.err;
        // Help must go to standard output and complaints to standard error, so text on the wrong
        // stream fails the case.
        const auto& text = tc.status == 0 ? c.out : c.err;
        EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
        reap(c);
    }
}

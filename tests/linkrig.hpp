// Shared pieces of the end-to-end tests of the real executable (link, faults, secrets, drain,
// monitoring and the tests that read the connector's log): the messages the proxy sends, the rig
// of a fake upstream, the fake proxy and the connector executable between them (with its metrics
// endpoint when asked), waits on what the proxy received, the log-line check, and a throw-away
// test CA for the fake proxy's TLS mode.
//
//   auto r = linkrig::startRig(linkrig::upstream(), {.concurrency = 2, .waitForHello = true});
//   ASSERT_TRUE(r);
//   fakeProxy::sendText(*r->px, 0, linkrig::requestMsg(linkrig::rid('a'), body));
//   ASSERT_TRUE(linkrig::waitMsgs(*r->px, 0, [&](const linkrig::msgs& ms) { ... }));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"

namespace linkrig {

using msgs = std::vector<std::string>;

// ---- Messages from the proxy ----

// A request id: `n` times `c`.
std::string rid(char c, size_t n = 64);

// `s` as a JSON string, quotes included.
std::string quote(std::string_view s);

// A request carrying `body` (a chat request's JSON text) as its string body.
std::string requestMsg(std::string_view id, std::string_view body);
std::string cancelMsg(std::string_view id);

// ---- What the proxy received ----

// Whether a done for `id` is among the messages.
bool isDone(const msgs& ms, std::string_view id);
// How many ends (done or error) for `id` are among the messages.
size_t endsOf(const msgs& ms, std::string_view id);

// Until `done` holds for connection `conn`'s data messages so far.
bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));
// Until message `m` arrived on connection `conn`.
bool waitExact(const fakeProxy::server& px, int conn, const std::string& m,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// Until an end (done or error) for `id` arrived on connection `conn`.
bool waitEnd(const fakeProxy::server& px, int conn, std::string_view id,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- The link's messages for the planned fake upstream ----

// The models the planned fake upstream lists.
inline const std::vector<std::string> advertised = {"m-a", "m-b"};

inline const std::string failedLine = "proxy connection failed; reconnecting";
inline const std::string disconnectedLine = "proxy disconnected; reconnecting";
inline const std::string invalidLine = "invalid proxy message; reconnecting";

// Valid UTF-8 text of exactly `bytes` bytes, mostly characters of two, three
// and four bytes, without quotes or backslashes.
std::string utf8Text(size_t bytes);

// A chat body for `model`; `extra` adds members (",\"gate\":\"g\"").
std::string chatBody(std::string_view model = "m-a", std::string_view extra = "");
// The connector's messages, byte for byte.
std::string errorMsg(std::string_view id);  // an error without a status
std::string doneMsg(std::string_view id);   // done, 200, the planned upstream's usage
std::string helloMsg(int capacity);         // advertising `advertised`
std::string helloMsg(const std::vector<std::string>& models, int capacity);

// What the planned fake upstream streams for a chat is read from its body.
struct streamPlan {
    std::string gate{};   // "gate": wait for this gate after the first event
    int tokens = 3;       // "tokens": content events
    size_t fat = 0;       // "fat": size of comment events put after the first event
    int fatCount = 1;     // "fatCount": how many of them
    size_t bigEvent = 0;  // "bigEvent": this many bytes of UTF-8 text in one data: line
};

// The number after "key": in `body`; -1 without one.
long long numberAfter(std::string_view body, std::string_view key);
// The string after "key": in `body` (no escapes); empty without one.
std::string stringAfter(std::string_view body, std::string_view key);

streamPlan planFor(std::string_view body);
std::vector<std::string> eventsFor(const streamPlan& p);
// Everything the planned upstream streams for plan `p` (a gate changes when, not what).
std::string streamBytes(const streamPlan& p = {});
// Everything the planned upstream streams for a chat with `body`.
std::string upstreamBytes(std::string_view body);

// What the planned upstream answers to a model list; the test may change it while the
// connector runs (a reload reads it again).
struct upstreamState {
    std::mutex mu;
    std::vector<std::string> models = advertised;
    int failStatus = 0;           // answer the model list with this status
    std::string failBody{};       // or with this body (status 200)
    std::string firstListGate{};  // the first model list waits for this gate
    std::string laterListGate{};  // model lists after the first wait for this gate
    int listRequests = 0;         // model list requests so far

    void setModels(std::vector<std::string> m);
    int modelLists();
    // Until `n` model list requests have arrived (or `limit` passes).
    bool waitModelLists(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
};

// Lists the models of `st` (or fails as it says); streams each chat as its body plans.
mockllm::handler upstream(std::shared_ptr<upstreamState> st);
// The same with a state of its own: lists `advertised`.
mockllm::handler upstream();
mockllm::serverHandle startUpstream(const std::string& host = "127.0.0.1");

// Connections of the fake upstream that carried a chat request.
std::vector<mockllm::connectionRecord> chatConnections(const mockllm::snapshot& s);
// True once `n` chat connections exist and every one has ended from the client's side.
bool waitChatsAbandoned(const mockllm::server& up, size_t n, std::chrono::milliseconds limit);
// True once at least `n` chat connections have ended from the client's side, whatever the
// others do.
bool waitChatsCut(const mockllm::server& up, size_t n, std::chrono::milliseconds limit);

// For a failure's message: each connection the proxy took, how it ended and its first
// messages.
std::string describeConnections(const fakeProxy::server& px);

bool waitHello(const fakeProxy::server& px, int conn, int capacity = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string chunkPrefix(std::string_view id);
bool hasChunk(const msgs& ms, std::string_view id);
// The messages that name request `id`.
msgs about(const msgs& ms, std::string_view id);
// The decoded data of every chunk for `id`, in order; nullopt when a chunk is
// not of the exact form or holds 0 or more than 32768 bytes.
std::optional<std::string> chunkBytes(const msgs& ms, std::string_view id);
// Chunks followed by exactly one done, nothing else, for `id`, carrying what
// the planned upstream streams for `body`.
void expectServed(const msgs& ms, const std::string& id, const std::string& body);

// ---- The connector between a fake upstream and the fake proxy ----

// A loopback port (127.0.0.1, or ::1 with `v6`) that was free a moment ago.
uint16_t freePort(bool v6 = false);

enum class metricsAddr { off, ipv4, ipv6 };

struct rigOptions {
    fakeProxy::options proxy{};
    int concurrency = 1;
    std::string path = "/supply";
    std::string key = "sk-test";      // SUPPLIER_KEY; empty: not in the environment
    std::string proxyUrl{};           // replaces the fake's own URL when set ("{port}" is replaced)
    std::vector<std::string> env{};   // more environment entries
    std::vector<std::string> args{};  // more arguments, after -concurrency
    metricsAddr metrics = metricsAddr::off;  // METRICS_ADDR on a free loopback port
    bool waitSignals = false;   // start returns once SIGINT, SIGTERM and SIGHUP are caught
    bool waitForHello = false;  // start returns once the first link's first message is the
                                // hello of the upstream's list (`advertised`, or its state's)
};

struct rig {
    mockllm::serverHandle up;           // when the rig started the upstream
    std::shared_ptr<upstreamState> st;  // when it started upstream(st)
    fakeProxy::handle px;
    childProcess child;
    uint16_t metricsPort = 0;  // with metrics
    ~rig() { reap(child); }
};

// The fake proxy and the connector with `o`, using the running upstream `up`. Empty (and a
// failure recorded where `o` had something to wait for) when it did not start.
std::unique_ptr<rig> startRig(const mockllm::server& up, rigOptions o = {});
// The same with an upstream of its own that answers with `upstream`.
std::unique_ptr<rig> startRig(mockllm::handler upstream, rigOptions o = {});
// The same with upstream(st); the rig keeps `st` for the test to change.
std::unique_ptr<rig> startRig(std::shared_ptr<upstreamState> st, rigOptions o = {});
// As startRig(upstream, o), once the first link's first message is `hello`; empty (and a
// failure recorded) otherwise.
std::unique_ptr<rig> startLinked(mockllm::handler upstream, const std::string& hello,
                                 rigOptions o = {});

// ---- Log lines ----

// Whether `line` is a log line ("YYYY/MM/DD HH:MM:SS message") with exactly this message.
bool isLogLine(const std::string& line, std::string_view msg);
// How many of the child's log lines so far carry exactly this message.
size_t logCount(const childProcess& c, std::string_view msg);
// Until `n` log lines carry exactly this message.
bool waitLog(childProcess& c, std::string_view msg, size_t n,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- A test CA ----

// The test certificates (see makeTestPki) in a temporary directory of their own that goes away
// with the record.
struct testCa {
    tempDir dir;
    testPki pki;
};
std::optional<testCa> makeTestCa(std::string& error, const std::vector<std::string>& extraIps = {});

}  // namespace linkrig

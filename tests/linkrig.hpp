// Shared pieces of the end-to-end tests of the proxy link (link, faults, secrets and the tests
// that read the connector's log): the messages the proxy sends, the rig of a fake upstream, the
// fake proxy and the connector executable between them, waits on what the proxy received, the
// log-line check, and a throw-away test CA for the fake proxy's TLS mode.
//
//   auto r = linkrig::startLinked(handler, helloText, {.concurrency = 2});
//   ASSERT_TRUE(r);
//   fakeProxy::sendText(*r->px, 0, linkrig::requestMsg(linkrig::rid('a'), body));
//   ASSERT_TRUE(linkrig::waitMsgs(*r->px, 0, [&](const linkrig::msgs& ms) { ... }));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

// What the planned fake upstream streams for a chat is read from its body.
struct streamPlan {
    std::string gate;     // "gate": wait for this gate after the first event
    int tokens = 3;       // "tokens": content events
    size_t fat = 0;       // "fat": size of comment events put after the first event
    int fatCount = 1;     // "fatCount": how many of them
    size_t bigEvent = 0;  // "bigEvent": this many bytes of UTF-8 text in one data: line
};

streamPlan planFor(std::string_view body);
std::vector<std::string> eventsFor(const streamPlan& p);
// Everything the planned upstream streams for a chat with `body`.
std::string upstreamBytes(std::string_view body);
// Lists `advertised`; streams each chat as its body plans.
mockllm::handler upstream();
mockllm::serverHandle startUpstream(const std::string& host = "127.0.0.1");

// Connections of the fake upstream that carried a chat request.
std::vector<mockllm::connectionRecord> chatConnections(const mockllm::snapshot& s);
// True once `n` chat connections exist and every one has ended from the client's side.
bool waitChatsAbandoned(const mockllm::server& up, size_t n, std::chrono::milliseconds limit);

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

struct rigOptions {
    fakeProxy::options proxy{};
    int concurrency = 1;
    std::string path = "/supply";
    std::string key = "sk-test";      // SUPPLIER_KEY; empty: not in the environment
    std::string proxyUrl{};           // replaces the fake's own URL when set ("{port}" is replaced)
    std::vector<std::string> env{};   // more environment entries
    std::vector<std::string> args{};  // more arguments, after -concurrency
};

struct rig {
    mockllm::serverHandle up;  // when the rig started the upstream
    fakeProxy::handle px;
    childProcess child;
    ~rig() { reap(child); }
};

// The fake proxy and the connector with `o`, using the running upstream `up`.
std::unique_ptr<rig> startRig(const mockllm::server& up, rigOptions o = {});
// The same with an upstream of its own that answers with `upstream`.
std::unique_ptr<rig> startRig(mockllm::handler upstream, rigOptions o = {});
// As startRig(upstream, o), once `hello` has arrived on the first link; empty (and a failure
// recorded) otherwise.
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

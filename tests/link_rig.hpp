// What the end-to-end tests of the real executable on the proxy link share
// (link_test.cpp, deploy_test.cpp): the proxy's messages as the fake proxy
// writes and reads them, a fake upstream whose chat streams the request body
// plans, and bounded waits on the fake proxy's records and the connector's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"

namespace linkRig {

using namespace std::chrono_literals;

// The models the fake upstream lists.
inline const std::vector<std::string> advertised = {"m-a", "m-b"};

inline const std::string failedLine = "proxy connection failed; reconnecting";
inline const std::string disconnectedLine = "proxy disconnected; reconnecting";
inline const std::string invalidLine = "invalid proxy message; reconnecting";

// A request id: `n` times `c`.
std::string rid(char c, size_t n = 64);
// `s` as a JSON string (quotes, backslashes and control characters escaped).
std::string quote(std::string_view s);
// Valid UTF-8 text of exactly `bytes` bytes, mostly characters of two, three
// and four bytes, without quotes or backslashes.
std::string utf8Text(size_t bytes);

// ---- The proxy's messages ----

// A chat body for `model`; `extra` adds members (",\"gate\":\"g\"").
std::string chatBody(std::string_view model = "m-a", std::string_view extra = "");
std::string requestMsg(std::string_view id, std::string_view body);
std::string cancelMsg(std::string_view id);
// The connector's messages, byte for byte.
std::string errorMsg(std::string_view id);  // an error without a status
std::string doneMsg(std::string_view id);   // done, 200, the fake's usage
std::string helloMsg(int capacity);

using msgs = std::vector<std::string>;

std::string chunkPrefix(std::string_view id);
bool hasChunk(const msgs& ms, std::string_view id);
// The messages that name request `id`.
msgs about(const msgs& ms, std::string_view id);
// The decoded data of every chunk for `id`, in order; nullopt when a chunk is
// not of the exact form or holds 0 or more than 32768 bytes.
std::optional<std::string> chunkBytes(const msgs& ms, std::string_view id);
// Chunks followed by exactly one done, nothing else, for `id`; the chunks
// carry what the fake upstream streamed for `body`.
void expectServed(const msgs& ms, const std::string& id, const std::string& body);

// ---- The fake upstream: what it streams is read from the request body ----

struct streamPlan {
    std::string gate;     // "gate": wait for this gate after the first event
    int tokens = 3;       // "tokens": content events
    size_t fat = 0;       // "fat": size of comment events put after the first event
    int fatCount = 1;     // "fatCount": how many of them
    size_t bigEvent = 0;  // "bigEvent": about this many bytes of UTF-8 text in one data: line
};

streamPlan planFor(std::string_view body);
std::vector<std::string> eventsFor(const streamPlan& p);
// Everything the fake upstream streams for a chat with `body`.
std::string upstreamBytes(std::string_view body);
// Lists `advertised`; streams each chat as its body plans.
mockllm::handler upstream();
mockllm::serverHandle startUpstream(const std::string& host = "127.0.0.1");

// Connections of the fake upstream that carried a chat request.
std::vector<mockllm::connectionRecord> chatConnections(const mockllm::snapshot& s);
// True once `n` chat connections exist and every one has ended from the client's side.
bool waitChatsAbandoned(const mockllm::server& up, size_t n, std::chrono::milliseconds limit);

// ---- Waits ----

// Log lines whose message part is exactly `msg`.
size_t logCount(const childProcess& c, std::string_view msg);
bool waitLog(childProcess& c, std::string_view msg, size_t n, std::chrono::milliseconds limit);

bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit = 10s);
bool waitExact(const fakeProxy::server& px, int conn, const std::string& m,
               std::chrono::milliseconds limit = 10s);
bool waitHello(const fakeProxy::server& px, int conn, int capacity = 1,
               std::chrono::milliseconds limit = 10s);

}  // namespace linkRig

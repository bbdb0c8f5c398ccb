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
bool waitLog(childProcess& c, std::string_view msg, size_t n, std::chrono::milliseconds limit);

// ---- A test CA ----

// The test certificates (see makeTestPki) in a temporary directory of their own that goes away
// with the record.
struct testCa {
    tempDir dir;
    testPki pki;
};
std::optional<testCa> makeTestCa(std::string& error, const std::vector<std::string>& extraIps = {});

}  // namespace linkrig

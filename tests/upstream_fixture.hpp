// Shared pieces of the upstream-side tests: running the code under test on an
// io_context in the test thread with a bounded wait, a recording `send`, and
// environment variables set for one test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "codecs/wire.hpp"
#include "upstream/http.hpp"
#include "upstream/relay.hpp"

using namespace connector;

namespace uptest {

// Runs `task` on `io` in this thread until it completes (true) or `limit` of
// real time has passed (false). A task that throws fails the test.
bool runFor(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit);

// Runs the loop until `c` has no transfer left (running or draining), at most
// `limit`. True when none is left.
bool settle(asio::io_context& io, const httpClient& c, std::chrono::milliseconds limit);

// A `send` that keeps a copy of every message it is offered. It answers true
// for the first `accepted` messages and false from then on; `onSend` runs after
// each message has been recorded.
struct recorder {
    std::vector<message> sent;
    std::size_t accepted = std::numeric_limits<std::size_t>::max();
    std::function<void(const message&)> onSend;
};
sendFn recordingSend(recorder& r);

// The data of every chunk, concatenated.
std::string chunkBytes(const std::vector<message>& sent);
// How many messages of the given type.
std::size_t countType(const std::vector<message>& sent, const std::string& type);

// The messages of one finished relay: only chunks, then exactly one done or
// error as the last message, all carrying the request's id.
testing::AssertionResult wellFormed(const std::vector<message>& sent, const std::string& id);

// A request message as the proxy connection hands it to the relay.
message chatRequest(std::string body = "");

// Sets (or, with nullopt, removes) an environment variable until the end of
// the scope.
struct scopedEnv {
    std::string name;
    std::optional<std::string> old;
    scopedEnv(std::string n, const std::optional<std::string>& value);
    ~scopedEnv();
    scopedEnv(const scopedEnv&) = delete;
    scopedEnv& operator=(const scopedEnv&) = delete;
};

// The User-Agent the HTTP library's own product token gives ("libcurl/7.88.1").
std::string libraryUserAgent();

// Runs one relay of `request` against `base` with the request context `ctx`
// (a fresh one when empty); false when it did not return within `limit`.
bool relayOnce(asio::io_context& io, const std::shared_ptr<httpClient>& client,
               const std::string& base, recorder& rec, const message& request, context ctx = {},
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace uptest

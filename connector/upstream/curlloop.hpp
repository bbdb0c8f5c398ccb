// libcurl's multi interface driven by the event loop, the way curl's own
// event-loop examples drive it: curl names the sockets it wants watched
// (CURLMOPT_SOCKETFUNCTION) and the one timeout it needs
// (CURLMOPT_TIMERFUNCTION); the loop watches them and calls
// curl_multi_socket_action when a socket is ready or the time has come; a
// transfer curl reports finished is handed to `onDone`.
//
// No curl_multi_* call may start inside a curl callback (curl fails it as a
// recursive call). The callbacks here only arm waits and post work; the owner
// wraps its own calls into curl in a curlCall, and its callbacks look at
// `depth` to learn whether they run inside one.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"

namespace connector {

struct sockWatch;

// Called with a transfer curl reports finished and its result, outside any
// curl call; the transfer is still on the multi handle.
using curlDone = void (*)(CURL* easy, CURLcode result);

struct curlLoop : std::enable_shared_from_this<curlLoop> {
    asio::any_io_executor ex;
    curlDone onDone;
    CURLM* multi = nullptr;  // null while closed
    int depth = 0;           // > 0 while inside a curl call
    // While a socket action runs, the work its news calls for (a reader to
    // resume) waits here, and runs the moment curl has returned.
    bool acting = false;
    std::vector<std::function<void()>> afterAction;

    // The rest is the loop's own. curl moves its timeout on nearly every
    // call, mostly later: the timer is only moved earlier, and a wake-up
    // before `due` sets it again.
    asio::steady_timer timer;
    std::optional<monoClock::time_point> due;
    monoClock::time_point armedFor = monoClock::time_point::max();
    uint64_t timerGeneration = 0;  // of the timer's current wait
    bool runPosted = false;        // a 0 ms timeout is a posted call, not a timer
    std::unordered_map<curl_socket_t, std::shared_ptr<sockWatch>> socks;
    // The sockets curl opened through adoptSockets' callbacks: curl also
    // closes them through those, so their watches may outlive curl's
    // "remove" (a paused transfer's socket is removed and soon added back).
    std::unordered_set<curl_socket_t> owned;

    curlLoop(asio::any_io_executor e, curlDone done) : ex(e), onDone(done), timer(e) {}
    curlLoop(const curlLoop&) = delete;
    curlLoop& operator=(const curlLoop&) = delete;
    ~curlLoop();
};

// A loop without a multi handle yet. curl's global set-up runs at the first call.
std::shared_ptr<curlLoop> newCurlLoop(asio::any_io_executor ex, curlDone onDone);

// Opens a new multi handle when the loop has none; returns it.
CURLM* openMulti(curlLoop& l);

// Cleans the multi handle up (its connections close); `multi` is null then.
void closeMulti(curlLoop& l);

// Has curl open and close the sockets of `easy` through the loop's
// callbacks: the loop then learns when a socket is closed, and keeps a socket
// registered with the event loop while its transfer is paused.
void adoptSockets(curlLoop& l, CURL* easy);

// Runs `f` as soon as the socket action now running has returned, on the
// loop's stack and outside curl: a reader resumed from there passes the bytes
// on before the loop polls the kernel again. With no action running, `f` is
// posted.
void whenActionReturns(curlLoop& l, std::function<void()> f);

// One call into curl from outside its callbacks.
struct curlCall {
    curlLoop& loop;
    explicit curlCall(curlLoop& l) : loop(l) { ++loop.depth; }
    ~curlCall() { --loop.depth; }
    curlCall(const curlCall&) = delete;
    curlCall& operator=(const curlCall&) = delete;
};

}  // namespace connector

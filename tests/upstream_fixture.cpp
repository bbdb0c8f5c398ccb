/*
 * Drives coroutines and transfers on an io_context from the test's own thread, so a test needs no
 * second thread and its waits are bounded. relayOnce joins the pieces: it wraps a relay in a task,
 * gives it a send that writes into a recorder, and hands it to runFor. The recorded messages can
 * then be examined with chunkBytes, countType and wellFormed. The recorder is held by reference,
 * so it must outlive the sendFn and the coroutines made from it.
 */
#include "upstream_fixture.hpp"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <exception>
#include <memory>

namespace uptest {

using namespace std::chrono;

bool runFor(asio::io_context& io, asio::awaitable<void> task, milliseconds limit) {
    // Shared with the completion handler, which may outlive this call when the
    // task does not finish in time.
    struct outcome {
        bool finished = false;
        std::exception_ptr failure;
    };
    auto out = std::make_shared<outcome>();
    // An earlier run that ran out of work leaves the context stopped, and run_one_until would then
    // return 0 at once.
    io.restart();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e) {
        out->finished = true;
        out->failure = e;
    });
    auto until = steady_clock::now() + limit;
    // One handler at a time, so the loop ends as soon as the task completes and leaves other
    // queued work for a later call such as settle. A zero result can also mean a timeout, hence
    // the extra check of stopped().
    while (!out->finished && steady_clock::now() < until) {
        // Stopped with the task pending: nothing is left that could finish it.
        if (io.run_one_until(until) == 0 && io.stopped()) break;
    }
    // A task that threw has still completed: the failure is reported to the test, but the result
    // stays true.
    if (out->failure) {
        try {
            std::rethrow_exception(out->failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "task threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "task threw";
        }
    }
    return out->finished;
}

bool settle(asio::io_context& io, const httpClient& c, milliseconds limit) {
    auto until = steady_clock::now() + limit;
    io.restart();
    while (liveTransfers(c) > 0 && steady_clock::now() < until) {
        if (io.run_one_until(until) == 0 && io.stopped()) break;
    }
    // Counted again, since the loop may have ended by time just as the last transfer finished.
    return liveTransfers(c) == 0;
}

namespace {

// The size is compared after the push: with `accepted` at 2, the third message is recorded and
// answered false; with 0, so is the first.
asio::awaitable<bool> record(recorder& r, const message& m) {
    r.sent.push_back(m);
    if (r.onSend) r.onSend(r.sent.back());
    co_return r.sent.size() <= r.accepted;
}

}  // namespace

sendFn recordingSend(recorder& r) {
    // The lambda is not a coroutine itself. It passes the recorder on as an argument, so the
    // coroutine does not depend on the lambda staying alive.
    return [&r](const message& m) { return record(r, m); };
}

std::string chunkBytes(const std::vector<message>& sent) {
    std::string s;
    for (const auto& m : sent)
        if (m.type == "chunk") s += m.data;
    return s;
}

std::size_t countType(const std::vector<message>& sent, const std::string& type) {
    std::size_t n = 0;
    for (const auto& m : sent)
        n += m.type == type;
    return n;
}

testing::AssertionResult wellFormed(const std::vector<message>& sent, const std::string& id) {
    if (sent.empty()) return testing::AssertionFailure() << "no message";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& m = sent[i];
        if (m.id != id) return testing::AssertionFailure() << "message " << i << " has id " << m.id;
        bool last = i + 1 == sent.size();
        // Also catches an early end: chunk, done, done fails at index 1.
        if (!last && m.type != "chunk")
            return testing::AssertionFailure()
                   << "message " << i << " of " << sent.size() << " is " << m.type;
        if (last && m.type != "done" && m.type != "error")
            return testing::AssertionFailure() << "last message is " << m.type;
        if (m.type == "chunk" && m.data.empty())
            return testing::AssertionFailure() << "empty chunk at " << i;
        if (m.type == "chunk" && m.data.size() > 32768)
            return testing::AssertionFailure() << "chunk of " << m.data.size() << " bytes";
    }
    return testing::AssertionSuccess();
}

message chatRequest(std::string body) {
    message m;
    m.type = "request";
    m.id = std::string(64, 'r');
    // An empty body selects this default, so a request with a truly empty body cannot be made
    // here.
    m.body = body.empty() ? R"({"model":"mock-model","stream":true,"messages":[{"role":"user",)"
                            R"("content":"Say hello"}]})"
                          : std::move(body);
    return m;
}

scopedEnv::scopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // Copied before the change below, which may invalidate the pointer. A variable set to "" is
    // kept apart from an unset one.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

scopedEnv::~scopedEnv() {
    if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::string libraryUserAgent() {
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

bool relayOnce(asio::io_context& io, const std::shared_ptr<httpClient>& client,
               const std::string& base, recorder& rec, const message& request, context root,
               milliseconds limit) {
    if (!root) root = newContext(io.get_executor());
    // The lambda captures nothing: its arguments are copied into the coroutine's frame, which may
    // outlive this call.
    auto task = [](context ctx, std::shared_ptr<httpClient> c, std::string b, sendFn s,
                   message rq) -> asio::awaitable<void> { co_await relay(ctx, *c, b, s, rq); };
    bool finished = runFor(io, task(root, client, base, recordingSend(rec), request), limit);
    if (!finished) {
        // Unwind the relay before its recorder goes away.
        cancel(root);
        io.restart();
        io.run_for(milliseconds(1000));
    }
    // Still false when the relay ends only after the cancel.
    return finished;
}

}  // namespace uptest

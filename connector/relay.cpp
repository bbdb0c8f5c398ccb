#include "relay.hpp"

#include <cstdlib>

#include "sse.hpp"

namespace {

struct responseGuard {
    httpResponse& r;
    ~responseGuard() { closeBody(r); }
};

message reply(const message& request, const char* type) {
    message m;
    m.type = type;
    m.id = request.id;
    return m;
}

}  // namespace

asio::awaitable<void> relay(context reqCtx, httpClient& upstream, std::string_view base,
                            const sendFn& send, const message& request) {
    httpRequest req;
    req.method = "POST";
    req.url = std::string(base) + "/v1/chat/completions";
    req.body = request.body;
    req.headers.push_back({"Content-Type", "application/json"});
    if (const char* key = std::getenv("UPSTREAM_API_KEY"); key && *key)
        req.headers.push_back({"Authorization", std::string("Bearer ") + key});

    // Messages are named locals: a coroutine must never be handed a reference
    // to a temporary (GCC 12 mishandles temporaries across co_await).
    const message failure = reply(request, "error");
    httpResponse resp;
    responseGuard guard{resp};
    if (!co_await fetchFollowing(upstream, reqCtx, std::move(req), resp, maxRedirects)) {
        co_await send(failure);
        co_return;
    }
    if (resp.status != 200 || !resp.contentType.starts_with("text/event-stream")) {
        message err = reply(request, "error");
        err.status = resp.status;
        co_await send(err);
        co_return;
    }

    // One message record carries every chunk; its data string is the read
    // buffer, so a chunk is encoded straight from the bytes curl delivered.
    message chunk = reply(request, "chunk");
    usageParser scanner;
    auto finish = [&]() -> asio::awaitable<void> {
        message done = reply(request, "done");
        done.status = 200;
        done.use = scanner.use;
        co_await send(done);
    };
    for (;;) {
        bodyRead rd = co_await readBody(resp, reqCtx, chunk.data);
        if (!chunk.data.empty()) {
            if (!co_await send(chunk)) co_return;
            if (!feed(scanner, chunk.data)) {
                co_await send(failure);
                co_return;
            }
            if (scanner.done) {
                co_await finish();
                co_return;
            }
        }
        if (rd.end) {
            feed(scanner, "\n");  // completes a last line without its line feed
            if (scanner.done)
                co_await finish();
            else
                co_await send(failure);
            co_return;
        }
        if (rd.failed) {
            co_await send(failure);
            co_return;
        }
    }
}

#include "relay.hpp"

#include <cstdlib>

#include "metrics.hpp"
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

asio::awaitable<std::optional<message>> relayStream(context reqCtx, httpClient& upstream,
                                                    std::string_view base, const sendFn& send,
                                                    const message& request) {
    relayMeter meter = meterRelayStart();  // time to the first chunk runs from here
    httpRequest req;
    req.method = "POST";
    req.url = std::string(base) + "/v1/chat/completions";
    req.body = request.body;
    req.headers.push_back({"Content-Type", "application/json"});
    if (const char* key = std::getenv("UPSTREAM_API_KEY"); key && *key)
        req.headers.push_back({"Authorization", std::string("Bearer ") + key});

    message failure = reply(request, "error");
    httpResponse resp;
    responseGuard guard{resp};
    bool answered = co_await fetchFollowing(upstream, reqCtx, std::move(req), resp, maxRedirects);
    if (!answered) co_return failure;
    if (resp.status != 200 || !resp.contentType.starts_with("text/event-stream")) {
        failure.status = resp.status;
        co_return failure;
    }

    // One message record carries every chunk; its data string is the read
    // buffer, so a chunk is encoded straight from the bytes curl delivered.
    // Messages are named locals: a coroutine must never be handed a reference
    // to a temporary (GCC 12 mishandles temporaries across co_await).
    message chunk = reply(request, "chunk");
    usageParser scanner;
    auto finished = [&] {
        message done = reply(request, "done");
        done.status = 200;
        done.use = scanner.use;
        return done;
    };
    for (;;) {
        bodyRead rd = co_await readBody(resp, reqCtx, chunk.data);
        if (!chunk.data.empty()) {
            bool sent = co_await send(chunk);
            if (!sent) co_return std::nullopt;  // the link is gone: nothing more for this id
            meterChunk(meter, chunk.data.size());
            if (!feed(scanner, chunk.data)) co_return failure;
            if (scanner.done) co_return finished();
        }
        if (rd.end) {
            feed(scanner, "\n");  // completes a last line without its line feed
            if (scanner.done) co_return finished();
            co_return failure;  // the stream ended without its end marker
        }
        if (rd.failed) co_return failure;
    }
}

asio::awaitable<void> relay(context reqCtx, httpClient& upstream, std::string_view base,
                            const sendFn& send, const message& request) {
    std::optional<message> last = co_await relayStream(reqCtx, upstream, base, send, request);
    if (last) co_await send(*last);
}

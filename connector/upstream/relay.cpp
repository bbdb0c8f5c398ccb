#include "upstream/relay.hpp"

#include "base/metrics.hpp"
#include "codecs/sse.hpp"

namespace connector {

asio::awaitable<relayResult> relayStream(context reqCtx, httpClient& upstream,
                                         std::string_view base, const sendFn& send,
                                         const message& request, metricsRegistry* metrics) {
    relayMeter meter = meterRelayStart(metrics);  // time to the first chunk runs from here
    httpRequest req;
    req.method = "POST";
    req.url = std::string(base) + "/v1/chat/completions";
    req.body = request.body;
    req.headers.push_back({"Content-Type", "application/json"});
    addUpstreamKey(req.headers);

    relayResult failure{replyTo(request, "error"), requestOutcome::failed};
    httpResponse resp;  // released on every way out
    bool answered = co_await fetchFollowing(upstream, reqCtx, std::move(req), resp, maxRedirects);
    if (!answered) co_return failure;
    failure.answered = true;
    if (resp.status != 200 || !resp.contentType.starts_with("text/event-stream")) {
        relayResult refused{replyTo(request, "error"), requestOutcome::upstreamError, true};
        refused.last->status = resp.status;
        co_return refused;
    }

    // One message record carries every chunk; its data string is the read
    // buffer, so a chunk is encoded straight from the bytes curl delivered.
    // Messages are named locals: a coroutine must never be handed a reference
    // to a temporary (GCC 12 mishandles temporaries across co_await).
    message chunk = replyTo(request, "chunk");
    chunk.data.reserve(32768);  // the stream's one read buffer
    usageParser scanner;
    auto finished = [&] {
        relayResult done{replyTo(request, "done"), requestOutcome::done, true};
        done.last->status = 200;
        done.last->use = scanner.use;
        return done;
    };
    for (;;) {
        bodyRead rd = co_await readBody(resp, reqCtx, chunk.data);
        if (!chunk.data.empty()) {
            bool sent = co_await send(chunk);
            if (!sent) {
                relayResult gone;  // the link is gone: nothing more goes out for this id
                gone.answered = true;
                co_return gone;
            }
            meterChunk(meter, chunk.data.size());
            if (!feed(scanner, chunk.data)) co_return failure;
            if (scanner.done) co_return finished();
        }
        if (rd == bodyRead::ended) {
            feed(scanner, "\n");  // completes a last line without its line feed
            if (scanner.done) co_return finished();
            co_return failure;  // the stream ended without its end marker
        }
        if (rd == bodyRead::failed) co_return failure;
    }
}

asio::awaitable<void> relay(context reqCtx, httpClient& upstream, std::string_view base,
                            const sendFn& send, const message& request) {
    relayResult r = co_await relayStream(reqCtx, upstream, base, send, request);
    if (r.last) co_await send(*r.last);
}

}  // namespace connector

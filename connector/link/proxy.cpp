#include "link/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <unordered_map>

#include "base/metrics.hpp"
#include "base/text.hpp"
#include "codecs/wire.hpp"
#include "link/websocket.hpp"
#include "upstream/http.hpp"
#include "upstream/relay.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr auto readWindow = 60s;  // the proxy pings at least this often
constexpr auto writeLimit = 10s;  // per message, all frames
constexpr auto pongLimit = 5s;

// Everything one connection owns; request tasks refer to it, and teardown
// waits for them before it goes away.
struct connection {
    std::shared_ptr<wsLink> link;
    context linkCtx;
    context requestsCtx;  // child of linkCtx, parent of every request context
    asyncMutex writeMu;
    waitGroup requests;
    linkCore core;
    std::unordered_map<std::string, context> running;  // id -> the context of core.running's
    std::shared_ptr<httpClient> upstreamClient;
    std::string encoded;  // reused for every outgoing message
    sendFn send;

    explicit connection(asio::any_io_executor ex) : requests(ex) {}
};

// The request `id` gives up its slot, and a cancel no longer reaches it.
void release(connection& c, const std::string& id) {
    releaseSlot(c.core, id);
    c.running.erase(id);
}

// Writes one message. With `slot`, the message is that request's last one:
// the request gives up its slot as soon as the message holds its place in the
// write order, before the write itself, so a hub that sends the next request
// the moment it reads this one always finds the slot free.
asio::awaitable<bool> sendMessage(connection& c, const message& m,
                                  const std::string* slot = nullptr) {
    bool locked = co_await acquire(c.writeMu, c.linkCtx);
    if (slot) release(c, *slot);
    if (!locked) co_return false;
    bool ok = false;
    if (!ended(c.linkCtx)) {
        encodeMessage(m, c.encoded);
        ok = co_await wsWriteText(*c.link, c.encoded, monoClock::now() + writeLimit);
        if (!ok) cancel(c.linkCtx);  // closeWatcher closes the network connection
    }
    release(c.writeMu);
    co_return ok;
}

asio::awaitable<void> closeWatcher(std::shared_ptr<wsLink> link, context linkCtx) {
    co_await waitEnd(linkCtx);
    co_await wsClose(*link);
}

asio::awaitable<void> runRequest(connection& c, const linkSettings& s, message m, context reqCtx,
                                 requestMeter meter) {
    relayResult r =
        co_await relayStream(reqCtx, *c.upstreamClient, s.upstreamBase, c.send, m, s.metrics);
    // Only the hub's cancel ends a request context alone: the cut at the end
    // of a drain, and the link's end, end all of them through their parent.
    bool cancelledByHub = endReason(reqCtx) == ctxEnd::canceled && !ended(c.requestsCtx);
    if (s.onUpstreamReply && (r.answered || !ended(reqCtx))) s.onUpstreamReply(r.answered);
    meterFinished(meter, withHubCancel(r.outcome, cancelledByHub),
                  r.last ? r.last->use : std::nullopt);
    if (r.last)
        co_await sendMessage(c, *r.last, &m.id);
    else
        release(c, m.id);
    cancel(reqCtx);
    done(c.requests);
}

}  // namespace

asio::awaitable<linkEnd> connect(const context& processCtx, const linkSettings& s) {
    auto ex = co_await asio::this_coro::executor;
    std::string authorization = "Bearer " + std::string(trimSpace(s.key));
    auto link = co_await wsDial(processCtx, s.proxy, authorization, userAgent());
    if (!link) co_return linkEnd::connectFailed;

    connection c(ex);
    c.link = link;
    c.linkCtx = withCancel(processCtx);
    c.send = [&c](const message& m) { return sendMessage(c, m); };
    c.requestsCtx = withCancel(c.linkCtx);
    servedLink served{c.linkCtx, c.requestsCtx, &c.requests};
    asio::co_spawn(ex, closeWatcher(link, c.linkCtx), asio::detached);

    linkEnd reason = linkEnd::disconnected;
    message hello;
    hello.type = "hello";
    hello.version = 1;
    hello.models = s.models();
    hello.capacity = s.concurrency;
    c.core.models = hello.models;
    c.core.capacity = static_cast<size_t>(s.concurrency);
    if (!co_await c.send(hello)) {
        reason = linkEnd::handshakeFailed;
    } else {
        meterLinkUp(s.metrics, c.core.models, s.concurrency);
        if (s.onServing) s.onServing(served);
        wsSetReadLimit(*link, maxInboundMessage);
        wsSetReadDeadline(*link, monoClock::now() + readWindow);
        wsSetPingHandler(*link, [link = link.get()](std::string_view payload) {
            wsSetReadDeadline(*link, monoClock::now() + readWindow);
            return wsWritePong(*link, payload, monoClock::now() + pongLimit);
        });
        c.upstreamClient =
            newHttpClient(ex, {.maxHostConnections = s.concurrency, .headerLimit = s.headerLimit});

        std::string text;
        for (;;) {
            // No co_await inside a condition here: GCC 12 miscompiles some.
            bool got = co_await wsRead(*link, text);
            if (!got) {
                reason = linkEnd::disconnected;
                break;
            }
            hubMessage d = onHubMessage(c.core, text, served.admitting);
            if (d.k == hubMessage::end) {
                reason = d.reason;
                break;
            }
            if (d.k == hubMessage::cancel) cancel(c.running.at(d.m.id));
            if (d.k == hubMessage::refuse) {
                meterRefused(s.metrics, d.model);
                message refusal = replyTo(d.m, "error");
                co_await c.send(refusal);
            }
            if (d.k != hubMessage::admit) continue;
            context reqCtx = withTimeout(served.requestsCtx, s.requestLimit);
            c.running.emplace(d.m.id, reqCtx);
            add(c.requests);
            requestMeter meter = meterAdmitted(s.metrics, d.model);
            asio::co_spawn(ex, runRequest(c, s, std::move(d.m), reqCtx, meter), asio::detached);
        }
    }

    // Teardown.
    if (c.upstreamClient) closeIdleConnections(*c.upstreamClient);
    cancel(c.linkCtx);
    co_await wait(c.requests);
    // The client goes with the link: nothing of it may wait for the rest of a body.
    if (c.upstreamClient) dropTransfers(*c.upstreamClient);
    co_await wsClose(*link);
    co_return reason;
}

}  // namespace connector

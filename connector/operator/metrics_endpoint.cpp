#include "operator/metrics_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <list>
#include <memory>

namespace connector {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One connection of the endpoint.
struct endpointSlot {
    context ctx;  // ends the connection
    // Waiting for (the rest of) a request head, or for its turn to render:
    // nothing of ours is under way, and a new connection may replace it.
    bool idle = true;
    monoClock::time_point since;  // when it began to wait
};

struct endpointState {
    endpointHandlers h;
    endpointLimits limits;
    std::list<endpointSlot> slots;
    std::string text;                                                 // the last rendering
    monoClock::time_point renderedAt = monoClock::time_point::min();  // when it began
    monoClock::time_point nextRender = monoClock::time_point::min();
};

// Closes the socket when `c` ends, which aborts whatever waits on it.
struct closeOnEnd {
    ctxHook hook;
    closeOnEnd(const context& c, tcp::socket& s)
        : hook([&s] {
              boost::system::error_code ec;
              s.close(ec);
          }) {
        if (!attach(c, hook)) hook.onEnd();
    }
};

asio::awaitable<bool> writeAnswer(tcp::socket& sock, const context& connCtx,
                                  http::response<http::string_body>& res,
                                  std::chrono::milliseconds limit) {
    context writeCtx = withTimeout(connCtx, limit);
    closeOnEnd guard(writeCtx, sock);
    auto [ec, n] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    bool ok = !ec && !ended(writeCtx);
    detach(guard.hook);
    cancel(writeCtx);  // releases its timer
    co_return ok;
}

http::response<http::string_body> errorAnswer(http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    return res;
}

// Makes st.text a rendering begun after `asked`. Renderings are spaced by
// their own cost (endpointLimits): a scrape that comes too soon waits, and
// every scrape waiting then shares the one rendering. False when `ctx` ended.
asio::awaitable<bool> freshExposition(endpointState& st, const context& ctx,
                                      monoClock::time_point asked) {
    if (st.renderedAt >= asked) co_return true;
    if (auto now = monoClock::now(); now < st.nextRender) {
        if (!co_await sleepFor(ctx, st.nextRender - now)) co_return false;
        if (st.renderedAt >= asked) co_return true;  // a scrape that waited too rendered it
    }
    const auto start = monoClock::now();
    if (st.h.metricsText) st.h.metricsText(st.text);
    const auto end = monoClock::now();
    st.renderedAt = start;
    st.nextRender = end + std::min<monoClock::duration>((end - start) * st.limits.renderShare,
                                                        st.limits.maxRenderWait);
    co_return true;
}

asio::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<endpointState> st,
                                      std::list<endpointSlot>::iterator slot) {
    const context connCtx = slot->ctx;
    closeOnEnd closer(connCtx, sock);
    const endpointLimits& lim = st->limits;
    beast::flat_buffer buf(lim.headLimit);
    monoClock::time_point asked{};  // when the request being answered had arrived
    for (;;) {
        // A pipelined request came with an earlier read: no later than the one before it.
        const bool pipelined = buf.size() > 0;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<uint32_t>(lim.headLimit));
        parser.body_limit(boost::none);  // a body is never read: its size is no error
        boost::system::error_code ec;
        slot->idle = true;
        slot->since = monoClock::now();
        {
            context readCtx = withTimeout(connCtx, lim.headTime);
            closeOnEnd guard(readCtx, sock);
            auto [rec, n] = co_await http::async_read_header(sock, buf, parser,
                                                             asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = rec;
            bool endedMeanwhile = ended(readCtx);  // the head's time is up, or replaced
            detach(guard.hook);
            cancel(readCtx);  // releases its timer
            if (endedMeanwhile) break;
        }
        slot->idle = false;
        if (!pipelined) asked = monoClock::now();
        if (ec == http::error::end_of_stream) break;
        if (ec) {
            // A broken or oversized head gets its answer, then the connection closes.
            bool tooBig = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            bool malformed =
                tooBig || ec.category() == make_error_code(http::error::bad_method).category();
            if (!malformed) break;
            auto res = errorAnswer(tooBig ? http::status::request_header_fields_too_large
                                          : http::status::bad_request);
            co_await writeAnswer(sock, connCtx, res, lim.writeTime);
            break;
        }
        const auto& req = parser.get();
        // A body is not read: the answer goes out, then the connection closes.
        const bool keepAlive = req.keep_alive() && parser.is_done();
        endpointAnswer a = answerRequest(std::string_view(req.method_string()),
                                         std::string_view(req.target()), st->h);
        if (a.exposition) {
            slot->idle = true;
            slot->since = monoClock::now();
            bool rendered = co_await freshExposition(*st, connCtx, asked);
            slot->idle = false;
            if (!rendered) break;
            a.body = st->text;
        }
        http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
        res.set(http::field::content_type, a.contentType);
        if (a.allowHeader) res.set(http::field::allow, "GET, HEAD");
        res.body() = std::move(a.body);
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();  // the length stays
        res.keep_alive(keepAlive);
        bool ok = co_await writeAnswer(sock, connCtx, res, lim.writeTime);
        if (!ok || !keepAlive) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
    cancel(connCtx);
    st->slots.erase(slot);
}

}  // namespace

std::string_view targetPath(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form: the path begins after the authority ("/" when there is none).
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return {};
        for (char c : target.substr(0, scheme))
            if (!std::isalpha(static_cast<unsigned char>(c))) return {};
        target.remove_prefix(scheme + 3);
        size_t slash = target.find_first_of("/?#");
        if (slash == std::string_view::npos || target[slash] != '/') return "/";
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

endpointAnswer answerRequest(std::string_view method, std::string_view target,
                             const endpointHandlers& h) {
    endpointAnswer a;
    a.contentType = "text/plain; charset=utf-8";
    std::string_view path = targetPath(target);
    bool known = path == "/metrics" || path == "/ready" || path == "/live";
    if (!known) {
        a.status = 404;
        a.body = "not found\n";
        return a;
    }
    if (method != "GET" && method != "HEAD") {
        a.status = 405;
        a.allowHeader = true;
        a.body = "method not allowed\n";
        return a;
    }
    // Answered by the event loop itself: that it answers is what it says. A loop that is
    // stuck answers nothing, and a probe's own time limit counts that as a failure.
    if (path == "/live") {
        a.body = "live\n";
        return a;
    }
    if (path == "/ready") {
        std::optional<std::string_view> why =
            h.notReady ? h.notReady() : std::optional<std::string_view>("unknown");
        a.status = why ? 503 : 200;
        a.body = why ? "not ready: " + std::string(*why) + "\n" : "ready\n";
        return a;
    }
    a.contentType = expositionContentType;
    a.exposition = true;
    return a;
}

asio::awaitable<void> serveEndpoint(tcp::acceptor acceptor, context ctx, endpointHandlers h,
                                    endpointLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<endpointState>();
    st->h = std::move(h);
    st->limits = limits;
    for (;;) {
        tcp::socket sock(ex);
        auto [ec] = co_await bound(ctx, [&](auto tok) { return acceptor.async_accept(sock, tok); });
        if (ended(ctx)) break;
        if (ec) {
            // Out of descriptors and the like: try again a little later.
            bool slept = co_await sleepFor(ctx, 100ms);
            if (!slept) break;
            continue;
        }
        // Slots of connections ended a moment ago go when their task runs: they do not count.
        int open = 0;
        endpointSlot* oldest = nullptr;
        for (auto& s : st->slots) {
            if (ended(s.ctx)) continue;
            ++open;
            if (s.idle && (!oldest || s.since < oldest->since)) oldest = &s;
        }
        if (open >= st->limits.maxConnections) {
            if (!oldest) {  // every one is busy answering
                boost::system::error_code ignored;
                sock.close(ignored);
                continue;
            }
            cancel(oldest->ctx);
        }
        sock.set_option(tcp::no_delay(true), ec);
        auto slot = st->slots.insert(st->slots.end(), {withCancel(ctx), true, monoClock::now()});
        asio::co_spawn(ex, serveConnection(std::move(sock), st, slot), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace connector

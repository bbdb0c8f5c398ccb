/*
 * Runs the accept loop and one coroutine per connection, all sharing one endpointState. A
 * connection reads a request head, has answerRequest build the answer from the handlers, sends it
 * with writeAnswer, and loops while the client keeps the connection alive. Deadlines and shutdown
 * work alike: each is a context whose end closes the socket, which makes the pending read or write
 * fail and the coroutine leave its loop. parseListenAddress stands apart and serves whoever opens
 * the acceptor.
 */
#include "metrics_endpoint.hpp"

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

#include <charconv>
#include <memory>

namespace connector {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Held by shared_ptr, because detached connection coroutines may still run after serveEndpoint has
// returned. `open` is a plain int, so the executor must not run these coroutines in parallel.
struct endpointState {
    endpointHandlers h;
    endpointLimits limits;
    int open = 0;
};

// Closes the socket when `c` ends, which aborts whatever waits on it.
struct closeOnEnd {
    ctxHook hook;
    // Keeps a reference to the socket, which therefore has to outlive the hook.
    closeOnEnd(const context& c, tcp::socket& s)
        : hook([&s] {
              boost::system::error_code ec;
              s.close(ec);
          }) {
        // When attach refuses the hook, nothing would run it later, so the socket is closed here.
        if (!attach(c, hook)) hook.onEnd();
    }
};

// True only if the whole answer went out before `limit` and before connCtx ended; on false the
// caller must give the connection up.
asio::awaitable<bool> writeAnswer(tcp::socket& sock, const context& connCtx,
                                  http::response<http::string_body>& res,
                                  std::chrono::milliseconds limit) {
    context writeCtx = withTimeout(connCtx, limit);
    closeOnEnd guard(writeCtx, sock);
    auto [ec, n] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    bool ok = !ec && !ended(writeCtx);
    // Detach comes before cancel: cancelling ends the context, and a hook still attached would
    // close a socket that may serve another request.
    detach(guard.hook);
    cancel(writeCtx);  // releases its timer
    co_return ok;
}

// For requests that did not parse, so there is no request version to echo and HTTP/1.1 is assumed.
// A 400 carries "Bad Request\n" with a Content-Length of 12.
http::response<http::string_body> errorAnswer(http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    return res;
}

asio::awaitable<void> serveConnection(tcp::socket sock, context connCtx,
                                      std::shared_ptr<endpointState> st) {
    // Gives back the slot that serveEndpoint took, on whichever path the coroutine ends,
    // exceptions included.
    struct counted {
        endpointState& s;
        ~counted() { --s.open; }
    } count{*st};
    closeOnEnd closer(connCtx, sock);
    const endpointLimits& lim = st->limits;
    // Lives outside the loop because a read may bring in the start of the next request; those
    // bytes wait here for the next parser.
    beast::flat_buffer buf(lim.headLimit);
    for (;;) {
        // A Beast parser takes one message, so each request needs a new one.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<uint32_t>(lim.headLimit));
        // A request that declares a body fails with an HTTP error and gets the 400 below.
        parser.body_limit(0);
        boost::system::error_code ec;
        {
            context readCtx = withTimeout(connCtx, lim.headTime);
            closeOnEnd guard(readCtx, sock);
            auto [rec, n] =
                co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = rec;
            // Must be asked before cancel(), after which the context counts as ended even when the
            // read was in time.
            bool timedOut = ended(readCtx);
            detach(guard.hook);
            cancel(readCtx);  // releases its timer
            if (timedOut) break;
        }
        // The client closed between two requests. This error has the same category as the parse
        // errors, so without this line it would be answered with a 400.
        if (ec == http::error::end_of_stream) break;
        if (ec) {
            // A broken or oversized head gets its answer, then the connection closes.
            bool tooBig = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            // bad_method only supplies the category to compare with: every error of the HTTP
            // parser counts as malformed, while a socket error such as a reset ends the connection
            // without an answer.
            bool malformed =
                tooBig || ec.category() == make_error_code(http::error::bad_method).category();
            if (!malformed) break;
            auto res = errorAnswer(tooBig ? http::status::request_header_fields_too_large
                                          : http::status::bad_request);
            co_await writeAnswer(sock, connCtx, res, lim.writeTime);
            break;
        }
        const auto& req = parser.get();
        endpointAnswer a = answerRequest(std::string_view(req.method_string()),
                                         std::string_view(req.target()), st->h);
        http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
        res.set(http::field::content_type, a.contentType);
        if (a.allowHeader) res.set(http::field::allow, "GET, HEAD");
        res.body() = std::move(a.body);
        // Takes Content-Length from the body, so it has to precede the clearing for HEAD: HEAD
        // /ready on a live link announces 6 bytes for "ready\n" and sends none.
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();  // the length stays
        res.keep_alive(req.keep_alive());
        bool ok = co_await writeAnswer(sock, connCtx, res, lim.writeTime);
        if (!ok || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
    cancel(connCtx);
}

}  // namespace

std::optional<tcp::endpoint> parseListenAddress(std::string_view text) {
    // The last colon splits host and port, since an IPv6 host has colons of its own: "[::1]:9464"
    // gives "[::1]" and "9464".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check refuses trailing characters such as "94x"; five digits at most cannot overflow
    // `p`.
    if (perr != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
        return std::nullopt;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    boost::system::error_code ec;
    asio::ip::address addr;
    if (bracketed) {
        auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        // Refuses scoped addresses such as "fe80::1%2".
        if (ec || v6.scope_id() != 0) return std::nullopt;
        addr = v6;
    } else {
        auto v4 = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return std::nullopt;
        addr = v4;
    }
    return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

endpointAnswer answerRequest(std::string_view method, std::string_view target,
                             const endpointHandlers& h) {
    endpointAnswer a;
    a.contentType = "text/plain; charset=utf-8";
    // Drops the query: "/metrics?x=1" is served as "/metrics". Without a '?' find gives npos and
    // the whole target stays.
    std::string_view path = target.substr(0, target.find('?'));
    bool known = path == "/metrics" || path == "/ready";
    // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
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
    if (path == "/ready") {
        // A missing handler counts as not ready.
        bool up = h.ready && h.ready();
        a.status = up ? 200 : 503;
        a.body = up ? "ready\n" : "not ready: no link to the hub\n";
        return a;
    }
    a.contentType = expositionContentType;
    if (h.metricsText) h.metricsText(a.body);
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
        // Checked before `ec`, so that a stop leaves the loop instead of being retried as a failed
        // accept.
        if (ended(ctx)) break;
        if (ec) {
            // Out of descriptors and the like: try again a little later.
            bool slept = co_await sleepFor(ctx, 100ms);
            if (!slept) break;
            continue;
        }
        // Over the limit, the connection is accepted and dropped without an answer, so it does not
        // linger in the backlog.
        if (st->open >= st->limits.maxConnections) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        // Counted before the coroutine starts, so a burst of accepts cannot pass the limit;
        // `counted` in serveConnection takes it back.
        ++st->open;
        sock.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(ex, serveConnection(std::move(sock), withCancel(ctx), st), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace connector

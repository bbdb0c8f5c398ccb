// mockllm: the server: its thread and listener, the connections it plays scripts on, and what
// it records. See mockllm.hpp for the model of use.
//
// Per connection two coroutines run on the server thread: a reader that parses and records
// requests as their bytes arrive (and notices at once when the client goes away), and a player
// that hands each request to the handler and plays the resulting script. They meet through the
// connection's queue and two timers that are cancelled to wake a waiter.
#include "mockllm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal.hpp"

namespace mockllm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct connState {
    int id = 0;
    tcp::socket sock;
    asio::steady_timer wake;     // cancelled when a request is queued, a gate opens, ...
    asio::steady_timer sleeper;  // pauses; cancelled when the client goes away
    std::string in;              // bytes received but not yet part of a complete request
    std::deque<request> queue;   // complete requests not yet answered
    int received = 0;
    bool badRequest = false;  // unparsable bytes arrived (after the queued requests)
    bool peerGone = false;    // the reader saw an end of stream or an error
    bool closed = false;      // our socket is closed

    explicit connState(tcp::socket s)
        : sock(std::move(s)), wake(sock.get_executor()), sleeper(sock.get_executor()) {}
};

using connPtr = std::shared_ptr<connState>;

}  // namespace

struct server {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::future<void> finished;
    std::uint16_t boundPort = 0;
    std::string host;

    // Set from any thread; the waiters are woken on the server thread.
    std::atomic<bool> hung{false};

    // Server thread only.
    std::set<connPtr> conns;
    std::set<std::string> gates;
    bool stopping = false;
    int nextId = 0;

    // Shared with the test thread, under `mu`.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    handler onRequest;
    snapshot rec;
    bool stopped = false;
};

namespace {

connectionRecord* recordOf(server& s, int id) {
    for (auto it = s.rec.connections.rbegin(); it != s.rec.connections.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

void setEnd(server& s, const connState& c, connEnd why) {
    std::lock_guard lk(s.mu);
    if (auto* r = recordOf(s, c.id); r && r->end == connEnd::open) r->end = why;
    s.changed.notify_all();
}

void wakeOne(connState& c) {
    c.wake.cancel();
}

void wakeAll(connState& c) {
    c.wake.cancel();
    c.sleeper.cancel();
}

// Closes our socket once; `hard` sends a reset instead of a FIN.
void closeConn(server& s, const connPtr& c, connEnd why, bool hard = false) {
    if (c->closed) return;
    boost::system::error_code ec;
    if (hard) c->sock.set_option(asio::socket_base::linger(true, 0), ec);
    c->sock.close(ec);
    c->closed = true;
    wakeAll(*c);
    s.conns.erase(c);
    std::lock_guard lk(s.mu);
    if (auto* r = recordOf(s, c->id); r && r->end == connEnd::open) r->end = why;
    --s.rec.stats.open;
    s.changed.notify_all();
}

asio::awaitable<void> waitWake(connState& c) {
    c.wake.expires_at(asio::steady_timer::time_point::max());
    co_await c.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleepFor(connState& c, millis d) {
    c.sleeper.expires_after(d);
    co_await c.sleeper.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> readLoop(server& s, connPtr c) {
    std::vector<char> buf(65536);
    while (true) {
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!c->closed) {
                setEnd(s, *c, ec == asio::error::eof ? connEnd::peerClosed : connEnd::peerReset);
            }
            c->peerGone = true;
            wakeAll(*c);
            co_return;
        }
        if (c->badRequest) continue;  // drain until the client closes
        c->in.append(buf.data(), n);
        while (!c->in.empty()) {
            auto pr = parseRequest(c->in);
            if (pr.status == parseStatus::incomplete) break;
            if (pr.status == parseStatus::bad) {
                c->badRequest = true;
                c->in.clear();
                {
                    std::lock_guard lk(s.mu);
                    ++s.rec.stats.badRequests;
                    s.changed.notify_all();
                }
                wakeOne(*c);
                break;
            }
            c->in.erase(0, pr.consumed);
            pr.req.connection = c->id;
            pr.req.index = ++c->received;
            {
                std::lock_guard lk(s.mu);
                s.rec.requests.push_back(pr.req);
                if (auto* r = recordOf(s, c->id)) ++r->requests;
                s.changed.notify_all();
            }
            c->queue.push_back(std::move(pr.req));
            wakeOne(*c);
        }
    }
}

// Whether the connection is over for the script (or for the request waiting to be answered).
bool gone(const server& s, const connState& c) {
    return c.peerGone || s.stopping || c.closed;
}

// Waits while the server hangs; false when the connection ended meanwhile.
asio::awaitable<bool> waitHang(server& s, connState& c) {
    if (!s.hung) co_return true;
    while (s.hung && !gone(s, c))
        co_await waitWake(c);
    co_return !gone(s, c);
}

struct played {
    bool finished = false;  // every step was played
    bool goOn = false;      // the connection can take the next request
};

// Plays a script.
asio::awaitable<played> play(server& s, connPtr c, const std::vector<step>& steps) {
    const played cut{};
    for (const auto& st : steps) {
        if (s.stopping || c->closed) co_return cut;
        if (!co_await waitHang(s, *c)) co_return cut;
        switch (st.kind) {
            case stepKind::bytes: {
                auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(st.data),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (!c->closed) setEnd(s, *c, connEnd::peerReset);
                    co_return cut;
                }
                break;
            }
            case stepKind::pause:
                if (st.delay > 0ms) co_await sleepFor(*c, st.delay);
                if (c->peerGone) co_return cut;
                break;
            case stepKind::gate:
                while (!s.gates.contains(st.data) && !c->peerGone && !s.stopping && !c->closed)
                    co_await waitWake(*c);
                if (c->peerGone) co_return cut;
                break;
            case stepKind::stall:
                while (!c->peerGone && !s.stopping && !c->closed)
                    co_await waitWake(*c);
                co_return cut;
            case stepKind::closeHard:
                closeConn(s, c, connEnd::server, true);
                co_return played{true, false};
            case stepKind::closeSoft: {
                boost::system::error_code ec;
                c->sock.shutdown(tcp::socket::shutdown_send, ec);
                setEnd(s, *c, connEnd::server);
                // Let the client read everything and close its side; the reader keeps
                // draining meanwhile so that late bytes do not turn our close into a reset.
                auto until = std::chrono::steady_clock::now() + 2s;
                while (!c->peerGone && !s.stopping && !c->closed &&
                       std::chrono::steady_clock::now() < until) {
                    co_await sleepFor(*c, std::chrono::duration_cast<millis>(
                                              until - std::chrono::steady_clock::now()));
                }
                closeConn(s, c, connEnd::server);
                co_return played{true, false};
            }
        }
    }
    co_return played{true, !s.stopping && !c->closed};
}

asio::awaitable<void> serveLoop(server& s, connPtr c) {
    while (true) {
        while (c->queue.empty() && !c->badRequest && !c->peerGone && !s.stopping && !c->closed)
            co_await waitWake(*c);
        if (s.stopping || c->closed) break;
        if (c->queue.empty()) {
            if (c->badRequest) {
                responder r;
                sendBody(r, 400, {{"Connection", "close"}}, "");
                closeGracefully(r);
                co_await play(s, c, r.steps);
            }
            break;
        }
        // A hung server reads and records requests but does not get to answer them.
        if (!co_await waitHang(s, *c)) break;
        request rq = std::move(c->queue.front());
        c->queue.pop_front();
        handler h;
        {
            std::lock_guard lk(s.mu);
            h = s.onRequest;
        }
        responder r;
        if (h) {
            try {
                h(rq, r);
            } catch (...) {
                // A throwing handler gets the connection reset, which a test cannot miss.
                r = responder{};
                closeAbruptly(r);
            }
        } else {
            sendBody(r, 404, {{"Content-Type", "text/plain"}}, "no handler\n");
        }
        if (detail::wantsClose(rq)) closeGracefully(r);
        auto end = co_await play(s, c, r.steps);
        if (r.onEnd) {
            try {
                r.onEnd(end.finished);
            } catch (...) {
            }
        }
        if (!end.goOn) break;
    }
    closeConn(s, c, s.stopping ? connEnd::stopped : connEnd::server);
}

asio::awaitable<void> acceptLoop(server& s) {
    while (true) {
        // Accepting into a socket made here rather than the one Asio's move-accept makes:
        // that path binds a reference through a null pointer, which UBSan reports.
        tcp::socket sock(s.io);
        auto [ec] = co_await s.acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
        if (s.stopping || !s.acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: try again shortly.
            asio::steady_timer t(s.io, 10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<connState>(std::move(sock));
        c->id = ++s.nextId;
        s.conns.insert(c);
        {
            std::lock_guard lk(s.mu);
            auto& st = s.rec.stats;
            ++st.accepted;
            ++st.open;
            st.peak = std::max(st.peak, st.open);
            s.rec.connections.push_back({c->id, connEnd::open, 0});
            s.changed.notify_all();
        }
        asio::co_spawn(s.io, readLoop(s, c), asio::detached);
        asio::co_spawn(s.io, serveLoop(s, c), asio::detached);
    }
}

void shutdownAll(server& s) {
    s.stopping = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    auto conns = s.conns;
    for (const auto& c : conns)
        closeConn(s, c, connEnd::stopped);
}

}  // namespace

void serverStopper::operator()(server* s) const {
    if (!s) return;
    stop(*s);
    delete s;
}

serverHandle startServer(serverOptions o, std::string* error) {
    serverHandle s(new server);
    s->onRequest = std::move(o.onRequest);
    s->host = o.host;
    s->hung = o.hang;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(o.host, ec);
    tcp::endpoint ep(addr, o.port);
    if (!ec) s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && addr.is_v6()) s->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s->boundPort = s->acceptor.local_endpoint(ec).port();
    if (ec) {
        if (error) *error = "mockllm: cannot listen on " + o.host + ": " + ec.message();
        std::lock_guard lk(s->mu);
        s->stopped = true;
        return nullptr;
    }
    asio::co_spawn(s->io, acceptLoop(*s), asio::detached);
    std::promise<void> done;
    s->finished = done.get_future();
    s->thread = std::thread([srv = s.get(), done = std::move(done)]() mutable {
        srv->io.run();
        done.set_value();
    });
    return s;
}

void stop(server& s) {
    {
        std::lock_guard lk(s.mu);
        if (s.stopped) return;
        s.stopped = true;
    }
    asio::post(s.io, [&s] { shutdownAll(s); });
    // Every coroutine ends once its socket or timer is gone; a bound keeps a bug from hanging
    // the test suite here.
    if (s.finished.valid() && s.finished.wait_for(5s) != std::future_status::ready) s.io.stop();
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard lk(s.mu);
    s.changed.notify_all();
}

std::uint16_t port(const server& s) {
    return s.boundPort;
}

std::string baseUrl(const server& s) {
    bool v6 = s.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.boundPort);
}

void setHandler(server& s, handler h) {
    std::lock_guard lk(s.mu);
    s.onRequest = std::move(h);
}

void openGate(server& s, const std::string& name) {
    asio::post(s.io, [&s, name] {
        s.gates.insert(name);
        for (const auto& c : s.conns)
            wakeOne(*c);
    });
}

void setHang(server& s, bool on) {
    s.hung = on;
    asio::post(s.io, [&s] {
        for (const auto& c : s.conns)
            wakeOne(*c);
    });
}

snapshot recorded(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec;
}

std::vector<request> requests(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec.requests;
}

counters stats(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec.stats;
}

bool waitUntil(const server& s, const std::function<bool(const snapshot&)>& done, millis limit) {
    std::unique_lock lk(s.mu);
    return s.changed.wait_for(lk, limit, [&] { return done(s.rec); });
}

bool waitRequests(const server& s, std::size_t n, millis limit) {
    return waitUntil(
        s, [n](const snapshot& r) { return r.requests.size() >= n; }, limit);
}

void clearRecords(server& s) {
    std::lock_guard lk(s.mu);
    s.rec.requests.clear();
    s.rec.connections.clear();
    int open = s.rec.stats.open;
    s.rec.stats = counters{};
    s.rec.stats.open = open;
    s.rec.stats.peak = open;
}

}  // namespace mockllm

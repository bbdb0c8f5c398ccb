/*
 * Turns a host and port into endpoints to dial, answering an IP literal directly and sending any
 * other host to one of two lookUp versions chosen at build time. In the c-ares build, lookUp
 * starts the query on an aresLookup and sleeps on its `answered` timer, while socket and timer
 * handlers feed events to the channel until onAnswer fills `found` and wakes it. The channel is
 * closed before `found` is taken. In the system build an Asio resolver does the work, and a hook
 * cancels it when the context ends. Failures come back as an empty list.
 */
#include "link/resolve.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#ifdef CONNECTOR_CARES
#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <map>
#include <memory>
#endif

namespace connector {

using tcp = asio::ip::tcp;

namespace {

// The whole text must be digits: "443" gives 443, while "", "80a" and "https" give nothing. The
// range is checked before the cast, which would otherwise wrap 70000 to 4464.
std::optional<unsigned short> portNumber(std::string_view port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

#ifdef CONNECTOR_CARES

// One lookup on its own c-ares channel, driven by the loop: c-ares reports the sockets it
// wants watched (sockState), the loop waits for them and for c-ares's next timeout and hands
// each event back (ares_process_fd). The channel reads the resolver configuration afresh, so
// a changed /etc/resolv.conf applies to the next dial. Handlers hold the lookup alive;
// `closed` tells them the channel is gone.
struct aresLookup : std::enable_shared_from_this<aresLookup> {
    // Shared between the map and the pending handlers, so a handler can still read `gone` after
    // sockState has erased the entry.
    struct watch {
        asio::posix::stream_descriptor fd;
        bool read = false, write = false;                // what c-ares wants
        bool readWaiting = false, writeWaiting = false;  // what the loop waits for
        bool gone = false;
        explicit watch(asio::any_io_executor ex, int s) : fd(ex, s) {}
    };

    asio::any_io_executor ex;
    ares_channel channel = nullptr;
    std::map<int, std::shared_ptr<watch>> watches;
    asio::steady_timer timeout;
    // Its expiry is the far end of the clock, so it serves as a signal rather than a delay.
    asio::steady_timer answered;  // cancelled when the answer is in
    bool closed = false;
    bool done = false;
    std::vector<tcp::endpoint> found;

    explicit aresLookup(asio::any_io_executor e)
        : ex(e), timeout(e), answered(e, monoClock::time_point::max()) {}

    // c-ares calls this from inside its own functions, so a watch may vanish during any
    // ares_process_fd. Neither direction wanted means c-ares is finished with the socket. Erasing
    // the entry gives a later socket with the same number a fresh watch.
    static void sockState(void* data, ares_socket_t s, int readable, int writable) {
        auto* self = static_cast<aresLookup*>(data);
        auto it = self->watches.find(s);
        if (!readable && !writable) {
            if (it == self->watches.end()) return;
            it->second->gone = true;
            it->second->fd.cancel();
            (void)it->second->fd.release();  // c-ares closes its own socket
            self->watches.erase(it);
            return;
        }
        if (it == self->watches.end())
            it = self->watches.emplace(s, std::make_shared<watch>(self->ex, s)).first;
        it->second->read = readable;
        it->second->write = writable;
        self->arm(it->second);
    }

    // Can run inside ares_getaddrinfo itself, before lookUp waits, or inside ares_destroy for an
    // abandoned query. In the latter case the status is not success, so only `done` and the wakeup
    // matter.
    static void onAnswer(void* data, int status, int, ares_addrinfo* res) {
        auto* self = static_cast<aresLookup*>(data);
        if (status == ARES_SUCCESS && res) {
            for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
                if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                    tcp::endpoint ep;
                    // Copies family, port and address together, so the endpoint takes on the
                    // node's family.
                    std::memcpy(ep.data(), n->ai_addr, sizeof(sockaddr_in));
                    self->found.push_back(ep);
                } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                    tcp::endpoint ep;
                    std::memcpy(ep.data(), n->ai_addr, sizeof(sockaddr_in6));
                    self->found.push_back(ep);
                }
            }
        }
        if (res) ares_freeaddrinfo(res);
        self->done = true;
        self->answered.cancel();
    }

    // An async_wait reports one event only, so each event needs a new wait. The waiting flags keep
    // it to one outstanding wait per direction, however often sockState and afterEvent call this.
    void arm(const std::shared_ptr<watch>& w) {
        if (w->read && !w->readWaiting) {
            w->readWaiting = true;
            w->fd.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->readWaiting = false;
                                 // A wait that had already completed when it was cancelled can
                                 // still arrive without an error, so the flags are checked before
                                 // the channel or descriptor is touched.
                                 if (ec || w->gone || self->closed) return;
                                 ares_process_fd(self->channel, w->fd.native_handle(),
                                                 ARES_SOCKET_BAD);
                                 self->afterEvent(w);
                             });
        }
        if (w->write && !w->writeWaiting) {
            w->writeWaiting = true;
            w->fd.async_wait(asio::posix::stream_descriptor::wait_write,
                             [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->writeWaiting = false;
                                 if (ec || w->gone || self->closed) return;
                                 ares_process_fd(self->channel, ARES_SOCKET_BAD,
                                                 w->fd.native_handle());
                                 self->afterEvent(w);
                             });
        }
    }

    // Processing an event may have dropped this socket or changed when the next retry is due, so
    // both are looked at again.
    void afterEvent(const std::shared_ptr<watch>& w) {
        if (closed) return;
        if (!w->gone) arm(w);
        scheduleTimeout();
    }

    // Waits until c-ares's next retry or timeout is due (none once the answer is in).
    void scheduleTimeout() {
        if (closed || done) return;
        timeval tv{};
        if (!ares_timeout(channel, nullptr, &tv)) return;
        // Setting a new expiry aborts the previous wait, whose handler then returns on its error,
        // so one timer chain runs at a time. With tv_sec 1 and tv_usec 500000 it fires after 1.5
        // seconds.
        timeout.expires_after(std::chrono::seconds(tv.tv_sec) +
                              std::chrono::microseconds(tv.tv_usec));
        timeout.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed) return;
            // With no socket named, c-ares handles only the queries whose time has run out.
            ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->scheduleTimeout();
        });
    }

    // Ends the lookup: an unanswered query completes (ARES_EDESTRUCTION) and every socket is
    // closed, its watch dropped through sockState.
    void close() {
        // A null channel makes a second call harmless.
        if (!channel) return;
        ares_destroy(channel);
        channel = nullptr;
        closed = true;
        timeout.cancel();
        // Any watch still listed gives up its descriptor without closing it, since the number
        // belongs to c-ares.
        for (auto& [s, w] : watches) {
            w->gone = true;
            w->fd.cancel();
            (void)w->fd.release();
        }
        watches.clear();
    }
};

asio::awaitable<std::vector<tcp::endpoint>> lookUp(const context& ctx, std::string host,
                                                   std::string port) {
    // Runs once per process; if it fails, every later lookup returns empty.
    static const int libraryReady = ares_library_init(ARES_LIB_INIT_ALL);
    if (libraryReady != ARES_SUCCESS || ended(ctx)) co_return std::vector<tcp::endpoint>{};
    auto l = std::make_shared<aresLookup>(co_await asio::this_coro::executor);
    ares_options options{};
    options.sock_state_cb = &aresLookup::sockState;
    // A raw pointer, valid because `l` stays in this coroutine until close has destroyed the
    // channel.
    options.sock_state_cb_data = l.get();
    if (ares_init_options(&l->channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
        l->channel = nullptr;
        co_return std::vector<tcp::endpoint>{};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is a number: c-ares must not look it up as a service name.
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ares_getaddrinfo(l->channel, host.c_str(), port.c_str(), &hints, &aresLookup::onAnswer,
                     l.get());
    l->scheduleTimeout();
    // Skipped when the answer came during ares_getaddrinfo: the cancel in onAnswer would have
    // found no waiter, and a wait begun now would last until the context ends.
    if (!l->done) co_await bound(ctx, [&](auto tok) { return l->answered.async_wait(tok); });
    l->close();
    std::vector<tcp::endpoint> found;
    // Addresses that arrived as the context ended are dropped, so the caller sees an ended lookup
    // as empty.
    if (!ended(ctx)) found = std::move(l->found);
    co_return found;
}

#else

asio::awaitable<std::vector<tcp::endpoint>> lookUp(const context& ctx, std::string host,
                                                   std::string port) {
    std::vector<tcp::endpoint> found;
    if (ended(ctx)) co_return found;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The hook refers to the local resolver, so it is detached as soon as the resolve completes,
    // before either goes away.
    ctxHook stop([&] { resolver.cancel(); });
    attach(ctx, stop);
    auto [ec, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    detach(stop);
    if (ec || ended(ctx)) co_return found;
    for (const auto& entry : results)
        found.push_back(entry.endpoint());
    co_return found;
}

#endif

}  // namespace

// The port is checked before the host is looked at, so a service name such as "https" yields
// nothing even with an IP literal.
asio::awaitable<std::vector<tcp::endpoint>> resolveHost(const context& ctx, std::string host,
                                                        std::string port) {
    std::vector<tcp::endpoint> found;
    auto number = portNumber(port);
    if (!number || host.empty() || ended(ctx)) co_return found;
    boost::system::error_code notAddress;
    // The error code overload reports a plain name as an error instead of throwing; that error is
    // what sends the host to lookUp.
    auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        found.emplace_back(address, *number);
        co_return found;
    }
    found = co_await lookUp(ctx, std::move(host), std::move(port));
    co_return found;
}

// Tests the same macro that selects lookUp, so the two must change together. The views point at
// string literals and stay valid.
std::string_view resolverName() {
#ifdef CONNECTOR_CARES
    return "c-ares";
#else
    return "system";
#endif
}

}  // namespace connector

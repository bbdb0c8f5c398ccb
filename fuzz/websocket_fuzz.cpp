// The WebSocket read path as the connector runs it: a server on the loopback answers the opening
// handshake correctly, then sends the input as its byte stream and ends it. The client reads
// messages with the proxy link's size limit and answers pings until the read fails; nothing may
// crash, hang or leak.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context.hpp"
#include "proxy.hpp"
#include "url.hpp"
#include "websocket.hpp"

using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> serve(tcp::acceptor& acc, std::string stream) {
    auto [aec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    constexpr std::string_view keyField = "Sec-WebSocket-Key: ";
    size_t at = head.find(keyField);
    if (at == std::string::npos) std::abort();
    at += keyField.size();
    std::string key = head.substr(at, head.find("\r\n", at) - at);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        wsAcceptFor(key) + "\r\n\r\n" + stream;
    co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // Drain what the client sends (pongs, close frames) until it hangs up.
    char sink[4096];
    for (;;) {
        auto [e, got] =
            co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (e) break;
    }
}

asio::awaitable<void> client(context ctx, urlParts url) {
    auto link = co_await wsDial(ctx, url, "Bearer fuzz");
    if (!link) std::abort();  // the handshake answer is always right
    wsSetReadLimit(*link, maxInboundMessage);
    wsSetPingHandler(*link, [l = link.get()](std::string_view payload) {
        return wsWritePong(*l, payload, monoClock::now() + std::chrono::seconds(1));
    });
    std::string text;
    for (;;) {
        bool got = co_await wsRead(*link, text);
        if (!got) break;
        if (text.size() > maxInboundMessage) std::abort();
    }
    co_await wsClose(*link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    asio::io_context ioc;
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto url = parseUrl("ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/");
    if (!url) std::abort();
    context ctx = newContext(ioc.get_executor());
    asio::co_spawn(ioc, serve(acc, std::string(reinterpret_cast<const char*>(bytes), size)),
                   asio::detached);
    asio::co_spawn(ioc, client(ctx, *url), asio::detached);
    ioc.run();
    return 0;
}

// The link's name lookup, whichever resolver the build uses (the system's, or c-ares in the
// static build and the clang test build): IP literals without a lookup, names from the
// hosts file, refused ports and hosts, and a context that has ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/resolve.hpp"

using namespace connector;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

struct outcome {
    bool finished = false;
    std::vector<tcp::endpoint> found;
};

// Looks `host` and `port` up on a fresh loop; `endFirst` ends the context before the lookup.
outcome lookUp(const std::string& host, const std::string& port, bool endFirst = false) {
    asio::io_context io;
    context ctx = withTimeout(newContext(io.get_executor()), 10s);
    if (endFirst) cancel(ctx);
    outcome o;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            o.found = co_await resolveHost(ctx, host, port);
            o.finished = true;
            cancel(ctx);
        },
        asio::detached);
    io.run_for(15s);
    return o;
}

}  // namespace

TEST(Resolve, LiteralsNamesAndRefusals) {
    struct row {
        const char* name;
        std::string host, port;
        std::vector<std::string> want;  // "address port" of each endpoint; empty: nothing
        bool anyLoopback = false;       // instead of `want`: one or more, all loopback
    };
    const row rows[] = {
        {"IPv4 literal", "192.0.2.7", "443", {"192.0.2.7 443"}},
        {"IPv6 literal", "2001:db8::5", "8443", {"2001:db8::5 8443"}},
        {"IPv6 literal with a zone", "fe80::1%lo", "80", {"fe80::1%lo 80"}},
        {"highest port", "127.0.0.1", "65535", {"127.0.0.1 65535"}},
        {"localhost from the hosts file", "localhost", "8765", {}, true},
        {"port zero", "127.0.0.1", "0", {}},
        {"port too large", "127.0.0.1", "65536", {}},
        {"service name instead of a port", "127.0.0.1", "https", {}},
        {"port with a sign", "127.0.0.1", "+80", {}},
        {"empty port", "127.0.0.1", "", {}},
        {"empty host", "", "80", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " (" + std::string(resolverName()) + ")");
        auto o = lookUp(r.host, r.port);
        ASSERT_TRUE(o.finished);
        if (r.anyLoopback) {
            ASSERT_FALSE(o.found.empty());
            for (const auto& ep : o.found) {
                EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
                EXPECT_EQ(ep.port(), std::stoi(r.port));
            }
            continue;
        }
        std::vector<std::string> got;
        for (const auto& ep : o.found)
            got.push_back(ep.address().to_string() + " " + std::to_string(ep.port()));
        EXPECT_EQ(got, r.want);
    }
}

TEST(Resolve, AnEndedContextLooksNothingUp) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto o = lookUp(host, "80", true);
        ASSERT_TRUE(o.finished);
        EXPECT_TRUE(o.found.empty());
    }
}

// The upstream HTTP client against the fake upstream, in process: the request
// heads discovery and the relay write, header values that must never reach the
// wire, body framing and gzip, and the response-head time limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "mockllm.hpp"
#include "procfs.hpp"
#include "upstream/discovery.hpp"
#include "upstream_fixture.hpp"

using namespace connector;

using namespace std::chrono_literals;

namespace {

namespace mk = mockllm;

struct bodyOutcome {
    bool fetched = false;
    long status = 0;
    std::string body;
    std::vector<size_t> reads;  // size of every non-empty read
    bool end = false;
    bool failed = false;
    bool oneBuffer = true;  // every read landed in the reader's first 32 KiB buffer
};

// Fetches `url` and reads its body to the end or to the first failure, through
// one buffer reserved once, waiting `gap` after each read (a reader slower than
// the upstream: curl must hold what comes meanwhile).
asio::awaitable<void> fetchWhole(std::shared_ptr<httpClient> c, context ctx, std::string url,
                                 bodyOutcome& out,
                                 std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    httpRequest req;
    req.method = "GET";
    req.url = url;
    httpResponse resp;
    out.fetched = co_await fetch(*c, ctx, req, resp);
    if (!out.fetched) co_return;
    out.status = resp.status;
    std::string piece;
    piece.reserve(32768);
    const char* home = piece.data();
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (;;) {
        bodyRead rd = co_await readBody(resp, ctx, piece);
        if (piece.data() != home) out.oneBuffer = false;
        if (!piece.empty()) {
            out.reads.push_back(piece.size());
            out.body += piece;
        }
        if (rd == bodyRead::more && gap.count() > 0) {
            pace.expires_after(gap);
            co_await pace.async_wait(asio::use_awaitable);
        }
        if (rd != bodyRead::more) {
            out.end = rd == bodyRead::ended;
            out.failed = rd == bodyRead::failed;
            break;
        }
    }
    closeBody(resp);
}

asio::awaitable<void> discover(context ctx, std::shared_ptr<httpClient> c, std::string base,
                               discoveryResult& out) {
    out = co_await discoverModels(ctx, *c, base, "");
}

std::string text(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i) + " of the answer\n";
    s.resize(n);
    return s;
}

}  // namespace

// Discovery's GET, byte for byte: Host as written, the library's User-Agent,
// Authorization only with a non-empty key, Accept-Encoding, nothing else.
TEST(Http, DiscoveryRequestHeadIsExact) {
    struct row {
        const char* name;
        std::optional<std::string> key;
        const char* host;
        std::string authorization;
    };
    const row rows[] = {
        {"no key", std::nullopt, "127.0.0.1", ""},
        {"empty key", "", "127.0.0.1", ""},
        {"key", "sk-up-9", "127.0.0.1", "Authorization: Bearer sk-up-9\r\n"},
        {"host name as written", "sk-up-9", "localhost", "Authorization: Bearer sk-up-9\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto srv = mk::startServer({.onRequest = mk::openAiHandler()});
        ASSERT_TRUE(srv);
        uptest::scopedEnv key("UPSTREAM_API_KEY", r.key);
        asio::io_context io;
        auto client = newHttpClient(io.get_executor(), {.exchangeLimit = 30s});
        std::string hostPort = std::string(r.host) + ":" + std::to_string(mk::port(*srv));
        discoveryResult found;
        ASSERT_TRUE(uptest::runFor(
            io, discover(newContext(io.get_executor()), client, "http://" + hostPort, found), 10s));
        EXPECT_EQ(found.error, "");
        EXPECT_EQ(found.models, std::vector<std::string>{"mock-model"});
        auto reqs = mk::requests(*srv);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].rawHead,
                  "GET /v1/models HTTP/1.1\r\n"
                  "Host: " +
                      hostPort +
                      "\r\n"
                      "User-Agent: " +
                      uptest::libraryUserAgent() + "\r\n" + r.authorization +
                      "Accept-Encoding: gzip\r\n"
                      "\r\n");
        EXPECT_EQ(reqs[0].body, "");
    }
}

// A key holding CR or LF fails discovery before anything is sent: the fake
// sees no connection.
TEST(Http, KeyWithLineBreakFailsDiscoveryBeforeSending) {
    for (const char* bad : {"sk\r\nX-Injected: 1", "sk\nX: 1", "sk\rX", "\n"}) {
        SCOPED_TRACE(bad);
        auto srv = mk::startServer({.onRequest = mk::openAiHandler()});
        ASSERT_TRUE(srv);
        uptest::scopedEnv key("UPSTREAM_API_KEY", std::string(bad));
        asio::io_context io;
        auto client = newHttpClient(io.get_executor(), {.exchangeLimit = 30s});
        discoveryResult found;
        ASSERT_TRUE(uptest::runFor(
            io, discover(newContext(io.get_executor()), client, mk::baseUrl(*srv), found), 10s));
        EXPECT_EQ(found.error, "model discovery request failed");
        EXPECT_EQ(mk::stats(*srv).accepted, 0);
    }
}

// How a body ends and how it is encoded: gzip is decoded (reads count decoded
// bytes), a corrupt gzip stream, a body shorter than its length and a chunked
// body cut before its last chunk are failures, a body without a length ends
// normally at close; no read returns more than 32768 bytes, and every read
// lands in the reader's own 32 KiB buffer, also when the reader lags behind.
TEST(Http, BodyFramingAndEncoding) {
    struct row {
        const char* name;
        std::function<void(mk::responder&)> answer;
        std::string body;  // what the reads must return together
        bool end;          // a clean end (else a failure)
        bool prefixOnly = false;
        std::chrono::milliseconds gap{0};  // the reader's pause after each read
    };
    const std::string small = text(5000), large = text(700000);
    const std::vector<std::string> pieces = {text(100), text(40000), text(3), text(70000)};
    std::string joined;
    for (const auto& p : pieces)
        joined += p;
    const row rows[] = {
        {"content-length", [&](mk::responder& r) { mk::answer(r, 200, "text/plain", large); },
         large, true},
        {"chunked",
         [&](mk::responder& r) { mk::answer(r, 200, "text/plain", large, {}, false, true); }, large,
         true},
        {"chunked, slow reader",
         [&](mk::responder& r) { mk::answer(r, 200, "text/plain", large, {}, false, true); }, large,
         true, false, 2ms},
        {"gzip, slow reader",
         [&](mk::responder& r) { mk::answer(r, 200, "text/plain", large, {}, true); }, large, true,
         false, 2ms},
        {"empty", [&](mk::responder& r) { mk::answer(r, 200, "text/plain", ""); }, "", true},
        {"gzip", [&](mk::responder& r) { mk::answer(r, 200, "text/plain", large, {}, true); },
         large, true},
        {"gzip, chunked, flushed piece by piece",
         [&](mk::responder& r) {
             mk::sendHead(r, 200, {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}});
             for (const auto& p : mk::gzipPieces(pieces)) {
                 mk::sendChunk(r, p);
                 mk::pause(r, 5ms);
             }
             mk::endChunks(r);
         },
         joined, true},
        {"close-delimited",
         [&](mk::responder& r) {
             mk::sendHead(r, 200, {{"Connection", "close"}});
             mk::sendRaw(r, small);
             mk::pause(r, 10ms);
             mk::sendRaw(r, large);
             mk::closeGracefully(r);
         },
         small + large, true},
        {"corrupt gzip",
         [&](mk::responder& r) {
             mk::sendBody(r, 200, {{"Content-Encoding", "gzip"}}, mk::gzipCorrupt(large));
         },
         large.substr(0, large.size() / 2), false, true},
        {"shorter than its length",
         [&](mk::responder& r) { mk::sendTruncated(r, 200, {}, large, 300000); },
         large.substr(0, 300000), false},
        {"chunked, cut before the last chunk",
         [&](mk::responder& r) {
             mk::sendHead(r, 200, {{"Transfer-Encoding", "chunked"}});
             mk::sendChunk(r, small);
             mk::closeGracefully(r);
         },
         small, false},
        {"chunked, reset",
         [&](mk::responder& r) {
             mk::sendHead(r, 200, {{"Transfer-Encoding", "chunked"}});
             mk::sendChunk(r, small);
             mk::pause(r, 10ms);
             mk::closeAbruptly(r);
         },
         small, false},
    };
    auto srv = mk::startServer();
    ASSERT_TRUE(srv);
    asio::io_context io;
    auto client = newHttpClient(io.get_executor(), {.maxHostConnections = 2});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        mk::setHandler(*srv, [&r](const mk::request&, mk::responder& out) { r.answer(out); });
        bodyOutcome got;
        ASSERT_TRUE(uptest::runFor(
            io,
            fetchWhole(client, newContext(io.get_executor()), mk::baseUrl(*srv) + "/x", got, r.gap),
            10s));
        ASSERT_TRUE(got.fetched);
        EXPECT_TRUE(got.oneBuffer);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(got.failed, !r.end);
        if (r.prefixOnly) {
            EXPECT_TRUE(r.body.starts_with(got.body));
        } else {
            EXPECT_EQ(got.body.size(), r.body.size());
            EXPECT_TRUE(got.body == r.body);
        }
        for (size_t n : got.reads)
            EXPECT_LE(n, 32768u);
    }
}

// Connections the upstream closes after each answer, each answer read by a
// reader slower than the upstream (curl holds the bytes and stops watching the
// socket in between): every body arrives whole, on connections whose
// descriptor numbers come back again and again, and none is left open or
// left unwatched.
TEST(Http, ClosedConnectionsReadSlowlyLeaveNothingBehind) {
    const std::string large = text(300000);
    // The pauses make every part of an answer wait for its socket to be
    // readable: no read of curl's own finds the bytes already there.
    auto srv = mk::startServer({.onRequest = [&](const mk::request&, mk::responder& r) {
        mk::pause(r, 20ms);
        mk::sendHead(r, 200,
                     {{"Connection", "close"}, {"Content-Length", std::to_string(large.size())}});
        mk::pause(r, 20ms);
        mk::sendRaw(r, large.substr(0, 100000));
        mk::pause(r, 20ms);
        mk::sendRaw(r, large.substr(100000));
        mk::closeGracefully(r);
    }});
    ASSERT_TRUE(srv);
    asio::io_context io;
    auto client = newHttpClient(io.get_executor(), {.maxHostConnections = 2});
    const int before = procfs::openFds(getpid());
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        bodyOutcome got;
        ASSERT_TRUE(uptest::runFor(io,
                                   fetchWhole(client, newContext(io.get_executor()),
                                              mk::baseUrl(*srv) + "/x", got, i % 2 ? 1ms : 0ms),
                                   10s));
        EXPECT_TRUE(got.end);
        EXPECT_TRUE(got.body == large);
        EXPECT_TRUE(got.oneBuffer);
    }
    EXPECT_EQ(liveTransfers(*client), 0u);
    EXPECT_EQ(watchedSockets(*client), 0u);
    // The server runs in this process too, and closes its side of the last connection once it
    // has read the client's end: a moment after the client is done.
    const auto settled = std::chrono::steady_clock::now() + 2s;
    while (procfs::openFds(getpid()) != before && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(procfs::openFds(getpid()), before);
}

// The response head must arrive within the limit; the limit does not cover the
// body, however slowly it comes.
TEST(Http, ResponseHeadLimitCoversTheHeadOnly) {
    auto srv = mk::startServer();
    ASSERT_TRUE(srv);
    asio::io_context io;
    auto client = newHttpClient(io.get_executor(), {.maxHostConnections = 2, .headerLimit = 300ms});

    mk::setHandler(*srv, [](const mk::request&, mk::responder& r) { mk::stall(r); });
    bodyOutcome silent;
    ASSERT_TRUE(uptest::runFor(
        io, fetchWhole(client, newContext(io.get_executor()), mk::baseUrl(*srv) + "/x", silent),
        10s));
    EXPECT_FALSE(silent.fetched);
    EXPECT_TRUE(mk::waitUntil(
        *srv,
        [](const mk::snapshot& s) {
            return !s.connections.empty() && s.connections[0].end != mk::connEnd::open;
        },
        5000ms));

    mk::setHandler(*srv, [](const mk::request&, mk::responder& r) {
        mk::sendHead(r, 200, {{"Transfer-Encoding", "chunked"}});
        for (int i = 0; i < 3; ++i) {
            mk::pause(r, 400ms);
            mk::sendChunk(r, "piece\n");
        }
        mk::endChunks(r);
    });
    bodyOutcome slowBody;
    ASSERT_TRUE(uptest::runFor(
        io, fetchWhole(client, newContext(io.get_executor()), mk::baseUrl(*srv) + "/x", slowBody),
        10s));
    EXPECT_TRUE(slowBody.fetched);
    EXPECT_TRUE(slowBody.end);
    EXPECT_EQ(slowBody.body, "piece\npiece\npiece\n");
}

// The relay's client with its real 30 s head limit: an upstream that reads the
// request and never answers fails the request with one error after 30 s.
TEST(Http, SilentUpstreamFailsRelayAfterThirtySeconds) {
    auto srv =
        mk::startServer({.onRequest = [](const mk::request&, mk::responder& r) { mk::stall(r); }});
    ASSERT_TRUE(srv);
    asio::io_context io;
    auto client = newHttpClient(io.get_executor(), {.maxHostConnections = 1, .headerLimit = 30s});
    uptest::recorder rec;
    auto request = uptest::chatRequest();
    auto start = monoClock::now();
    ASSERT_TRUE(uptest::relayOnce(io, client, mk::baseUrl(*srv), rec, request,
                                  newContext(io.get_executor()), 45s));
    // Timers never fire early: the error cannot come before the limit.
    EXPECT_GE(monoClock::now() - start, 30s);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].type, "error");
    EXPECT_EQ(rec.sent[0].status, 0);
    EXPECT_EQ(mk::requests(*srv).size(), 1u);
    EXPECT_TRUE(mk::waitUntil(
        *srv,
        [](const mk::snapshot& s) {
            return !s.connections.empty() && s.connections[0].end != mk::connEnd::open;
        },
        5000ms));
}

namespace {

struct plannedRequest {
    const char* method;
    const char* target;
    std::vector<httpHeader> headers;
    std::string body;
    bool cut = false;  // the context ends after the first piece of the body
};

// Sends `plan` in order through `client`, or each through a client of its own
// when `client` is null.
asio::awaitable<void> sendPlan(std::shared_ptr<httpClient> client, std::string base,
                               const std::vector<plannedRequest>& plan) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& p : plan) {
        auto c = client ? client : newHttpClient(ex, {.maxHostConnections = 2});
        httpRequest req{p.method, base + p.target, p.headers, p.body};
        context ctx = withCancel(newContext(ex));
        httpResponse resp;
        EXPECT_TRUE(co_await fetch(*c, ctx, req, resp)) << p.target;
        std::string piece;
        for (;;) {
            bodyRead rd = co_await readBody(resp, ctx, piece);
            if (p.cut) cancel(ctx);
            if (rd != bodyRead::more) break;
        }
        closeBody(resp);
    }
}

}  // namespace

// The easy handle of a finished request serves the next one as a new handle
// would: the same request heads as from clients of their own, whatever the
// request before it set (a body, a method of its own, a header), and a request
// cut short, whose connection is closed, leaves the next ones free to share a
// connection again.
TEST(Http, ReusedHandlesCarryNothingOver) {
    auto srv = mk::startServer({.onRequest = [](const mk::request& rq, mk::responder& r) {
        if (rq.target == "/cut") {
            mk::sendHead(r, 200, {{"Content-Length", "100000"}});
            mk::sendRaw(r, std::string(1000, 'x'));
            mk::stall(r);
            return;
        }
        mk::sendBody(r, 200, {}, "ok");
    }});
    ASSERT_TRUE(srv);
    const std::vector<plannedRequest> plan = {
        {"POST", "/a", {{"Content-Type", "application/json"}, {"X-One", "1"}}, "{\"a\":1}"},
        {"DELETE", "/b", {}, ""},
        {"GET", "/c", {}, ""},
        {"GET", "/cut", {}, "", true},
        {"GET", "/d", {}, ""},
        {"POST", "/e", {}, "{}"},
        {"GET", "/f", {}, ""},
    };
    asio::io_context io;
    ASSERT_TRUE(uptest::runFor(io, sendPlan(nullptr, mk::baseUrl(*srv), plan), 20s));
    auto shared = newHttpClient(io.get_executor(), {.maxHostConnections = 2});
    ASSERT_TRUE(uptest::runFor(io, sendPlan(shared, mk::baseUrl(*srv), plan), 20s));
    ASSERT_TRUE(uptest::settle(io, *shared, 5s));

    auto reqs = mk::requests(*srv);
    ASSERT_EQ(reqs.size(), 2 * plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(plan[i].target);
        EXPECT_EQ(reqs[plan.size() + i].rawHead, reqs[i].rawHead);
        EXPECT_EQ(reqs[plan.size() + i].body, reqs[i].body);
    }
    // One connection up to the cut request, closed with it; one after it.
    const mk::request* shared0 = &reqs[plan.size()];
    for (size_t i = 1; i < plan.size(); ++i) {
        SCOPED_TRACE(plan[i].target);
        const int expected = shared0->connection + (i > 3 ? 1 : 0);
        EXPECT_EQ(reqs[plan.size() + i].connection, expected);
    }
}

namespace {

// Reads one answer to the end, then counts itself out; the last one wakes `allDone`.
asio::awaitable<void> fetchCounted(std::shared_ptr<httpClient> c, std::string url, bodyOutcome& out,
                                   size_t& left, asio::steady_timer& allDone) {
    co_await fetchWhole(c, newContext(co_await asio::this_coro::executor), url, out);
    if (--left == 0) allDone.cancel();
}

// Starts `n` requests at once and waits until every answer has been read.
asio::awaitable<void> fetchAtOnce(std::shared_ptr<httpClient> c, std::string url,
                                  std::vector<bodyOutcome>& outs) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer allDone(ex, monoClock::time_point::max());
    size_t left = outs.size();
    for (auto& out : outs)
        asio::co_spawn(ex, fetchCounted(c, url, out, left, allDone), asio::detached);
    co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Once a burst of requests has ended, the client keeps an easy handle for each
// request it may run at once (a new one costs a resolver channel, which reads
// the resolver's files), and never fewer than a few, nor more than its host
// limit when more requests than that were waiting.
TEST(Http, HandlesKeptForTheNextBurstFollowTheHostLimit) {
    auto srv = mk::startServer({.onRequest = [](const mk::request&, mk::responder& r) {
        // Long enough for every request of a burst to be under way at once.
        mk::pause(r, 100ms);
        mk::sendBody(r, 200, {}, "ok");
    }});
    ASSERT_TRUE(srv);
    struct burst {
        long hostLimit;
        size_t requests;
        size_t kept;
    };
    for (const burst& b : {burst{0, 10, 4}, burst{2, 10, 4}, burst{12, 12, 12}, burst{6, 14, 6}}) {
        SCOPED_TRACE(testing::Message()
                     << "host limit " << b.hostLimit << ", " << b.requests << " requests");
        asio::io_context io;
        auto c = newHttpClient(io.get_executor(), {.maxHostConnections = b.hostLimit});
        for (int round = 0; round < 2; ++round) {
            std::vector<bodyOutcome> outs(b.requests);
            ASSERT_TRUE(uptest::runFor(io, fetchAtOnce(c, mk::baseUrl(*srv) + "/x", outs), 20s));
            for (const auto& o : outs) {
                EXPECT_EQ(o.status, 200);
                EXPECT_EQ(o.body, "ok");
            }
            ASSERT_TRUE(uptest::settle(io, *c, 5s));
            EXPECT_EQ(spareHandles(*c), b.kept) << "round " << round;
        }
    }
}

// Model discovery against the fake upstream: in process, every failure text
// and the cleaning rules on real answers; and through the real executable, the
// failure logged as one fatal line with exit status 1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "child.hpp"
#include "codecs/options.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "upstream/discovery.hpp"
#include "upstream_fixture.hpp"

using namespace connector;

using namespace std::chrono_literals;

namespace {

namespace mk = mockllm;
using strings = std::vector<std::string>;

// The expected texts are compared in full. What separates the first and third is how far the
// exchange got: `failed` means no response head arrived (refused, stalled, bad key), while
// `unreadable` means a 200 head came but its body was too large, cut short, corrupt or stalled.
const std::string failed = "model discovery request failed";
const std::string non200 = "model discovery returned non-200 status";
const std::string unreadable = "model discovery response exceeds limit or could not be read";
const std::string invalid = "invalid model discovery response";
// Covers both ends of the range: 1025 models end in this text, and so do an empty list, missing or
// null data, and an allow-list that matches nothing.
const std::string tooMany =
    "advertise 1\u20131024 models; use LIMIT_MODELS_TO to restrict discovery";

// The context, client and strings are taken by value, so they live in the coroutine frame across
// suspensions. `out` is a reference, so the caller must keep it alive until the coroutine can no
// longer run.
asio::awaitable<void> discover(context ctx, std::shared_ptr<httpClient> c, std::string base,
                               std::string allow, discoveryResult& out) {
    out = co_await discoverModels(ctx, *c, base, allow);
}

// Runs discovery with its own client (the whole exchange limited to `limit`).
discoveryResult discoverFrom(const std::string& base, const std::string& allow = "",
                             std::chrono::milliseconds limit = 30s) {
    asio::io_context io;
    auto client = newHttpClient(io.get_executor(), {.exchangeLimit = limit});
    discoveryResult out;
    // A marker no row expects: if the coroutine never assigns its result, the error comparison
    // fails too, instead of an empty error passing for success.
    out.error = "did not finish";
    // The 15 s on top let the client's own limit fire first. With a limit of 500 ms the loop gets
    // 15.5 s, so a timeout shows up as discovery's error text and not as a loop that ran out of
    // time.
    EXPECT_TRUE(uptest::runFor(
        io, discover(newContext(io.get_executor()), client, base, allow, out), limit + 15s));
    // The client is released while the loop it was built on still exists, so whatever its teardown
    // posts can still run below.
    client.reset();
    // An io_context that has stopped or run out of work returns from run_for at once until it is
    // restarted; without this the 50 ms of cleanup would not happen.
    io.restart();
    io.run_for(50ms);
    return out;
}

// A model list of exactly `size` bytes: {"object":"list","data":[{"id":"a",...}],"pad":"xxx"}.
std::string listOfSize(size_t size) {
    // With an empty pad, the bare list measures everything but the padding, so the pad needs size
    // - bare.size() characters. `size` must not be below the bare size, since the unsigned
    // subtraction would wrap.
    const std::string bare = mk::modelListJson({"a"}, {.extraListMembers = "\"pad\":\"\""});
    return mk::modelListJson(
        {"a"}, {.extraListMembers = "\"pad\":\"" + std::string(size - bare.size(), 'x') + "\""});
}

// `data` is pasted in as raw JSON, unquoted, so rows can pass null, an object, or an array with
// elements of the wrong type.
std::string rawList(const std::string& data) {
    return R"({"object":"list","data":)" + data + "}";
}

}  // namespace

// Every answer discovery can get, with the list or the error text it ends in.
TEST(Discovery, AnswersAndTheirOutcome) {
    // One scripted answer and its outcome. An empty `error` means success, and rows that expect an
    // error expect no models with it.
    struct row {
        const char* name;
        std::function<void(mk::responder&)> answer;
        std::string allow;
        strings models;
        std::string error;
    };
    // The ids and options are captured by copy because the returned function runs later, when this
    // helper's arguments are gone.
    auto list = [](strings ids, mk::modelListOptions o = {}) {
        return [ids, o](mk::responder& r) { mk::answerModelList(r, ids, o); };
    };
    auto json = [](std::string body) {
        return [body](mk::responder& r) { mk::answer(r, 200, "application/json", body); };
    };
    // The limit is 4 * 1024 * 1024 = 4194304 bytes, and it is inclusive: `exact` is accepted, and
    // `over`, with one more pad character, is refused.
    const std::string exact = listOfSize(4194304), over = listOfSize(4194305);
    strings many;
    std::string allow1024;
    // Builds m0 to m1024, which is 1025 ids, while the allow-list starts at m1 and so names 1024.
    // The comma is put before each name from m2 on, because a trailing comma would make the list
    // invalid.
    for (int i = 0; i < 1025; ++i) {
        many.push_back("m" + std::to_string(i));
        if (i > 0) allow1024 += (i > 1 ? "," : "") + many.back();
    }
    // The rows also pin the order of the steps. Ids are checked before filtering (an empty id
    // fails even when only "a" is allowed), and models are counted after it (1025 listed, 1024
    // allowed, passes). The result keeps the upstream's order: allowing " c ,a" yields a, c. For
    // gzip the limit applies to decoded bytes.
    const row rows[] = {
        {"plain list", list({"b", "a"}), "", {"b", "a"}, ""},
        {"other members ignored",
         list({"a"}, {.extraModelMembers = R"("owned_by":"me","n":[1,{}])",
                      .extraListMembers = R"("more":null)"}),
         "",
         {"a"},
         ""},
        {"chunked", list({"a", "b"}, {.chunked = true}), "", {"a", "b"}, ""},
        {"gzip", list({"a", "b"}, {.gzip = true}), "", {"a", "b"}, ""},
        {"any content type",
         [](mk::responder& r) { mk::answer(r, 200, "text/plain", rawList(R"([{"id":"a"}])")); },
         "",
         {"a"},
         ""},
        {"duplicates once, at the first place",
         list({"x", "y", "x", "z", "y"}),
         "",
         {"x", "y", "z"},
         ""},
        {"trimmed forms are one model", list({" a", "a ", "\ta\u00a0", "b"}), "", {"a", "b"}, ""},
        {"allow-list filters", list({"a", "b", "c"}), " c ,a", {"a", "c"}, ""},
        {"allow-list matches nothing", list({"a", "b"}), "z", {}, tooMany},
        {"allow-list trailing comma", list({"a"}), "a,", {}, "invalid LIMIT_MODELS_TO"},
        {"allow-list double comma", list({"a"}), "a,,b", {}, "invalid LIMIT_MODELS_TO"},
        {"empty id even with an allow-list", list({"a", ""}), "a", {}, "invalid model ID"},
        {"blank id", list({"a", " \t "}), "", {}, "invalid model ID"},
        {"id over 200 bytes", list({std::string(201, 'i')}), "", {}, "invalid model ID"},
        {"1025 models", list(many), "", {}, tooMany},
        {"1025 models, 1024 allowed", list(many), allow1024, strings(many.begin() + 1, many.end()),
         ""},
        {"empty list", list({}), "", {}, tooMany},
        {"data missing", json(R"({"object":"list"})"), "", {}, tooMany},
        {"data null", json(rawList("null")), "", {}, tooMany},
        {"exactly 4194304 bytes", json(exact), "", {"a"}, ""},
        {"4194305 bytes", json(over), "", {}, unreadable},
        {"exactly 4194304 bytes, gzip",
         [&](mk::responder& r) { mk::answer(r, 200, "application/json", exact, {}, true); },
         "",
         {"a"},
         ""},
        {"4194305 decoded bytes, gzip",
         [&](mk::responder& r) { mk::answer(r, 200, "application/json", over, {}, true); },
         "",
         {},
         unreadable},
        {"4194305 bytes, chunked",
         [&](mk::responder& r) { mk::answer(r, 200, "application/json", over, {}, false, true); },
         "",
         {},
         unreadable},
        {"body shorter than its length",
         [](mk::responder& r) {
             // The 200 head does arrive here, so the broken body counts as unreadable and not as a
             // failed request.
             mk::sendTruncated(r, 200, {{"Content-Type", "application/json"}},
                               mk::modelListJson({"a", "b"}), 10);
         },
         "",
         {},
         unreadable},
        {"corrupt gzip",
         [](mk::responder& r) {
             // Decoding fails before there is any JSON to judge, hence `unreadable` and not
             // `invalid`.
             mk::sendBody(r, 200, {{"Content-Encoding", "gzip"}},
                          mk::gzipCorrupt(mk::modelListJson({"a", "b", "c", "d"})));
         },
         "",
         {},
         unreadable},
        {"500",
         [](mk::responder& r) { mk::answer(r, 500, "application/json", "{}"); },
         "",
         {},
         non200},
        {"404 with a valid list",
         [](mk::responder& r) { mk::answer(r, 404, "application/json", mk::modelListJson({"a"})); },
         "",
         {},
         non200},
        {"redirect to another path",
         [](mk::responder& r) { mk::answerRedirect(r, 302, "/v2/models"); },
         "",
         {},
         non200},
        {"permanent redirect",
         [](mk::responder& r) { mk::answerRedirect(r, 308, "/v1/models/"); },
         "",
         {},
         non200},
        {"not JSON", json("<html>"), "", {}, invalid},
        {"unfinished JSON", json(R"({"data":[{"id":"a"})"), "", {}, invalid},
        {"text after the value", json(rawList(R"([{"id":"a"}])") + " x"), "", {}, invalid},
        {"data not an array", json(rawList(R"({"id":"a"})")), "", {}, invalid},
        {"element not an object", json(rawList(R"(["a"])")), "", {}, invalid},
        {"id not a string", json(rawList(R"([{"id":7}])")), "", {}, invalid},
        {"top-level array", json(R"([{"id":"a"}])"), "", {}, invalid},
    };
    auto srv = mk::startServer();
    ASSERT_TRUE(srv);
    // Keeps a key from the developer's own environment out of the requests, where it could change
    // an outcome.
    uptest::scopedEnv key("UPSTREAM_API_KEY", std::nullopt);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One server serves all rows, so its records are emptied first; otherwise the count of one
        // request below would include earlier rows.
        mk::clearRecords(*srv);
        mk::setHandler(*srv, [&r](const mk::request&, mk::responder& out) { r.answer(out); });
        auto got = discoverFrom(mk::baseUrl(*srv), r.allow);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(got.models, r.models);
        // One request, never followed anywhere.
        auto reqs = mk::requests(*srv);
        // An assertion, because reqs[0] is read next. A second request would mean a retry or a
        // followed redirect, such as the 302 to /v2/models.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/v1/models");
    }
}

TEST(Discovery, RefusedConnectionFails) {
    const uint16_t port = linkrig::freePort();
    // Port 0 is taken as no port found, and the test stops rather than dial it.
    ASSERT_NE(port, 0);
    auto got = discoverFrom("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(got.error, failed);
    EXPECT_TRUE(got.models.empty());
}

// The exchange limit covers the head and the body alike (a short limit here;
// the executable's own 30 s is shown below).
TEST(Discovery, ExchangeLimitCoversHeadAndBody) {
    struct row {
        const char* name;
        std::function<void(mk::responder&)> answer;
        std::string error;
    };
    // Both rows run into the same limit; only the arrival of the head decides which text results.
    const row rows[] = {
        {"no head", [](mk::responder& r) { mk::stall(r); }, failed},
        {"body stalls",
         [](mk::responder& r) {
             mk::sendHead(r, 200,
                          {{"Content-Type", "application/json"}, {"Content-Length", "100"}});
             // These are 9 of the 100 bytes announced, so the client goes on waiting for the other
             // 91 until the limit ends the exchange.
             mk::sendRaw(r, R"({"data":[)");
             mk::stall(r);
         },
         unreadable},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh server for each row makes connections[0] below this row's connection.
        auto srv = mk::startServer(
            {.onRequest = [&r](const mk::request&, mk::responder& out) { r.answer(out); }});
        ASSERT_TRUE(srv);
        auto got = discoverFrom(mk::baseUrl(*srv), "", 500ms);
        EXPECT_EQ(got.error, r.error);
        // The server notices the close a little after the client has gone, so this waits for it
        // instead of looking once.
        EXPECT_TRUE(mk::waitUntil(
            *srv,
            [](const mk::snapshot& s) {
                return !s.connections.empty() && s.connections[0].end != mk::connEnd::open;
            },
            5000ms));
    }
}

namespace {

using linkrig::isLogLine;

// What a finished run left behind. An empty `status` compares unequal to 1, so a run without an
// exit status fails the tests' check.
struct exeRun {
    std::optional<int> status;
    std::vector<std::string> lines;
    std::string out;
};

exeRun runExecutable(const std::string& upstream, std::vector<std::string> env,
                     std::chrono::milliseconds limit = 20s) {
    // Nothing has to listen at this address, since a failed discovery ends the program before it
    // dials. The ws scheme is what produces the warning line the tests expect first.
    env.push_back("PROXY_URL=ws://127.0.0.1:9/supply");
    env.push_back("SUPPLIER_KEY=sk-test");
    env.push_back("UPSTREAM_URL=" + upstream);
    childProcess c = spawnConnector({}, env);
    auto st = waitExit(c, limit);
    // The output is copied out before the child is reaped, so the result does not depend on `c`.
    exeRun r{st, stderrLines(c), c.out};
    reap(c);
    return r;
}

}  // namespace

// The executable logs a failed discovery as one fatal line (after the warning
// about the unencrypted proxy URL) and exits with status 1, before dialing.
TEST(Discovery, ExecutableLogsOneFatalLineAndExitsOne) {
    struct row {
        const char* name;
        std::function<void(mk::responder&)> answer;  // empty: nothing listens
        std::vector<std::string> env;
        std::string error;
    };
    // In the row whose key has a line break the upstream would give a good list; the expected
    // `failed` shows the request is given up before it is sent.
    const row rows[] = {
        {"refused", {}, {}, failed},
        {"500", [](mk::responder& r) { mk::answer(r, 500, "text/plain", "boom"); }, {}, non200},
        {"redirect",
         [](mk::responder& r) { mk::answerRedirect(r, 301, "/v1/models/"); },
         {},
         non200},
        {"invalid JSON",
         [](mk::responder& r) { mk::answer(r, 200, "application/json", "{"); },
         {},
         invalid},
        {"over 4 MiB",
         [](mk::responder& r) { mk::answer(r, 200, "application/json", listOfSize(4194305)); },
         {},
         unreadable},
        {"allow-list matches nothing",
         [](mk::responder& r) { mk::answerModelList(r, {"a"}); },
         {"LIMIT_MODELS_TO=b"},
         tooMany},
        {"bad allow-list",
         [](mk::responder& r) { mk::answerModelList(r, {"a"}); },
         {"LIMIT_MODELS_TO=a,"},
         "invalid LIMIT_MODELS_TO"},
        {"empty id",
         [](mk::responder& r) {
             mk::answerModelList(r, {"a", ""});
         },
         {},
         "invalid model ID"},
        {"key with a line break",
         [](mk::responder& r) { mk::answerModelList(r, {"a"}); },
         {"UPSTREAM_API_KEY=sk\nX: 1"},
         failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The server starts even for the row without an answer, because its address is needed; its
        // empty handler would throw if called.
        auto srv = mk::startServer(
            {.onRequest = [&r](const mk::request&, mk::responder& out) { r.answer(out); }});
        ASSERT_TRUE(srv);
        std::string base = mk::baseUrl(*srv);
        // Stopped only after its URL was read, which leaves an address that refuses connections.
        if (!r.answer) mk::stop(*srv);
        auto run = runExecutable(base, r.env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Exactly the warning and the fatal line. It is an assertion because both are indexed
        // below.
        ASSERT_EQ(run.lines.size(), 2u);
        EXPECT_TRUE(
            isLogLine(run.lines[0], "WARNING: ws is unencrypted; use only for local development"))
            << run.lines[0];
        EXPECT_TRUE(isLogLine(run.lines[1], r.error)) << run.lines[1];
        // Nothing reaches the fake when nothing listens or the key is refused.
        EXPECT_EQ(mk::requests(*srv).size(), r.answer && r.error != failed ? 1u : 0u);
    }
}

// The executable's own discovery limit: an upstream that takes the request and
// never answers ends the program after 30 s.
TEST(Discovery, ExecutableGivesUpOnSilentUpstreamAfterThirtySeconds) {
    auto srv =
        mk::startServer({.onRequest = [](const mk::request&, mk::responder& r) { mk::stall(r); }});
    ASSERT_TRUE(srv);
    // Taken before the program starts, so start-up time only adds to the measured span and the
    // lower bound of 30 s still holds.
    auto start = monoClock::now();
    // The default wait of 20 s would end before the program's own 30 s limit, so this run gets 45
    // s.
    auto run = runExecutable(mk::baseUrl(*srv), {}, 45s);
    EXPECT_GE(monoClock::now() - start, 30s);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_TRUE(isLogLine(run.lines[1], failed)) << run.lines[1];
    EXPECT_EQ(mk::requests(*srv).size(), 1u);
}

// The monitoring parts that need no process: the registry and its text
// exposition, request outcomes, the hooks on and off, listen addresses, the
// endpoint's answers, the systemd settings and status line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/metrics.hpp"
#include "codecs/settings.hpp"
#include "operator/exposition.hpp"
#include "operator/metrics_endpoint.hpp"
#include "operator/notify.hpp"

using namespace connector;

using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    for (auto& l : lines(text))
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(Metrics, ExpositionFamiliesHaveHelpAndTypeBeforeTheirSamples) {
    metricsRegistry r;
    r.version = "1.2.3";
    seriesFor(r, "m-a").requests[size_t(requestOutcome::done)] = 3;
    seriesFor(r, "").requests[size_t(requestOutcome::refused)] = 2;
    std::string text;
    writeExposition(r, processStats{}, text);
    ASSERT_TRUE(text.ends_with("\n"));

    std::map<std::string, std::string> typeOf;
    std::set<std::string> helped;
    for (auto& l : lines(text)) {
        ASSERT_FALSE(l.empty());
        if (l.starts_with("# HELP ")) {
            std::string name = l.substr(7, l.find(' ', 7) - 7);
            EXPECT_TRUE(helped.insert(name).second) << "second HELP for " << name;
            EXPECT_GT(l.size(), 8 + name.size()) << "empty help: " << l;
            continue;
        }
        if (l.starts_with("# TYPE ")) {
            std::string rest = l.substr(7);
            std::string name = rest.substr(0, rest.find(' '));
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << l;
            EXPECT_TRUE(typeOf.emplace(name, rest.substr(name.size() + 1)).second) << l;
            continue;
        }
        ASSERT_NE(l[0], '#') << l;
        std::string name = l.substr(0, l.find_first_of("{ "));
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (!typeOf.count(family) && family.ends_with(suffix))
                family = family.substr(0, family.size() - std::string(suffix).size());
        ASSERT_TRUE(typeOf.count(family)) << "sample without TYPE: " << l;
        if (typeOf[family] == "counter") {
            EXPECT_TRUE(name.ends_with("_total")) << l;
        }
        EXPECT_TRUE(name.starts_with("connector_") || name.starts_with("process_")) << l;
    }
    for (const char* name :
         {"connector_build_info", "connector_link_up", "connector_dials_total",
          "connector_link_ends_total", "connector_capacity", "connector_requests_running",
          "connector_requests_total", "connector_prompt_tokens_total",
          "connector_completion_tokens_total", "connector_relayed_bytes_total",
          "connector_first_chunk_seconds", "connector_request_duration_seconds",
          "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
          "process_start_time_seconds"})
        EXPECT_TRUE(typeOf.count(name)) << name;
    EXPECT_EQ(typeOf["connector_first_chunk_seconds"], "histogram");
    EXPECT_EQ(typeOf["connector_requests_total"], "counter");
    EXPECT_EQ(typeOf["connector_link_up"], "gauge");
    EXPECT_TRUE(hasLine(text, "connector_build_info{version=\"1.2.3\"} 1"));
    EXPECT_TRUE(hasLine(text, "connector_requests_total{model=\"m-a\",outcome=\"done\"} 3"));
    EXPECT_TRUE(hasLine(text, "connector_requests_total{model=\"\",outcome=\"refused\"} 2"));
    // The empty model only ever refuses and has no token series.
    EXPECT_FALSE(hasLine(text, "connector_requests_total{model=\"\",outcome=\"done\"} 0"));
    EXPECT_FALSE(hasLine(text, "connector_prompt_tokens_total{model=\"\"} 0"));
    for (auto reason : linkEndLabels)
        EXPECT_TRUE(
            hasLine(text, "connector_link_ends_total{reason=\"" + std::string(reason) + "\"} 0"));
}

// The build info carries the linkage and library versions after the version, in order, each
// value escaped like any other label value.
TEST(Metrics, BuildInfoCarriesTheLibraryVersions) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> labels;
        std::string line;
    };
    const row rows[] = {
        {"none", {}, "connector_build_info{version=\"1.2.3\"} 1"},
        {"static",
         {{"linkage", "static"}, {"openssl", "3.0.19"}, {"curl", "7.88.1"}, {"cares", "1.18.1"}},
         "connector_build_info{version=\"1.2.3\",linkage=\"static\",openssl=\"3.0.19\","
         "curl=\"7.88.1\",cares=\"1.18.1\"} 1"},
        {"hostile values",
         {{"zlib", "1.2\"} 7\n"}, {"curl", "a\\b"}},
         "connector_build_info{version=\"1.2.3\",zlib=\"1.2\\\"} 7\\n\",curl=\"a\\\\b\"} 1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        metricsRegistry reg;
        reg.version = "1.2.3";
        reg.buildLabels = r.labels;
        std::string text;
        writeExposition(reg, processStats{}, text);
        EXPECT_TRUE(hasLine(text, r.line)) << text;
        size_t samples = 0;
        for (auto& l : lines(text))
            if (l.starts_with("connector_build_info")) ++samples;
        EXPECT_EQ(samples, 1u) << text;
    }
}

TEST(Metrics, LabelValuesAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"q\"uote", "q\\\"uote"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"tab\tand ünïcode", "tab\tand ünïcode"},
    };
    for (auto& [in, want] : cases) {
        std::string out;
        appendLabelValue(out, in);
        EXPECT_EQ(out, want) << in;
        metricsRegistry r;
        seriesFor(r, in).promptTokens = 7;
        std::string text;
        writeExposition(r, processStats{}, text);
        EXPECT_TRUE(hasLine(text, "connector_prompt_tokens_total{model=\"" + want + "\"} 7"))
            << text;
    }
}

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
    metricsRegistry r;
    for (double v : {0.003, 0.005, 0.2, 7.0, 1000.0})
        observe(r.firstChunk, v);
    std::string text;
    writeExposition(r, processStats{}, text);
    const std::vector<std::pair<std::string, int>> want = {{"0.005", 2}, {"0.01", 2}, {"0.1", 2},
                                                           {"0.25", 3},  {"5", 3},    {"10", 4},
                                                           {"60", 4},    {"+Inf", 5}};
    for (auto& [le, n] : want)
        EXPECT_TRUE(hasLine(
            text, "connector_first_chunk_seconds_bucket{le=\"" + le + "\"} " + std::to_string(n)))
            << le << "\n"
            << text;
    EXPECT_TRUE(hasLine(text, "connector_first_chunk_seconds_count 5"));
    EXPECT_TRUE(hasLine(text, "connector_first_chunk_seconds_sum 1007.208"));
    EXPECT_TRUE(hasLine(text, "connector_request_duration_seconds_count 0"));
}

TEST(Metrics, ProcessFiguresAreReadAndWritten) {
    processStats p = readProcessStats();
    EXPECT_GT(p.residentBytes, 0);
    EXPECT_GT(p.openFds, 2);
    EXPECT_GE(p.maxFds, p.openFds);
    const double now = double(std::time(nullptr));
    EXPECT_GT(p.startTime, now - 24 * 3600);
    EXPECT_LE(p.startTime, now + 1);
    metricsRegistry r;
    std::string text;
    writeExposition(r, processStats{.cpuSeconds = 1.5, .residentBytes = 4096, .openFds = 9}, text);
    EXPECT_TRUE(hasLine(text, "process_cpu_seconds_total 1.5"));
    EXPECT_TRUE(hasLine(text, "process_resident_memory_bytes 4096"));
    EXPECT_TRUE(hasLine(text, "process_open_fds 9"));
}

TEST(Metrics, OnlyARequestWithoutAnAnswerCountsAsCancelledByTheHub) {
    using o = requestOutcome;
    const std::vector<std::tuple<o, bool, o>> cases = {
        {o::done, false, o::done},
        {o::done, true, o::done},  // cancelled too late to matter
        {o::upstreamError, false, o::upstreamError},
        {o::upstreamError, true, o::upstreamError},
        {o::failed, false, o::failed},
        {o::failed, true, o::cancelled},
    };
    for (auto [relayed, hub, want] : cases)
        EXPECT_EQ(withHubCancel(relayed, hub), want)
            << outcomeLabels[ordinal(relayed)] << " " << hub;
}

TEST(Metrics, HooksDoNothingWhileOffAndCountWhileOn) {
    meterDial(nullptr);
    meterRefused(nullptr, "m-a");
    requestMeter off = meterAdmitted(nullptr, "m-a");
    EXPECT_EQ(off.series, nullptr);
    relayMeter offRelay = meterRelayStart(nullptr);
    EXPECT_EQ(offRelay.registry, nullptr);
    meterChunk(offRelay, 100);
    meterFinished(off, requestOutcome::done, usage{1, 2});

    metricsRegistry r;
    int changes = 0;
    r.onLinkChange = [&] { ++changes; };
    meterDial(&r);
    EXPECT_EQ(r.state, linkState::connecting);
    meterLinkUp(&r, {"m-a", "m-b"}, 4);
    EXPECT_EQ(r.state, linkState::serving);
    EXPECT_EQ(r.capacity, 4);
    EXPECT_EQ(r.models.size(), 2u);  // both series exist before any request

    meterRefused(&r, "");
    meterRefused(&r, "m-b");
    requestMeter a = meterAdmitted(&r, "m-a");
    requestMeter b = meterAdmitted(&r, "m-a");
    EXPECT_EQ(r.running, 2);
    relayMeter ra = meterRelayStart(&r);
    meterChunk(ra, 100);
    meterChunk(ra, 50);
    meterFinished(a, requestOutcome::done, usage{11, 8});
    meterFinished(b, requestOutcome::cancelled, std::nullopt);
    EXPECT_EQ(r.running, 0);
    EXPECT_EQ(r.relayedBytes, 150u);
    EXPECT_EQ(r.firstChunk.count, 1u);
    EXPECT_EQ(r.duration.count, 2u);
    const modelSeries& ma = r.models.at("m-a");
    EXPECT_EQ(ma.requests[size_t(requestOutcome::done)], 1u);
    EXPECT_EQ(ma.requests[size_t(requestOutcome::cancelled)], 1u);
    EXPECT_EQ(ma.promptTokens, 11u);
    EXPECT_EQ(ma.completionTokens, 8u);
    EXPECT_EQ(r.models.at("m-b").requests[size_t(requestOutcome::refused)], 1u);
    EXPECT_EQ(r.models.at("").requests[size_t(requestOutcome::refused)], 1u);

    meterLinkEnd(&r, linkEnd::disconnected, monoClock::now() + 3s);
    EXPECT_EQ(r.state, linkState::waiting);
    EXPECT_EQ(r.linkEnds[2], 1u);
    EXPECT_EQ(r.dials, 1u);
    EXPECT_EQ(changes, 3);

    // A later hello with another list adds its series and retires those of
    // models it no longer names; the refusals of unknown models stay, and so
    // do the status line's totals.
    const servedTotals before = totals(r);
    meterLinkUp(&r, {"m-b", "m-c"}, 2);
    EXPECT_EQ(r.models.size(), 3u);
    EXPECT_FALSE(r.models.count("m-a"));
    EXPECT_EQ(r.models.at("m-b").requests[size_t(requestOutcome::refused)], 1u);
    EXPECT_EQ(r.models.at("").requests[size_t(requestOutcome::refused)], 1u);
    EXPECT_EQ(totals(r).done, before.done);
    EXPECT_EQ(totals(r).tokens, before.tokens);
    EXPECT_EQ(before.done, 1u);
    EXPECT_EQ(before.tokens, 19u);

    // A series whose request still runs stays until a hello after it ends.
    requestMeter c = meterAdmitted(&r, "m-c");
    meterLinkUp(&r, {"m-d"}, 2);
    EXPECT_TRUE(r.models.count("m-c"));
    EXPECT_FALSE(r.models.count("m-b"));
    meterFinished(c, requestOutcome::done, usage{1, 1});
    meterLinkUp(&r, {"m-d"}, 2);
    EXPECT_FALSE(r.models.count("m-c"));
    EXPECT_EQ(totals(r).done, 2u);
    EXPECT_EQ(totals(r).tokens, 21u);
}

// Forty reloads, each naming one new model: the exposition names only what
// the last hello advertised (and the refusals of unknown models).
TEST(Metrics, RetiredModelsLeaveTheExposition) {
    metricsRegistry r;
    meterRefused(&r, "");
    for (int i = 0; i <= 40; ++i) {
        std::vector<std::string> list = {"stay", "m" + std::to_string(i)};
        meterLinkUp(&r, list, 1);
        meterFinished(meterAdmitted(&r, list[1]), requestOutcome::done, usage{2, 3});
    }
    std::string text;
    writeExposition(r, processStats{}, text);
    std::set<std::string> models;
    for (auto& l : lines(text)) {
        size_t at = l.find("{model=\"");
        if (at == std::string::npos) continue;
        at += 8;
        models.insert(l.substr(at, l.find('"', at) - at));
    }
    EXPECT_EQ(models, (std::set<std::string>{"", "stay", "m40"}));
    EXPECT_EQ(totals(r).done, 41u);
    EXPECT_EQ(totals(r).tokens, 41u * 5);
}

// Readiness and the two link gauges in every state: a draining link is up
// but not ready, and a stop is never ready again.
TEST(Metrics, ReadinessAndLinkGaugesTellTheState) {
    struct row {
        const char* name;
        linkState state;
        std::optional<drainCause> drain;  // a drain begun while serving
        bool stopSignal;                  // a stop begun without a drain of its own
        std::optional<std::string> why;   // nullopt: ready
        int linkUp;
        int draining;
    };
    const std::vector<row> rows = {
        {"starting", linkState::starting, {}, false, "discovering models", 0, 0},
        {"connecting", linkState::connecting, {}, false, "no link to the hub", 0, 0},
        {"waiting", linkState::waiting, {}, false, "no link to the hub", 0, 0},
        {"serving", linkState::serving, {}, false, std::nullopt, 1, 0},
        {"drain for a reload", linkState::serving, drainCause::reload, false,
         "draining the link for a model reload", 1, 1},
        {"drain for a stop", linkState::serving, drainCause::stop, false, "stopping", 1, 1},
        {"stop during a reload's drain", linkState::serving, drainCause::reload, true, "stopping",
         1, 1},
        {"stopping", linkState::stopping, {}, true, "stopping", 0, 0},
        {"model server down, no link",
         linkState::idle,
         {},
         false,
         "the model server is down",
         0,
         0},
        {"model server down, link draining", linkState::serving, drainCause::upstreamDown, false,
         "the model server is down", 1, 1},
    };
    for (auto& c : rows) {
        SCOPED_TRACE(c.name);
        metricsRegistry r;
        int stoppings = 0;
        r.onStopping = [&] { ++stoppings; };
        if (c.state == linkState::serving)
            meterLinkUp(&r, {"m"}, 1);
        else
            setLinkState(r, c.state);
        if (c.drain) meterDrain(&r, *c.drain);
        if (c.drain == drainCause::upstreamDown || c.state == linkState::idle)
            meterUpstreamState(&r, false, c.state == linkState::idle);
        if (c.stopSignal) meterStopping(&r);
        auto why = notReadyBecause(r);
        EXPECT_EQ(why ? std::optional<std::string>(*why) : std::nullopt, c.why);
        std::string text;
        writeExposition(r, processStats{}, text);
        EXPECT_TRUE(hasLine(text, "connector_link_up " + std::to_string(c.linkUp))) << text;
        EXPECT_TRUE(hasLine(text, "connector_draining " + std::to_string(c.draining))) << text;
        const bool stopped = c.stopSignal || c.drain == drainCause::stop;
        EXPECT_EQ(stoppings, stopped ? 1 : 0);
        meterStopping(&r);  // told once
        EXPECT_EQ(stoppings, 1);
    }
    // A new link after a reload's drain serves again.
    metricsRegistry r;
    meterLinkUp(&r, {"m"}, 1);
    meterDrain(&r, drainCause::reload);
    EXPECT_TRUE(notReadyBecause(r));
    meterDial(&r);
    meterLinkUp(&r, {"m", "n"}, 1);
    EXPECT_FALSE(notReadyBecause(r));
    EXPECT_EQ(r.drains[size_t(drainCause::reload)], 1u);
}

TEST(Metrics, ListenAddresses) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"[::1]:9464", "[::1]:9464"},
        {"[::]:65535", "[::]:65535"},
    };
    for (auto& [in, want] : good) {
        auto ep = parseListenAddress(in);
        ASSERT_TRUE(ep) << in;
        std::ostringstream s;
        s << *ep;
        EXPECT_EQ(s.str(), want);
    }
    for (const char* bad :
         {"", "9464", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
          "127.0.0.1:+80", "127.0.0.1:80x", "localhost:9464", "::1:9464", "[::1]", "[::1:9464",
          "[127.0.0.1]:80", "1.2.3:80", "[fe80::1%lo]:80", " 127.0.0.1:80", "127.0.0.1:099999"})
        EXPECT_FALSE(parseListenAddress(bad)) << bad;
}

TEST(Metrics, EndpointAnswersByMethodAndPath) {
    bool up = true;
    endpointHandlers h{.metricsText = [](std::string& out) { out = "connector_link_up 1\n"; },
                       .notReady = [&]() -> std::optional<std::string_view> {
                           if (up) return std::nullopt;
                           return "draining the link for a model reload";
                       }};
    struct answerCase {
        const char* method;
        const char* target;
        bool up;
        int status;
        bool exposition;
    };
    const std::vector<answerCase> cases = {
        {"GET", "/metrics", true, 200, true},
        {"HEAD", "/metrics", true, 200, true},
        {"GET", "/metrics?x=1", true, 200, true},
        {"GET", "/ready", true, 200, false},
        {"GET", "/ready", false, 503, false},
        {"HEAD", "/ready", false, 503, false},
        {"POST", "/metrics", true, 405, false},
        {"DELETE", "/ready", true, 405, false},
        {"GET", "/", true, 404, false},
        {"GET", "/metrics/", true, 404, false},
        {"POST", "/other", true, 404, false},
        {"GET", "http://x/metrics", true, 200, true},
        {"GET", "HTTP://x:9/ready?a", false, 503, false},
        {"POST", "http://x/metrics", true, 405, false},
        {"GET", "http://x", true, 404, false},
        {"GET", "*", true, 404, false},
        // Alive whatever readiness says.
        {"GET", "/live", true, 200, false},
        {"GET", "/live", false, 200, false},
        {"HEAD", "/live?probe=1", false, 200, false},
        {"GET", "http://x:9464/live", false, 200, false},
        {"POST", "/live", false, 405, false},
        {"GET", "/live/", false, 404, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        up = c.up;
        endpointAnswer a = answerRequest(c.method, c.target, h);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.allowHeader, c.status == 405);
        EXPECT_EQ(a.contentType == expositionContentType, c.exposition);
        EXPECT_EQ(a.exposition, c.exposition);  // the endpoint renders it
        EXPECT_EQ(a.body.empty(), c.exposition);
        if (c.status == 503) {
            EXPECT_EQ(a.body, "not ready: draining the link for a model reload\n");
        }
        if (c.status == 200 && std::string_view(c.target).find("/live") != std::string_view::npos) {
            EXPECT_EQ(a.body, "live\n");
        }
    }
}

namespace {

// One GET over a fresh connection; the whole answer, or "" on failure.
std::string fetchOnce(uint16_t port, const std::string& target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                got.append(buf, size_t(n));
        }
    }
    close(fd);
    return got;
}

}  // namespace

// Scrapers in a loop cost one rendering per spacing (here a rendering takes
// 5 ms, so at most one a second), and every answer is still a rendering begun
// after its request came.
TEST(Metrics, ScrapersInALoopShareRenderingsThatAreNeverStale) {
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    context root = newContext(io.get_executor());
    std::atomic<int> renders{0};
    endpointHandlers h{.metricsText =
                           [&](std::string& out) {
                               int n = ++renders;
                               std::this_thread::sleep_for(5ms);
                               out = "renders " + std::to_string(n) + "\n";
                           },
                       .notReady = [] { return std::optional<std::string_view>(); }};
    asio::co_spawn(io, serveEndpoint(std::move(acceptor), root, h), asio::detached);
    std::thread loop([&] { io.run(); });

    std::atomic<int> scrapes{0}, stale{0}, failed{0}, probes{0};
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 3; ++i)
        scrapers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                int before = renders.load();
                std::string got = fetchOnce(port, "/metrics");
                size_t at = got.find("\r\n\r\nrenders ");
                if (!got.starts_with("HTTP/1.1 200 ") || at == std::string::npos) {
                    ++failed;
                    continue;
                }
                ++scrapes;
                if (std::atoi(got.c_str() + at + 12) <= before) ++stale;
            }
        });
    // Readiness needs no rendering and never waits for one.
    scrapers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
            if (!fetchOnce(port, "/ready").starts_with("HTTP/1.1 200 ")) ++failed;
            ++probes;
            std::this_thread::sleep_for(50ms);
        }
    });
    for (auto& t : scrapers)
        t.join();
    asio::post(io, [&] { cancel(root); });
    loop.join();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(stale, 0);
    EXPECT_GE(scrapes, 3);
    EXPECT_GE(probes, 20);
    EXPECT_LE(renders, 6) << scrapes << " scrapes";
}

TEST(Metrics, TargetPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ready", "/ready"},
        {"/metrics?name[]=x", "/metrics"},
        {"http://127.0.0.1:9464/ready", "/ready"},
        {"https://h/metrics?x", "/metrics"},
        {"Http://h:1/a/b", "/a/b"},
        {"http://h", "/"},
        {"http://h?x=/ready", "/"},
        {"http://h#/ready", "/"},
        {"h/ready", ""},
        {"://h/ready", ""},
        {"1ttp://h/ready", ""},
        {"*", ""},
        {"127.0.0.1:9464", ""},
        {"", ""},
    };
    for (auto& [target, path] : cases)
        EXPECT_EQ(targetPath(target), path) << target;
}

TEST(Notify, SettingsFromTheEnvironment) {
    using env = std::map<std::string, std::string>;
    struct settingsCase {
        env vars;
        std::string socket;  // expected; "!" for an error
        long long watchdogUs;
        std::string error = "";
    };
    const pid_t self = 4242;
    const std::vector<settingsCase> cases = {
        {{}, "", 0},
        {{{"WATCHDOG_USEC", "1000000"}}, "", 0},  // nowhere to send it
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, "/run/systemd/notify", 0},
        {{{"NOTIFY_SOCKET", "@sd-notify"}}, std::string("\0sd-notify", 10), 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "30000000"}}, "/n", 30000000},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "4242"}}, "/n", 500},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "1"}}, "/n", 0},
        {{{"NOTIFY_SOCKET", "relative/path"}}, "!", 0, "invalid NOTIFY_SOCKET"},
        {{{"NOTIFY_SOCKET", "@"}}, "!", 0, "invalid NOTIFY_SOCKET"},
        {{{"NOTIFY_SOCKET", "/" + std::string(120, 'x')}}, "!", 0, "invalid NOTIFY_SOCKET"},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "abc"}}, "!", 0, "invalid WATCHDOG_USEC"},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "0"}}, "!", 0, "invalid WATCHDOG_USEC"},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "-5"}}, "!", 0, "invalid WATCHDOG_USEC"},
    };
    for (auto& c : cases) {
        std::string trace;
        for (auto& [k, v] : c.vars)
            trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        auto got = readNotifySettings(
            [&](const char* name) {
                auto it = c.vars.find(name);
                return it == c.vars.end() ? std::string() : it->second;
            },
            self);
        if (c.socket == "!") {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), c.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<notifySettings>(got));
        EXPECT_EQ(std::get<notifySettings>(got).socket, c.socket);
        EXPECT_EQ(std::get<notifySettings>(got).watchdog.count(), c.watchdogUs);
    }
}

TEST(Notify, StatusLineFollowsTheLink) {
    metricsRegistry r;
    auto now = monoClock::now();
    EXPECT_EQ(statusLine(r, now), "discovering models");
    meterUpstreamWait(&r, now + 2100ms);
    EXPECT_EQ(statusLine(r, now), "waiting for the model server; next try in 3 s");
    EXPECT_EQ(statusLine(r, now + 3s), "waiting for the model server; trying now");
    r.upstreamRetry.reset();
    r.state = linkState::connecting;
    EXPECT_EQ(statusLine(r, now), "connecting to the hub; 0 done, 0 tokens");
    r.state = linkState::serving;
    r.capacity = 4;
    r.running = 2;
    auto& a = seriesFor(r, "a");
    a.requests[size_t(requestOutcome::done)] = 5;
    a.requests[size_t(requestOutcome::failed)] = 9;  // only done requests count as served
    a.promptTokens = 100;
    a.completionTokens = 30;
    seriesFor(r, "b").completionTokens = 4;
    EXPECT_EQ(statusLine(r, now), "linked; 2/4 requests running; 5 done, 134 tokens");
    r.state = linkState::waiting;
    r.lastEnd = linkEnd::connectFailed;
    r.nextAttempt = now + 3500ms;
    EXPECT_EQ(statusLine(r, now), "hub unreachable; next attempt in 4 s; 5 done, 134 tokens");
    r.lastEnd = linkEnd::disconnected;
    r.nextAttempt = now - 1s;
    EXPECT_EQ(statusLine(r, now),
              "link lost (disconnected); next attempt in 0 s; 5 done, 134 tokens");
    r.state = linkState::serving;
    r.draining = drainCause::reload;
    EXPECT_EQ(statusLine(r, now),
              "draining for a model reload; 2/4 requests running; 5 done, 134 tokens");
    r.draining = drainCause::upstreamDown;
    r.upstreamUp = false;
    EXPECT_EQ(statusLine(r, now),
              "draining, model server down; 2/4 requests running; 5 done, 134 tokens");
    meterUpstreamState(&r, false, true);
    EXPECT_EQ(statusLine(r, now), "model server down; no link; 5 done, 134 tokens");
    meterUpstreamState(&r, true, false);
    r.state = linkState::serving;
    r.draining = drainCause::reload;
    r.stopping = true;
    EXPECT_EQ(statusLine(r, now), "draining to stop; 2/4 requests running; 5 done, 134 tokens");
    r.state = linkState::stopping;
    EXPECT_EQ(statusLine(r, now), "stopping");
}

TEST(Notify, WatchdogPingsAtHalfTheIntervalAndNeverMoreOftenThanTheFloor) {
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {30000000, 15000000}, {200000, 100000}, {100000, 50000},
        {99999, 50000},       {2, 50000},       {1, 50000},
    };
    for (auto [usec, every] : cases)
        EXPECT_EQ(watchdogPingInterval(std::chrono::microseconds(usec)).count(), every) << usec;
}

// READY=1 and STOPPING=1 wait while the receiver's queue is full and go out,
// in order, once it has room; a STATUS= line is simply dropped.
TEST(Notify, ReportsThatMustGetThroughWaitForRoom) {
    int rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    const std::string name = "@connector-owed-test-" + std::to_string(getpid());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a),
                   socklen_t(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    std::string target = name;
    target[0] = '\0';
    notifier n;
    ASSERT_TRUE(openNotifier(n, target));
    // Fill the receiver's queue.
    int filled = 0;
    while (notifySend(n, "FILL=1") && filled < 100000)
        ++filled;
    ASSERT_GT(filled, 0);
    ASSERT_LT(filled, 100000);
    EXPECT_FALSE(notifySend(n, "STATUS=dropped"));
    EXPECT_FALSE(notifyMust(n, "READY=1"));
    EXPECT_FALSE(notifyMust(n, "STOPPING=1"));
    EXPECT_EQ(n.owed.size(), 2u);
    EXPECT_FALSE(notifyOwed(n));

    std::vector<std::string> got;
    char buf[256];
    auto drain = [&] {
        for (;;) {
            ssize_t k = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
            if (k < 0) break;
            got.emplace_back(buf, size_t(k));
        }
    };
    drain();
    EXPECT_TRUE(notifyOwed(n));
    EXPECT_TRUE(n.owed.empty());
    drain();
    ASSERT_EQ(got.size(), size_t(filled) + 2);
    EXPECT_EQ(got[size_t(filled)], "READY=1");
    EXPECT_EQ(got[size_t(filled) + 1], "STOPPING=1");
    // A socket nobody listens on refuses for good: nothing stays owed.
    close(rx);
    EXPECT_TRUE(notifyMust(n, "STOPPING=1"));
    EXPECT_TRUE(n.owed.empty());
    close(n.fd);
}

// The model server's gauge and checks appear only when it is checked: without
// UPSTREAM_CHECK_INTERVAL the exposition is as it always was.
TEST(Metrics, UpstreamSeriesOnlyWhenChecked) {
    metricsRegistry r;
    std::string text;
    writeExposition(r, processStats{}, text);
    EXPECT_EQ(text.find("connector_upstream"), std::string::npos) << text;
    r.checksOn = true;
    meterCheck(&r, true);
    meterCheck(&r, false);
    meterCheck(&r, false);
    meterUpstreamState(&r, false, true);
    writeExposition(r, processStats{}, text);
    EXPECT_TRUE(hasLine(text, "connector_upstream_up 0")) << text;
    EXPECT_TRUE(hasLine(text, "connector_upstream_checks_total{outcome=\"ok\"} 1")) << text;
    EXPECT_TRUE(hasLine(text, "connector_upstream_checks_total{outcome=\"failed\"} 2")) << text;
}

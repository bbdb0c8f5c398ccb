// The monitoring parts that need no process: the registry and its text
// exposition, request outcomes, the hooks on and off, listen addresses, the
// endpoint's answers, the systemd settings and status line.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "notify.hpp"
#include "proxy.hpp"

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

message doneWith(std::optional<int64_t> prompt, std::optional<int64_t> completion) {
    message m;
    m.type = "done";
    m.status = 200;
    if (prompt || completion) m.use = usage{prompt, completion};
    return m;
}

message errorWith(int64_t status) {
    message m;
    m.type = "error";
    m.status = status;
    return m;
}

// Sets liveMetrics for one scope.
struct liveScope {
    explicit liveScope(metricsRegistry& r) { liveMetrics = &r; }
    ~liveScope() { liveMetrics = nullptr; }
};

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

TEST(Metrics, OutcomeOfTheFinalMessage) {
    message cancelledError = errorWith(0);
    struct outcomeCase {
        const char* name;
        std::optional<message> last;
        bool hubCancelled;
        requestOutcome want;
    };
    const std::vector<outcomeCase> cases = {
        {"done with usage", doneWith(3, 4), false, requestOutcome::done},
        {"done without usage", doneWith({}, {}), false, requestOutcome::done},
        {"done although cancelled late", doneWith(1, 1), true, requestOutcome::done},
        {"upstream 500", errorWith(500), false, requestOutcome::upstreamError},
        {"wrong content type (200)", errorWith(200), false, requestOutcome::upstreamError},
        {"upstream error while cancelled", errorWith(502), true, requestOutcome::upstreamError},
        {"failed", errorWith(0), false, requestOutcome::failed},
        {"cancelled", cancelledError, true, requestOutcome::cancelled},
        {"link gone", std::nullopt, false, requestOutcome::failed},
    };
    for (auto& c : cases)
        EXPECT_EQ(outcomeOf(c.last, c.hubCancelled), c.want) << c.name;
}

TEST(Metrics, ReasonsMapToTheirLabels) {
    EXPECT_EQ(linkEndLabels[linkEndIndex(reasonConnectFailed)], "connect_failed");
    EXPECT_EQ(linkEndLabels[linkEndIndex(reasonHandshakeFailed)], "handshake_failed");
    EXPECT_EQ(linkEndLabels[linkEndIndex(reasonDisconnected)], "disconnected");
    EXPECT_EQ(linkEndLabels[linkEndIndex(reasonInvalidMessage)], "invalid_message");
}

TEST(Metrics, HooksDoNothingWhileOffAndCountWhileOn) {
    ASSERT_EQ(liveMetrics, nullptr);
    meterDial();
    meterRefused("m-a");
    requestMeter off = meterAdmitted("m-a");
    EXPECT_EQ(off.series, nullptr);
    relayMeter offRelay = meterRelayStart();
    EXPECT_FALSE(offRelay.on);
    meterChunk(offRelay, 100);
    meterFinished(off, doneWith(1, 2), false);

    metricsRegistry r;
    int changes = 0;
    r.onLinkChange = [&] { ++changes; };
    liveScope on(r);
    meterDial();
    EXPECT_EQ(r.state, linkState::connecting);
    meterLinkUp({"m-a", "m-b"}, 4);
    EXPECT_EQ(r.state, linkState::serving);
    EXPECT_EQ(r.capacity, 4);
    EXPECT_EQ(r.models.size(), 2u);  // both series exist before any request

    meterRefused("");
    meterRefused("m-b");
    requestMeter a = meterAdmitted("m-a");
    requestMeter b = meterAdmitted("m-a");
    EXPECT_EQ(r.running, 2);
    relayMeter ra = meterRelayStart();
    meterChunk(ra, 100);
    meterChunk(ra, 50);
    meterFinished(a, doneWith(11, 8), false);
    meterFinished(b, errorWith(0), true);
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

    meterLinkEnd(reasonDisconnected, 3s);
    EXPECT_EQ(r.state, linkState::waiting);
    EXPECT_EQ(r.linkEnds[2], 1u);
    EXPECT_EQ(r.dials, 1u);
    EXPECT_EQ(changes, 3);

    // A later hello with another list adds series and keeps the old ones.
    meterLinkUp({"m-c"}, 2);
    EXPECT_EQ(r.models.size(), 4u);
    EXPECT_EQ(r.models.at("m-a").promptTokens, 11u);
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
                       .ready = [&] { return up; }};
    struct answerCase {
        const char* method;
        const char* target;
        bool up;
        int status;
        bool exposition;
    };
    const std::vector<answerCase> cases = {
        {"GET", "/metrics", true, 200, true},     {"HEAD", "/metrics", true, 200, true},
        {"GET", "/metrics?x=1", true, 200, true}, {"GET", "/ready", true, 200, false},
        {"GET", "/ready", false, 503, false},     {"HEAD", "/ready", false, 503, false},
        {"POST", "/metrics", true, 405, false},   {"DELETE", "/ready", true, 405, false},
        {"GET", "/", true, 404, false},           {"GET", "/metrics/", true, 404, false},
        {"POST", "/other", true, 404, false},     {"GET", "http://x/metrics", true, 404, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        up = c.up;
        endpointAnswer a = answerRequest(c.method, c.target, h);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.allowHeader, c.status == 405);
        EXPECT_EQ(a.contentType == expositionContentType, c.exposition);
        if (c.exposition) {
            EXPECT_EQ(a.body, "connector_link_up 1\n");
        }
        EXPECT_FALSE(a.body.empty());
    }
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
    r.lastEnd = 0;
    r.nextAttempt = now + 3500ms;
    EXPECT_EQ(statusLine(r, now), "hub unreachable; next attempt in 4 s; 5 done, 134 tokens");
    r.lastEnd = 2;
    r.nextAttempt = now - 1s;
    EXPECT_EQ(statusLine(r, now),
              "link lost (disconnected); next attempt in 0 s; 5 done, 134 tokens");
    r.state = linkState::stopping;
    EXPECT_EQ(statusLine(r, now), "stopping");
}

// Monitoring of the real executable: the metrics and readiness endpoint
// (METRICS_ADDR) checked with promtool and scraped by a real Prometheus server,
// every request outcome moving its series exactly once, abuse of the endpoint
// while requests stream, start-up checks, and the systemd notify protocol
// (NOTIFY_SOCKET, WATCHDOG_USEC) received on a datagram socket the test owns.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "procfs.hpp"
#include "sanitizer.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// ---- The link's messages and the rig (shared with the link tests) ----

using linkrig::advertised;
using linkrig::cancelMsg;
using linkrig::endsOf;
using linkrig::freePort;
using linkrig::hasChunk;
using linkrig::msgs;
using linkrig::numberAfter;
using linkrig::quote;
using linkrig::requestMsg;
using linkrig::rid;
using linkrig::rig;
using linkrig::rigOptions;
using linkrig::stringAfter;
using linkrig::waitEnd;
using linkrig::waitMsgs;

// A chat body for `model` that asks the fake upstream for `mode`.
std::string chatBody(std::string_view model, std::string_view mode, std::string_view extra = "") {
    return linkrig::chatBody(model, ",\"mode\":" + quote(mode) + std::string(extra));
}

// The fake upstream: the request body's "mode" picks the answer; "prompt" and
// "completion" set the usage record, "tokens" the content events.
mockllm::handler upstream() {
    return [](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target == "/v1/models") return mockllm::answerModelList(r, advertised);
        const std::string mode = stringAfter(rq.body, "mode");
        mockllm::chatStreamOptions o{.model = "m-a", .tokens = 3};
        if (auto n = numberAfter(rq.body, "tokens"); n >= 0) o.tokens = int(n);
        if (auto p = numberAfter(rq.body, "prompt"); p >= 0)
            o.usage = mockllm::usageCounts{p, numberAfter(rq.body, "completion")};
        if (mode == "nousage") o.usage.reset();
        if (mode == "status500")
            return mockllm::answer(r, 500, "application/json", "{\"error\":\"boom\"}");
        if (mode == "ctype") return mockllm::answer(r, 200, "application/json", "{}");
        auto ev = mockllm::chatStreamEvents(o);
        if (mode == "latehead") mockllm::pause(r, 400ms);
        mockllm::sendHead(
            r, 200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
        if (mode == "cut") {
            mockllm::sendChunk(r, ev[0]);
            mockllm::pause(r, 50ms);
            return mockllm::closeAbruptly(r);
        }
        for (size_t i = 0; i < ev.size(); ++i) {
            mockllm::sendChunk(r, ev[i]);
            if (i == 0 && mode == "gate") mockllm::waitGate(r, stringAfter(rq.body, "gate"));
            if (mode == "slow") mockllm::pause(r, 20ms);
        }
        mockllm::endChunks(r);
    };
}

// ---- A connector between the fakes, with its endpoint ----

using linkrig::metricsAddr;

// The connector of these tests: two slots, the endpoint as `metrics` says, `env` added; started
// once linked.
rigOptions rigWith(std::vector<std::string> env = {}, metricsAddr metrics = metricsAddr::ipv4) {
    return {.concurrency = 2,
            .key = "sk-metrics-test",
            .env = std::move(env),
            .metrics = metrics,
            .waitForHello = true};
}

std::unique_ptr<rig> startRig(rigOptions o = rigWith()) {
    return linkrig::startRig(upstream(), std::move(o));
}

// ---- A small HTTP client ----

struct httpReply {
    int status = 0;
    std::string head;
    std::string body;
};

int connectTo(uint16_t port, bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Everything until the peer closes (or 5 s without a byte).
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Splits answers read from one connection (each with Content-Length).
std::vector<httpReply> parseReplies(std::string_view raw, bool headRequest = false) {
    std::vector<httpReply> out;
    while (!raw.empty()) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) break;
        httpReply r;
        r.head = std::string(raw.substr(0, end + 4));
        r.status = std::atoi(r.head.c_str() + 9);
        std::smatch m;
        size_t len = 0;
        static const std::regex cl("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
        if (std::regex_search(r.head, m, cl)) len = std::stoul(m[1]);
        if (headRequest) len = 0;
        if (raw.size() < end + 4 + len) break;
        r.body = std::string(raw.substr(end + 4, len));
        raw.remove_prefix(end + 4 + len);
        out.push_back(std::move(r));
    }
    return out;
}

// True once the peer has closed `fd` (end of stream or reset), within `limit`;
// what arrived before is appended to `got`.
bool closedByPeer(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
    auto end = steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0 && got) got->append(buf, size_t(n));
    }
}

std::optional<httpReply> httpRequest(uint16_t port, const std::string& method,
                                     const std::string& target, bool v6 = false) {
    int fd = connectTo(port, v6);
    if (fd < 0) return std::nullopt;
    sendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string raw = readAll(fd);
    close(fd);
    auto rs = parseReplies(raw, method == "HEAD");
    if (rs.size() != 1) return std::nullopt;
    return rs[0];
}

std::optional<httpReply> httpGet(uint16_t port, const std::string& target, bool v6 = false) {
    return httpRequest(port, "GET", target, v6);
}

// Samples of an exposition: the series as printed ("name{labels}") to its value.
using seriesMap = std::map<std::string, double>;
seriesMap parseSeries(const std::string& text) {
    seriesMap out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return out;
}

std::optional<seriesMap> scrape(uint16_t port, bool v6 = false) {
    auto r = httpGet(port, "/metrics", v6);
    if (!r || r->status != 200) return std::nullopt;
    return parseSeries(r->body);
}

// The series whose value changed, with the change; the process figures, the
// time sums and the buckets (checked through their _count) left out.
seriesMap changes(const seriesMap& before, const seriesMap& after) {
    seriesMap out;
    for (auto& [k, v] : after) {
        if (k.starts_with("process_") || k.ends_with("_sum") || k.find("_bucket{") != k.npos)
            continue;
        auto it = before.find(k);
        double old = it == before.end() ? 0 : it->second;
        if (v != old) out[k] = v - old;
    }
    return out;
}

std::string describe(const seriesMap& m) {
    std::string s;
    for (auto& [k, v] : m)
        s += "  " + k + " " + std::to_string(v) + "\n";
    return s;
}

std::string reqSeries(std::string_view model, std::string_view outcome) {
    return "connector_requests_total{model=\"" + std::string(model) + "\",outcome=\"" +
           std::string(outcome) + "\"}";
}

bool waitSeries(uint16_t port, const std::string& series, double want,
                std::chrono::milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        auto s = scrape(port);
        if (s && s->count(series) && s->at(series) == want) return true;
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Runs a command with a shell; its exit status and output (both streams).
std::pair<int, std::string> runShell(const std::string& cmd) {
    childProcess c = spawnChild({"/bin/sh", "-c", cmd + " 2>&1"}, {"PATH=/usr/bin:/bin"});
    auto st = waitExit(c, 60s);
    return {st.value_or(-1), c.out};
}

// Socket inodes the process `pid` holds.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string t(target, size_t(n));
            if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    return inodes;
}

// Listening TCP sockets the process `pid` holds and this one does not (the
// child inherits the fakes' listeners): "addr:port" in /proc/net/tcp form.
std::set<std::string> listeningSockets(pid_t pid) {
    std::set<std::string> inodes = socketInodes(pid);
    for (auto& mine : socketInodes(getpid()))
        inodes.erase(mine);
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
            f >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
            if (st == "0A" && inodes.count(inode)) out.insert(local);
        }
    }
    return out;
}

}  // namespace

// ---- Start-up ----

// Bad values and an address in use end the program before model discovery
// (the upstream here does not even exist): one line, exit status 1.
TEST(Monitoring, InvalidSettingsAreFatalBeforeDiscovery) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"METRICS_ADDR=9464"}, "invalid METRICS_ADDR"},
        {{"METRICS_ADDR=localhost:9464"}, "invalid METRICS_ADDR"},
        {{"METRICS_ADDR=127.0.0.1:0"}, "invalid METRICS_ADDR"},
        {{"METRICS_ADDR=127.0.0.1:70000"}, "invalid METRICS_ADDR"},
        {{"METRICS_ADDR=::1:9464"}, "invalid METRICS_ADDR"},
        {{"METRICS_ADDR=" + inUse}, "cannot listen on METRICS_ADDR"},
        {{"METRICS_ADDR=192.0.2.1:9464"}, "cannot listen on METRICS_ADDR"},  // not ours
        {{"NOTIFY_SOCKET=relative"}, "invalid NOTIFY_SOCKET"},
        {{"NOTIFY_SOCKET=/tmp/x", "WATCHDOG_USEC=soon"}, "invalid WATCHDOG_USEC"},
        {{"UPSTREAM_HEADER_TIMEOUT=0"}, "invalid UPSTREAM_HEADER_TIMEOUT"},
        {{"UPSTREAM_HEADER_TIMEOUT=soon"}, "invalid UPSTREAM_HEADER_TIMEOUT"},
        {{"REQUEST_TIMEOUT=25h"}, "invalid REQUEST_TIMEOUT"},
        {{"REQUEST_TIMEOUT=-1"}, "invalid REQUEST_TIMEOUT"},
        {{"UPSTREAM_WAIT=never"}, "invalid UPSTREAM_WAIT"},
        {{"UPSTREAM_WAIT=Forever"}, "invalid UPSTREAM_WAIT"},
        {{"UPSTREAM_WAIT=99999999999999999999s"}, "invalid UPSTREAM_WAIT"},
        {{"UPSTREAM_CHECK_INTERVAL=500ms"}, "invalid UPSTREAM_CHECK_INTERVAL"},
        {{"UPSTREAM_CHECK_INTERVAL=often"}, "invalid UPSTREAM_CHECK_INTERVAL"},
        {{"UPSTREAM_CHECK_INTERVAL=10s", "UPSTREAM_HEALTH_PATH=@evil.example/x"},
         "invalid UPSTREAM_HEALTH_PATH"},
        {{"UPSTREAM_HEALTH_PATH=/health"}, "UPSTREAM_HEALTH_PATH needs UPSTREAM_CHECK_INTERVAL"},
    };
    std::vector<childProcess> children;
    for (auto& [vars, line] : cases) {
        std::vector<std::string> env = {"PROXY_URL=ws://127.0.0.1:9/supply", "SUPPLIER_KEY=k",
                                        "UPSTREAM_URL=http://127.0.0.1:9"};
        env.insert(env.end(), vars.begin(), vars.end());
        children.push_back(spawnConnector({}, env));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first.back());
        auto st = waitExit(children[i], 10s);
        EXPECT_EQ(st, 1);
        auto ls = stderrLines(children[i]);
        ASSERT_EQ(ls.size(), 2u) << children[i].err;  // the ws warning, then the fatal line
        EXPECT_TRUE(ls[1].ends_with(" " + cases[i].second)) << ls[1];
        EXPECT_TRUE(children[i].out.empty());
    }
    close(busy);
}

// Without METRICS_ADDR the process listens nowhere; with it, on exactly that
// address (IPv6 too).
TEST(Monitoring, ListensOnlyWhenAsked) {
    auto off = startRig(rigWith({}, metricsAddr::off));
    ASSERT_TRUE(off);
    EXPECT_TRUE(listeningSockets(off->child.pid).empty());
    auto on = startRig(rigWith({}, metricsAddr::ipv6));
    ASSERT_TRUE(on);
    auto ls = listeningSockets(on->child.pid);
    ASSERT_EQ(ls.size(), 1u);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", on->metricsPort);
    EXPECT_EQ(*ls.begin(), "00000000000000000000000001000000:" + std::string(hex));  // [::1]
    auto s = scrape(on->metricsPort, true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at("connector_link_up"), 1);
}

// ---- The endpoint ----

TEST(Monitoring, EndpointAnswersReadyMetricsAndErrors) {
    // The first link is refused after its hello's link is closed by the test:
    // from then on every dial fails, so readiness drops.
    rigOptions o = rigWith();
    o.proxy.answer = [](int i) {
        return i == 0 ? fakeProxy::upgradeAnswer::accept : fakeProxy::upgradeAnswer::unauthorized;
    };
    auto r = startRig(o);
    ASSERT_TRUE(r);
    const uint16_t port = r->metricsPort;

    auto ready = httpGet(port, "/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    auto metrics = httpGet(port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << metrics->head;
    auto head = httpRequest(port, "HEAD", "/metrics");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_NE(head->head.find("Content-Length: "), std::string::npos);
    const std::vector<std::pair<std::string, int>> others = {
        {"POST /metrics", 405}, {"PUT /ready", 405}, {"GET /", 404}, {"GET /debug", 404}};
    for (auto& [req, status] : others) {
        std::string method = req.substr(0, req.find(' '));
        auto a = httpRequest(port, method, req.substr(method.size() + 1));
        ASSERT_TRUE(a) << req;
        EXPECT_EQ(a->status, status) << req;
        if (status == 405) {
            EXPECT_NE(a->head.find("\r\nAllow: GET, HEAD\r\n"), a->head.npos);
        }
    }

    // Nothing secret in it: no key, no request id, no body.
    const std::string id = rid('s');
    ASSERT_TRUE(
        fakeProxy::sendText(*r->px, 0, requestMsg(id, chatBody("m-a", "plain", ",\"x\":\"zq9\""))));
    ASSERT_TRUE(waitEnd(*r->px, 0, id));
    metrics = httpGet(port, "/metrics");
    ASSERT_TRUE(metrics);
    for (const char* secret : {"sk-metrics-test", "ssssssss", "zq9", "data:"})
        EXPECT_EQ(metrics->body.find(secret), std::string::npos) << secret;

    fakeProxy::closeConnection(*r->px, 0);
    ASSERT_TRUE(fakeProxy::waitConnections(*r->px, 2, 10s));
    ASSERT_TRUE(waitSeries(port, "connector_link_up", 0, 5s));
    ready = httpGet(port, "/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    auto s = scrape(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at("connector_link_ends_total{reason=\"disconnected\"}"), 1);
    EXPECT_GE(s->at("connector_dials_total"), 2);
}

// Both times run from admission: an upstream that takes 400 ms to answer shows in them.
TEST(Monitoring, TimesRunFromAdmission) {
    auto r = startRig();
    ASSERT_TRUE(r);
    const std::string id = rid('t');
    ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(id, chatBody("m-a", "latehead"))));
    ASSERT_TRUE(waitEnd(*r->px, 0, id));
    auto s = scrape(r->metricsPort);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at("connector_first_chunk_seconds_count"), 1);
    EXPECT_GE(s->at("connector_first_chunk_seconds_sum"), 0.4);
    EXPECT_EQ(s->at("connector_first_chunk_seconds_bucket{le=\"0.25\"}"), 0);
    EXPECT_EQ(s->at("connector_first_chunk_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_GE(s->at("connector_request_duration_seconds_sum"),
              s->at("connector_first_chunk_seconds_sum"));
}

TEST(Monitoring, ExpositionPassesPromtool) {
    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool missing (Debian package prometheus)";
    auto r = startRig();
    ASSERT_TRUE(r);
    // Every kind of series carries a value: a done, a refusal, a failure.
    const std::vector<std::pair<std::string, std::string>> reqs = {
        {rid('a'), chatBody("m-a", "plain")},
        {rid('b'), chatBody("nope", "plain")},
        {rid('c'), chatBody("m-b", "cut")}};
    for (auto& [id, body] : reqs) {
        ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(id, body)));
        ASSERT_TRUE(waitEnd(*r->px, 0, id));
    }
    auto m = httpGet(r->metricsPort, "/metrics");
    ASSERT_TRUE(m);
    std::string path = ::testing::TempDir() + "/connector-metrics.txt";
    std::ofstream(path) << m->body;
    auto [status, out] = runShell("/usr/bin/promtool check metrics < " + path);
    EXPECT_EQ(status, 0) << out << "\n" << m->body;
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    std::remove(path.c_str());
}

// The build info names how the executable is linked and the versions of the libraries it runs
// with, as their own version functions report them.
TEST(Monitoring, BuildInfoNamesTheLibraries) {
    auto r = startRig();
    ASSERT_TRUE(r);
    auto m = httpGet(r->metricsPort, "/metrics");
    ASSERT_TRUE(m);
    std::string info;
    std::istringstream in(m->body);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("connector_build_info{")) info = l;
    ASSERT_FALSE(info.empty()) << m->body;
    std::map<std::string, std::string> labels;
    static const std::regex label(R"re(([a-z_][a-z0-9_]*)="([^"]*)")re");
    for (std::sregex_iterator it(info.begin(), info.end(), label), end; it != end; ++it)
        labels[(*it)[1]] = (*it)[2];
    EXPECT_TRUE(labels["linkage"] == "static" || labels["linkage"] == "dynamic") << info;
    // The architecture it was built for: this machine's, or the one CONNECTOR_EXE_ARCH names
    // for an executable of another run under an emulator.
    const char* other = std::getenv("CONNECTOR_EXE_ARCH");
    utsname host{};
    ASSERT_EQ(uname(&host), 0);
    EXPECT_EQ(labels["arch"], other && *other ? other : host.machine) << info;
    static const std::regex version(R"(\d+\.\d+(\.\d+)?[a-z0-9.+~-]*)");
    for (const char* name : {"version", "openssl", "curl", "nghttp2", "zlib"})
        EXPECT_TRUE(std::regex_match(labels[name], version)) << name << " in " << info;
    // c-ares only where curl looks names up with it, which the static build always does.
    if (labels.count("cares") || labels["linkage"] == "static") {
        EXPECT_TRUE(std::regex_match(labels["cares"], version)) << info;
    }
}

// Each outcome moves exactly its own series, once.
TEST(Monitoring, EachOutcomeMovesItsSeriesOnce) {
    auto r = startRig();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const uint16_t port = r->metricsPort;
    int conn = 0;
    const std::string running = "connector_requests_running";
    const std::string durationCount = "connector_request_duration_seconds_count";
    const std::string firstCount = "connector_first_chunk_seconds_count";
    const std::string bytes = "connector_relayed_bytes_total";

    struct outcomeCase {
        std::string name;
        std::function<void(const std::string& id)> act;  // sends and waits for the end
        seriesMap want;  // relayed bytes are checked against the chunks instead
    };
    auto send = [&](const std::string& id, const std::string& body) {
        ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(id, body)));
        ASSERT_TRUE(waitEnd(px, conn, id)) << r->child.err;
    };
    auto admitted = [&](std::string model, std::string outcome, bool chunk) {
        seriesMap m{{reqSeries(model, outcome), 1}, {durationCount, 1}};
        if (chunk) m[firstCount] = 1;
        return m;
    };
    std::vector<outcomeCase> cases;
    {
        seriesMap w = admitted("m-a", "done", true);
        w["connector_prompt_tokens_total{model=\"m-a\"}"] = 17;
        w["connector_completion_tokens_total{model=\"m-a\"}"] = 5;
        cases.push_back({"done with usage",
                         [&](auto& id) {
                             send(id, chatBody("m-a", "plain", ",\"prompt\":17,\"completion\":5"));
                         },
                         w});
    }
    cases.push_back({"done without usage", [&](auto& id) { send(id, chatBody("m-b", "nousage")); },
                     admitted("m-b", "done", true)});
    cases.push_back({"upstream 500", [&](auto& id) { send(id, chatBody("m-a", "status500")); },
                     admitted("m-a", "upstream_error", false)});
    cases.push_back({"wrong content type", [&](auto& id) { send(id, chatBody("m-b", "ctype")); },
                     admitted("m-b", "upstream_error", false)});
    cases.push_back({"cut stream", [&](auto& id) { send(id, chatBody("m-a", "cut")); },
                     admitted("m-a", "failed", true)});
    cases.push_back(
        {"cancelled by the hub",
         [&](auto& id) {
             ASSERT_TRUE(fakeProxy::sendText(
                 px, conn, requestMsg(id, chatBody("m-a", "gate", ",\"gate\":\"g1\""))));
             ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) { return hasChunk(ms, id); }));
             ASSERT_TRUE(fakeProxy::sendText(px, conn, cancelMsg(id)));
             ASSERT_TRUE(waitEnd(px, conn, id));
         },
         admitted("m-a", "cancelled", true)});
    cases.push_back({"refused: model not advertised",
                     [&](auto& id) { send(id, chatBody("m-c", "plain")); },
                     {{reqSeries("", "refused"), 1}}});
    cases.push_back({"refused: body not JSON",
                     [&](auto& id) {
                         ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(id, "{\"model\":")));
                         ASSERT_TRUE(waitEnd(px, conn, id));
                     },
                     {{reqSeries("", "refused"), 1}}});
    cases.push_back({"refused: id of 63 bytes",
                     [&](auto&) { send(rid('q', 63), chatBody("m-b", "plain")); },
                     {{reqSeries("m-b", "refused"), 1}}});
    cases.push_back(
        {"refused: body over 1 MiB",
         [&](auto& id) {
             send(id, chatBody("m-a", "plain", ",\"pad\":\"" + std::string(1048576, 'p') + "\""));
         },
         {{reqSeries("m-a", "refused"), 1}}});
    // Two held requests fill the capacity; the duplicate and the third are refused, then
    // the held ones are released and end done (counted in the case, with their chunks).
    {
        seriesMap w = {{reqSeries("m-a", "refused"), 2},
                       {reqSeries("m-a", "done"), 2},
                       {durationCount, 2},
                       {firstCount, 2},
                       {"connector_prompt_tokens_total{model=\"m-a\"}", 22},
                       {"connector_completion_tokens_total{model=\"m-a\"}", 16}};
        cases.push_back({"refused: duplicate id and over capacity",
                         [&](auto& id) {
                             std::string held = rid('h');
                             std::string body = chatBody("m-a", "gate", ",\"gate\":\"g2\"");
                             ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(id, body)));
                             ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(held, body)));
                             ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) {
                                 return hasChunk(ms, id) && hasChunk(ms, held);
                             }));
                             ASSERT_TRUE(waitSeries(port, running, 2, 5s));
                             send(rid('d'), body);  // over capacity
                             ASSERT_TRUE(fakeProxy::sendText(px, conn, requestMsg(id, body)));
                             ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) {
                                 return endsOf(ms, id) == 1;
                             }));  // the duplicate's refusal
                             mockllm::openGate(*r->up, "g2");
                             ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) {
                                 return endsOf(ms, id) == 2 && endsOf(ms, held) == 1;
                             }));
                         },
                         w});
    }
    // Last: the link is lost while a request streams.
    cases.push_back(
        {"link lost mid-request",
         [&](auto& id) {
             ASSERT_TRUE(fakeProxy::sendText(
                 px, conn, requestMsg(id, chatBody("m-b", "gate", ",\"gate\":\"g3\""))));
             ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) { return hasChunk(ms, id); }));
             fakeProxy::resetConnection(px, conn);
             ++conn;
             ASSERT_TRUE(fakeProxy::waitMessages(px, conn, 1, 15s)) << r->child.err;
             ASSERT_TRUE(waitSeries(port, "connector_link_up", 1, 5s));
         },
         [&] {
             seriesMap w = admitted("m-b", "failed", true);
             w["connector_link_ends_total{reason=\"disconnected\"}"] = 1;
             w["connector_dials_total"] = 1;
             return w;
         }()});

    char idChar = 'A';
    std::set<std::string> counted;  // connection and id of chunks already accounted for
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = rid(idChar++);
        auto before = scrape(port);
        ASSERT_TRUE(before);
        const int startConn = conn;
        c.act(id);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitSeries(port, running, 0, 5s));
        auto after = scrape(port);
        ASSERT_TRUE(after);
        seriesMap got = changes(*before, *after);
        // Relayed bytes: exactly the chunk bytes the hub received for this case's requests.
        double relayed = 0;
        for (int k = startConn; k <= conn; ++k) {
            auto ms = fakeProxy::connection(px, k).messages;
            std::set<std::string> ids;
            for (auto& m : ms)
                if (m.starts_with("{\"type\":\"chunk\",\"id\":\""))
                    ids.insert(m.substr(23, m.find('"', 23) - 23));
            for (auto& cid : ids) {
                if (!counted.insert(std::to_string(k) + cid).second) continue;
                auto got = linkrig::chunkBytes(ms, cid);
                ASSERT_TRUE(got) << cid;
                relayed += double(got->size());
            }
        }
        if (relayed > 0) {
            ASSERT_TRUE(got.count(bytes)) << describe(got);
            EXPECT_EQ(got[bytes], relayed);
        }
        got.erase(bytes);
        EXPECT_EQ(got, c.want) << "got:\n" << describe(got) << "want:\n" << describe(c.want);
    }
}

// ---- Readiness and the gauges while the link drains ----

namespace {

// Sends request `id` for `model` whose stream holds after its first event
// until gate `gate` opens, and waits for that first chunk.
bool holdRequest(fakeProxy::server& px, const std::string& id, std::string_view model,
                 std::string_view gate) {
    return fakeProxy::sendText(
               px, 0, requestMsg(id, chatBody(model, "gate", ",\"gate\":" + quote(gate)))) &&
           waitMsgs(px, 0, [&](const msgs& ms) { return hasChunk(ms, id); });
}

struct readiness {
    int status = 0;
    std::string body;
    double linkUp = -1;
    double draining = -1;
};

readiness readState(uint16_t port) {
    readiness r;
    if (auto a = httpGet(port, "/ready")) {
        r.status = a->status;
        r.body = a->body;
    }
    if (auto s = scrape(port)) {
        if (s->count("connector_link_up")) r.linkUp = s->at("connector_link_up");
        if (s->count("connector_draining")) r.draining = s->at("connector_draining");
    }
    return r;
}

// Until /ready answers `status`.
bool waitReady(uint16_t port, int status, std::chrono::milliseconds limit = 5s) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        auto a = httpGet(port, "/ready");
        if (a && a->status == status) return true;
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::set<std::string> modelLabels(const seriesMap& s) {
    std::set<std::string> out;
    for (auto& [k, v] : s) {
        size_t at = k.find("{model=\"");
        if (at == std::string::npos) continue;
        at += 8;
        out.insert(k.substr(at, k.find('"', at) - at));
    }
    return out;
}

}  // namespace

// A reload whose list changed drains the link: it stays up but is not ready,
// and says why. The drain's bound cuts the request still running, which counts
// as failed (not as cancelled by the hub). The new link serves again, and the
// model the new list dropped leaves the exposition.
TEST(Monitoring, AReloadDrainIsNotReadyAndCountsWhatItCutAsFailed) {
    auto r = startRig(rigWith({"DRAIN_TIMEOUT=1500ms"}));
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const uint16_t port = r->metricsPort;
    const std::string held = rid('h');
    ASSERT_TRUE(holdRequest(px, held, "m-b", "never"));
    ASSERT_TRUE(modelLabels(*scrape(port)).count("m-b"));

    mockllm::setHandler(*r->up,
                        [base = upstream()](const mockllm::request& rq, mockllm::responder& out) {
                            if (rq.target == "/v1/models")
                                return mockllm::answerModelList(out, {"m-a", "m-c"});
                            base(rq, out);
                        });
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitReady(port, 503)) << r->child.err;
    readiness during = readState(port);
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(during.body, "not ready: draining the link for a model reload\n");
    EXPECT_EQ(during.linkUp, 1);
    EXPECT_EQ(during.draining, 1);
    // New requests are refused meanwhile.
    const std::string late = rid('l');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(late, chatBody("m-a", "plain"))));
    EXPECT_TRUE(linkrig::waitExact(px, 0, linkrig::errorMsg(late)));

    // The bound cuts the held request; the new link announces the new list.
    ASSERT_TRUE(waitEnd(px, 0, held));
    ASSERT_TRUE(fakeProxy::waitMessages(px, 1, 1, 10s)) << r->child.err;
    ASSERT_TRUE(waitReady(port, 200));
    readiness after = readState(port);
    EXPECT_EQ(after.body, "ready\n");
    EXPECT_EQ(after.linkUp, 1);
    EXPECT_EQ(after.draining, 0);
    auto s = scrape(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(modelLabels(*s), (std::set<std::string>{"m-a", "m-c"}));
    EXPECT_EQ(s->at("connector_drains_total{cause=\"reload\"}"), 1);
}

// The same cut while m-b is still advertised: it counts as failed.
TEST(Monitoring, RequestsCutAtTheEndOfADrainCountAsFailed) {
    auto r = startRig(rigWith({"DRAIN_TIMEOUT=1s"}));
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const std::string held = rid('h');
    ASSERT_TRUE(holdRequest(px, held, "m-b", "never"));
    mockllm::setHandler(*r->up,
                        [base = upstream()](const mockllm::request& rq, mockllm::responder& out) {
                            if (rq.target == "/v1/models")
                                return mockllm::answerModelList(out, {"m-a", "m-b", "m-c"});
                            base(rq, out);
                        });
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(waitEnd(px, 0, held));
    ASSERT_TRUE(fakeProxy::waitMessages(px, 1, 1, 10s)) << r->child.err;
    ASSERT_TRUE(waitSeries(r->metricsPort, "connector_requests_running", 0, 5s));
    auto s = scrape(r->metricsPort);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at(reqSeries("m-b", "failed")), 1) << describe(*s);
    EXPECT_EQ(s->at(reqSeries("m-b", "cancelled")), 0) << describe(*s);
}

// A stop's drain without systemd: the link is up and finishing its requests,
// and readiness says it is stopping.
TEST(Monitoring, AStopDrainIsNotReadyWithoutSystemd) {
    auto r = startRig(rigWith({"DRAIN_TIMEOUT=30s"}));
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const uint16_t port = r->metricsPort;
    const std::string held = rid('h');
    ASSERT_TRUE(holdRequest(px, held, "m-a", "stop"));
    EXPECT_EQ(readState(port).status, 200);
    sendSignal(r->child, SIGTERM);
    ASSERT_TRUE(waitReady(port, 503)) << r->child.err;
    readiness during = readState(port);
    EXPECT_EQ(during.body, "not ready: stopping\n");
    EXPECT_EQ(during.linkUp, 1);
    EXPECT_EQ(during.draining, 1);
    mockllm::openGate(*r->up, "stop");
    EXPECT_TRUE(waitEnd(px, 0, held));
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    EXPECT_TRUE(fakeProxy::connection(px, 0).messages.size() >= 3);
}

// METRICS_ADDR beyond loopback gets a warning at start; loopback does not.
TEST(Monitoring, AnAddressBeyondLoopbackIsWarnedAbout) {
    const std::string warning =
        " WARNING: METRICS_ADDR is not a loopback address; the endpoint has no authentication";
    auto local = startRig();
    ASSERT_TRUE(local);
    auto wide =
        startRig(rigWith({"METRICS_ADDR=0.0.0.0:" + std::to_string(freePort())}, metricsAddr::off));
    ASSERT_TRUE(wide);
    // Both have linked: every start-up line is out. The ws warning comes first.
    for (auto* c : {&local->child, &wide->child}) {
        sendSignal(*c, SIGTERM);
        EXPECT_EQ(waitExit(*c, 10s), 0);
    }
    auto lines = stderrLines(wide->child);
    ASSERT_EQ(lines.size(), 2u) << wide->child.err;
    EXPECT_TRUE(lines[0].ends_with(" WARNING: ws is unencrypted; use only for local development"));
    EXPECT_TRUE(lines[1].ends_with(warning)) << lines[1];
    EXPECT_EQ(local->child.err.find("METRICS_ADDR"), std::string::npos) << local->child.err;
}

// Odd but legal requests: a body (never read) still gets its 404 or 405 and the
// connection closes; the absolute form of a target is understood.
TEST(Monitoring, BodiesAndAbsoluteTargets) {
    auto r = startRig();
    ASSERT_TRUE(r);
    const uint16_t port = r->metricsPort;
    const std::string p = std::to_string(port);
    struct row {
        std::string request;
        int status;
    };
    const std::vector<row> rows = {
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"POST /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\nhello", 405},
        {"PUT /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 405},
        {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 404},
        {"GET /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200},
        {"GET http://127.0.0.1:" + p + "/ready HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET HTTP://127.0.0.1:" + p + "/metrics?x HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET http://127.0.0.1:" + p + " HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    };
    for (auto& c : rows) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        std::string got;
        bool closed = closedByPeer(fd, 5s, &got);
        close(fd);
        auto rs = parseReplies(got);
        ASSERT_GE(rs.size(), 1u) << got;
        EXPECT_EQ(rs[0].status, c.status) << got;
        if (c.request.find("Content-Length: 5") != std::string::npos ||
            c.request.find("chunked") != std::string::npos ||
            c.request.find("99999") != std::string::npos) {
            EXPECT_TRUE(closed);
            EXPECT_EQ(rs.size(), 1u);
        }
        if (c.status == 200 && c.request.find("/metrics") != std::string::npos) {
            EXPECT_TRUE(rs[0].body.starts_with("# HELP ")) << rs[0].body.substr(0, 80);
        }
    }
}

// ---- Abuse of the endpoint while requests stream ----

// Garbage, an oversized head, idle connections beyond the limit, a client that
// sends one byte per second, pipelined requests and a client that never reads:
// each gets its answer or is closed in time, every request relayed meanwhile
// arrives whole, and memory and descriptors return to their level.
TEST(Monitoring, EndpointAbuseLeavesTheRelayUndisturbed) {
    auto r = startRig();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const uint16_t port = r->metricsPort;
    const pid_t pid = r->child.pid;

    // Warm up the paths the abuse takes, then note the idle level.
    const std::string warm = rid('w');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(warm, chatBody("m-a", "plain"))));
    ASSERT_TRUE(waitEnd(px, 0, warm));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(scrape(port));
    std::this_thread::sleep_for(300ms);
    const long idleRss = procfs::statusKiB(pid, "VmRSS:");
    const int idleFds = procfs::openFds(pid);

    std::atomic<bool> abuseDone{false};
    std::vector<std::string> problems;
    std::thread abuse([&] {
        auto problem = [&](std::string p) { problems.push_back(std::move(p)); };
        {  // garbage: 400, then closed
            int fd = connectTo(port);
            sendAll(fd, std::string("\x16\x03\x01\x02\x00garbage\xff\r\n\r\n", 18));
            std::string got;
            if (!closedByPeer(fd, 5s, &got)) problem("garbage: not closed");
            if (!got.starts_with("HTTP/1.1 400 ")) problem("garbage: answered " + got);
            close(fd);
        }
        {  // a head over the limit: 431 (or a reset once the answer is out), then closed
            int fd = connectTo(port);
            sendAll(fd, "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n");
            std::string got;
            if (!closedByPeer(fd, 5s, &got)) problem("oversized head: not closed");
            if (!got.empty() && !got.starts_with("HTTP/1.1 431 "))
                problem("oversized head: answered " + got.substr(0, 40));
            close(fd);
        }
        {  // idle connections: beyond the first few they are closed at once, the rest in time
            std::vector<int> fds;
            for (int i = 0; i < 20; ++i)
                fds.push_back(connectTo(port));
            int closedSoon = 0;
            for (int fd : fds)
                closedSoon += closedByPeer(fd, 100ms) ? 1 : 0;
            if (closedSoon < 16)
                problem("idle: only " + std::to_string(closedSoon) + " closed at once");
            for (int fd : fds) {
                if (!closedByPeer(fd, 8s)) problem("idle: one stayed open");
                close(fd);
            }
        }
        {  // one byte per second: closed before the head is complete
            int fd = connectTo(port);
            const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            bool closed = false;
            for (size_t i = 0; i < head.size() && !closed; ++i) {
                if (send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                closed = closedByPeer(fd, 1s);
            }
            if (!closed && !closedByPeer(fd, 2s)) problem("slow head: not closed");
            close(fd);
        }
        {  // pipelined: three answers in order, then closed as asked
            int fd = connectTo(port);
            sendAll(fd,
                    "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            std::string got;
            if (!closedByPeer(fd, 5s, &got)) problem("pipelined: not closed");
            auto rs = parseReplies(got);
            if (rs.size() != 3 || rs[0].status != 200 || rs[1].status != 200 ||
                rs[2].status != 404 || !rs[1].body.starts_with("# HELP "))
                problem("pipelined: " + std::to_string(rs.size()) + " answers");
            close(fd);
        }
        {  // never reads: many answers pile up, the write deadline closes it
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            std::string many;
            for (int i = 0; i < 3000; ++i)
                many += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            timeval tv{3, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sendAll(fd, many);  // may stop early: the server stops reading while it writes
            std::this_thread::sleep_for(7s);
            if (!closedByPeer(fd, 5s)) problem("never reads: not closed");
            close(fd);
        }
        abuseDone = true;
    });

    // Requests stream the whole time, one after the other.
    int served = 0;
    while (!abuseDone) {
        const std::string uid = std::string(50, 'r') + std::to_string(10000000000000 + served);
        ASSERT_TRUE(
            fakeProxy::sendText(px, 0, requestMsg(uid, chatBody("m-a", "slow", ",\"tokens\":20"))));
        bool ended = waitEnd(px, 0, uid);
        if (!ended) {
            abuse.join();
            FAIL() << "request " << served << " did not end";
        }
        auto ms = fakeProxy::connection(px, 0).messages;
        EXPECT_EQ(linkrig::chunkBytes(ms, uid), linkrig::streamBytes({.tokens = 20})) << served;
        EXPECT_TRUE(std::any_of(ms.begin(), ms.end(), [&](auto& m) {
            return m.starts_with("{\"type\":\"done\",\"id\":\"" + uid + "\"");
        })) << served;
        ++served;
    }
    abuse.join();
    for (auto& p : problems)
        ADD_FAILURE() << p;
    EXPECT_GE(served, 10);

    auto ready = httpGet(port, "/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    std::this_thread::sleep_for(300ms);
    const long rss = procfs::statusKiB(pid, "VmRSS:");
    const int fds = procfs::openFds(pid);
    std::fprintf(stderr, "idle %ld KiB / %d fds; after abuse %ld KiB / %d fds; %d requests\n",
                 idleRss, idleFds, rss, fds, served);
    EXPECT_LE(fds, idleFds + 2);  // the upstream pool may hold idle connections
#if !TESTS_UNDER_ASAN
    EXPECT_LE(rss, idleRss + 1024);
#endif
}

// Four clients that send their heads a byte at a time (and come back when cut)
// and two scrapers in a loop hold the endpoint for six seconds: readiness
// probes are still answered, and requests relayed meanwhile arrive whole.
TEST(Monitoring, SlowClientsAndScrapersLeaveRoomForReadinessProbes) {
    auto r = startRig();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const uint16_t port = r->metricsPort;
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0}, probeFailures{0}, scrapes{0}, slowCuts{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i)
        load.emplace_back([&] {
            const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            while (!stop) {
                int fd = connectTo(port);
                if (fd < 0) continue;
                for (size_t k = 0; k < head.size() && !stop; ++k) {
                    if (send(fd, head.data() + k, 1, MSG_NOSIGNAL) != 1) break;
                    if (closedByPeer(fd, 250ms)) {
                        ++slowCuts;
                        std::this_thread::sleep_for(10ms);
                        break;
                    }
                }
                close(fd);
            }
        });
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&] {
            while (!stop)
                if (scrape(port)) ++scrapes;
        });
    std::this_thread::sleep_for(300ms);  // the slow clients hold their slots
    load.emplace_back([&] {
        while (!stop) {
            auto a = httpGet(port, "/ready");
            ++probes;
            if (!a || a->status != 200) ++probeFailures;
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto until = steady_clock::now() + 6s;
    int served = 0;
    while (steady_clock::now() < until) {
        const std::string uid = std::string(50, 'q') + std::to_string(10000000000000 + served);
        ASSERT_TRUE(
            fakeProxy::sendText(px, 0, requestMsg(uid, chatBody("m-a", "slow", ",\"tokens\":10"))));
        if (!waitEnd(px, 0, uid)) break;
        EXPECT_EQ(linkrig::chunkBytes(fakeProxy::connection(px, 0).messages, uid),
                  linkrig::streamBytes({.tokens = 10}));
        ++served;
    }
    stop = true;
    for (auto& t : load)
        t.join();
    std::fprintf(stderr, "%d probes (%d failed), %d scrapes, %d slow clients cut, %d requests\n",
                 probes.load(), probeFailures.load(), scrapes.load(), slowCuts.load(), served);
    EXPECT_GE(probes, 30);
    EXPECT_LE(probeFailures, 1);
    EXPECT_GE(scrapes, 10);
    EXPECT_GE(slowCuts, 4);
    EXPECT_GE(served, 10);
}

// ---- A real Prometheus server scrapes the connector ----

namespace {

std::string urlEncode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The value of an instant query that yields one sample; nullopt otherwise.
std::optional<double> promQuery(uint16_t port, const std::string& query) {
    auto r = httpGet(port, "/api/v1/query?query=" + urlEncode(query));
    if (!r || r->status != 200) return std::nullopt;
    static const std::regex value(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
    std::smatch m;
    if (!std::regex_search(r->body, m, value)) return std::nullopt;
    if (std::regex_search(m.suffix().first, r->body.cend(), value)) return std::nullopt;
    return std::strtod(m[1].str().c_str(), nullptr);
}

bool waitQuery(uint16_t port, const std::string& query, double want,
               std::chrono::milliseconds limit, std::optional<double>* last) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        *last = promQuery(port, query);
        if (*last && **last == want) return true;
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(250ms);
    }
}

}  // namespace

TEST(Monitoring, PrometheusScrapesTheCountersOfWhatWasRelayed) {
    const char* exe = "/usr/bin/prometheus";
    if (access(exe, X_OK) != 0) GTEST_SKIP() << "prometheus missing (Debian package prometheus)";
    auto r = startRig();
    ASSERT_TRUE(r);

    std::string dir = ::testing::TempDir() + "/connector-prom-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir.data()));
    struct cleanup {
        std::string dir;
        ~cleanup() { std::filesystem::remove_all(dir); }
    } removeDir{dir};
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n  - job_name: connector\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << r->metricsPort << "']\n";
    const uint16_t promPort = freePort();
    childProcess prom =
        spawnChild({"/bin/sh", "-c",
                    std::string("exec ") + exe + " --config.file=" + dir + "/prometheus.yml" +
                        " --storage.tsdb.path=" + dir + "/data --web.listen-address=127.0.0.1:" +
                        std::to_string(promPort) + " > " + dir + "/prometheus.log 2>&1"},
                   {"PATH=/usr/bin:/bin", "HOME=" + dir});
    struct stopper {
        childProcess& c;
        ~stopper() {
            sendSignal(c, SIGTERM);
            waitExit(c, 15s);
            reap(c);
        }
    } stopProm{prom};
    auto promLog = [&] {
        std::ifstream in(dir + "/prometheus.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Prometheus is up and has scraped the connector at least once.
    std::optional<double> last;
    ASSERT_TRUE(waitQuery(promPort, "up{job=\"connector\"}", 1, 60s, &last)) << promLog();

    // Several streamed requests with their own usage records.
    double prompt = 0, completion = 0, bytes = 0;
    for (int i = 0; i < 6; ++i) {
        std::string id = rid(char('a' + i));
        const int p = 10 + i * 7, c = 3 + i * 5;
        ASSERT_TRUE(fakeProxy::sendText(
            *r->px, 0,
            requestMsg(id, chatBody("m-a", "plain",
                                    ",\"tokens\":" + std::to_string(4 + i) +
                                        ",\"prompt\":" + std::to_string(p) +
                                        ",\"completion\":" + std::to_string(c)))));
        ASSERT_TRUE(waitEnd(*r->px, 0, id));
        prompt += p;
        completion += c;
        auto got = linkrig::chunkBytes(fakeProxy::connection(*r->px, 0).messages, id);
        ASSERT_TRUE(got);
        bytes += double(got->size());
    }
    // One refusal of a model that is not advertised.
    ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(rid('z'), chatBody("x", "plain"))));
    ASSERT_TRUE(waitEnd(*r->px, 0, rid('z')));

    EXPECT_TRUE(
        waitQuery(promPort, "connector_prompt_tokens_total{model=\"m-a\"}", prompt, 20s, &last))
        << (last ? *last : -1);
    EXPECT_TRUE(waitQuery(promPort, "connector_completion_tokens_total{model=\"m-a\"}", completion,
                          5s, &last))
        << (last ? *last : -1);
    EXPECT_TRUE(waitQuery(promPort, "connector_requests_total{model=\"m-a\",outcome=\"done\"}", 6,
                          5s, &last))
        << (last ? *last : -1);
    EXPECT_TRUE(waitQuery(promPort, "connector_requests_total{model=\"\",outcome=\"refused\"}", 1,
                          5s, &last))
        << (last ? *last : -1);
    EXPECT_TRUE(waitQuery(promPort, "connector_relayed_bytes_total", bytes, 5s, &last))
        << (last ? *last : -1);
    EXPECT_TRUE(waitQuery(promPort, "connector_request_duration_seconds_count", 6, 5s, &last));
    EXPECT_TRUE(waitQuery(promPort, "connector_link_up", 1, 5s, &last));
    EXPECT_TRUE(waitQuery(promPort, "count(process_resident_memory_bytes > 0)", 1, 5s, &last));
}

// ---- systemd notify ----

namespace {

struct datagram {
    steady_clock::time_point at;
    std::string text;
};

// A datagram socket the test owns: a path, or an abstract name when it starts with '@'. A
// thread of its own receives and timestamps every datagram as it arrives.
struct notifySocket {
    int fd = -1;
    std::string name;
    std::string dir;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<datagram> all;  // everything received, in order
    std::vector<bool> matched;  // per datagram: taken by a wait already
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{false};  // while set, nothing is read: the queue fills
    std::thread reader;

    explicit notifySocket(bool abstract, bool held = false) : hold(held) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        socklen_t len;
        if (abstract) {
            name = "@connector-notify-test-" + std::to_string(getpid());
            std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
            len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            dir = ::testing::TempDir() + "/connector-notify-XXXXXX";
            if (!mkdtemp(dir.data())) return;
            name = dir + "/notify";
            std::memcpy(a.sun_path, name.c_str(), name.size() + 1);
            len = sizeof a;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        reader = std::thread([this] {
            while (!stop) {
                if (hold) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) continue;
                std::lock_guard lk(mu);
                all.push_back({steady_clock::now(), std::string(buf, size_t(n))});
                matched.push_back(false);
                cv.notify_all();
            }
        });
    }
    ~notifySocket() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Waits for a datagram not taken by an earlier wait that satisfies `want`, and takes it.
    bool waitFor(const std::function<bool(const std::string&)>& want,
                 std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] {
            for (size_t i = 0; i < all.size(); ++i)
                if (!matched[i] && want(all[i].text)) {
                    matched[i] = true;
                    return true;
                }
            return false;
        });
    }
    bool waitLine(const std::string& line, std::chrono::milliseconds limit) {
        return waitFor(
            [&](const std::string& t) {
                return ("\n" + t + "\n").find("\n" + line + "\n") != std::string::npos;
            },
            limit);
    }
    bool waitStatusPrefix(const std::string& prefix, std::chrono::milliseconds limit) {
        return waitFor(
            [&](const std::string& t) {
                return ("\n" + t).find("\nSTATUS=" + prefix) != std::string::npos;
            },
            limit);
    }
    std::vector<datagram> received() {
        std::lock_guard lk(mu);
        return all;
    }
    // Sends datagrams of its own to the socket until its queue is full.
    int fill() {
        int tx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        socklen_t len =
            socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        int n = 0;
        while (n < 100000 &&
               sendto(tx, "FILL=1", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), len) == 6)
            ++n;
        close(tx);
        return n;
    }
};

std::string joined(const std::vector<datagram>& ds) {
    std::string s;
    for (auto& d : ds)
        s += "[" + d.text + "] ";
    return s;
}

}  // namespace

TEST(Notify, ReadyStatusWatchdogAndStoppingReachTheSocket) {
    notifySocket ns(false);
    ASSERT_GE(ns.fd, 0);
    auto up = mockllm::startServer({.onRequest = upstream()});
    ASSERT_TRUE(up);
    // The hub refuses the first dial: readiness must not wait for a link.
    auto px = fakeProxy::start({.answer = [](int i) {
        return i == 0 ? fakeProxy::upgradeAnswer::unauthorized : fakeProxy::upgradeAnswer::accept;
    }});
    ASSERT_TRUE(px);
    std::vector<std::string> env = {"PROXY_URL=" + fakeProxy::url(*px),
                                    "SUPPLIER_KEY=sk-n",
                                    "UPSTREAM_URL=" + mockllm::baseUrl(*up),
                                    "NOTIFY_SOCKET=" + ns.name,
                                    "WATCHDOG_USEC=2000000",
                                    "PATH=/usr/bin:/bin"};
    // WATCHDOG_PID names the process itself: the shell's pid is the connector's after exec.
    childProcess c = spawnChild(
        {"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\" -concurrency 2", connectorExe()}, env);
    struct reaper {
        childProcess& c;
        ~reaper() { reap(c); }
    } reapLater{c};

    ASSERT_TRUE(ns.waitLine("READY=1", 10s)) << joined(ns.received()) << c.err;
    // Discovery came first; the hub had not been reached successfully yet.
    EXPECT_FALSE(mockllm::requests(*up).empty());
    EXPECT_EQ(fakeProxy::connection(*px, 0).messages.size(), 0u);
    EXPECT_TRUE(ns.waitStatusPrefix("hub unreachable; next attempt in ", 10s))
        << joined(ns.received());
    EXPECT_TRUE(ns.waitStatusPrefix("linked; 0/2 requests running; 0 done, 0 tokens", 10s))
        << joined(ns.received());

    const std::string id = rid('n');
    ASSERT_TRUE(fakeProxy::waitMessages(*px, 1, 1, 10s));
    ASSERT_TRUE(fakeProxy::sendText(
        *px, 1, requestMsg(id, chatBody("m-a", "plain", ",\"prompt\":17,\"completion\":5"))));
    ASSERT_TRUE(waitEnd(*px, 1, id));
    EXPECT_TRUE(ns.waitStatusPrefix("linked; 0/2 requests running; 1 done, 22 tokens", 5s))
        << joined(ns.received());

    fakeProxy::closeConnection(*px, 1);
    EXPECT_TRUE(ns.waitStatusPrefix("link lost (disconnected); next attempt in ", 5s))
        << joined(ns.received());
    EXPECT_TRUE(ns.waitStatusPrefix("linked; ", 10s)) << joined(ns.received());

    sendSignal(c, SIGTERM);
    EXPECT_TRUE(ns.waitLine("STOPPING=1", 5s)) << joined(ns.received());
    EXPECT_EQ(waitExit(c, 10s), 0);

    // WATCHDOG=1 at half the interval (1 s): never a gap of the whole interval.
    const std::vector<datagram> got = ns.received();
    std::vector<steady_clock::time_point> pings;
    for (auto& d : got)
        if (d.text == "WATCHDOG=1") pings.push_back(d.at);
    ASSERT_GE(pings.size(), 4u) << joined(got);
    double maxGap = 0;
    for (size_t i = 1; i < pings.size(); ++i)
        maxGap = std::max(maxGap, std::chrono::duration<double>(pings[i] - pings[i - 1]).count());
    const double mean = std::chrono::duration<double>(pings.back() - pings.front()).count() /
                        double(pings.size() - 1);
    EXPECT_GT(mean, 0.7) << joined(got);
    EXPECT_LT(mean, 1.5) << joined(got);
    EXPECT_LT(maxGap, 2.0) << joined(got);
    // The order of the reports.
    size_t ready = 0, stopping = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].text.starts_with("READY=1")) ready = i + 1;
        if (got[i].text.starts_with("STOPPING=1")) stopping = i + 1;
    }
    EXPECT_GT(ready, 0u);
    EXPECT_GT(stopping, ready);
}

// An abstract socket name works; a watchdog meant for another process is not ours to feed.
TEST(Notify, AbstractSocketAndAWatchdogOfAnotherProcess) {
    notifySocket ns(true);
    ASSERT_GE(ns.fd, 0);
    auto r = linkrig::startRig(upstream(), {.key = "sk-n",
                                            .env = {"NOTIFY_SOCKET=" + ns.name,
                                                    "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"}});
    ASSERT_TRUE(r);
    childProcess& c = r->child;
    ASSERT_TRUE(ns.waitLine("READY=1", 10s)) << joined(ns.received()) << c.err;
    EXPECT_TRUE(ns.waitStatusPrefix("linked; 0/1 requests running", 10s)) << joined(ns.received());
    EXPECT_FALSE(ns.waitLine("WATCHDOG=1", 1500ms)) << joined(ns.received());
    sendSignal(c, SIGTERM);
    EXPECT_TRUE(ns.waitLine("STOPPING=1", 5s)) << joined(ns.received());
    EXPECT_EQ(waitExit(c, 10s), 0);
}

// READY=1 that meets a full queue is sent again once there is room: systemd
// would otherwise wait for it until the start times out.
TEST(Notify, ReadyGetsThroughAFullQueue) {
    notifySocket ns(false, true);
    ASSERT_GE(ns.fd, 0);
    const int filled = ns.fill();
    ASSERT_GT(filled, 0);
    ASSERT_LT(filled, 100000);
    auto r = linkrig::startRig(upstream(), {.key = "sk-n", .env = {"NOTIFY_SOCKET=" + ns.name}});
    ASSERT_TRUE(r);
    childProcess& c = r->child;
    // Linked: READY=1 was due long ago, and met the full queue.
    ASSERT_TRUE(fakeProxy::waitMessages(*r->px, 0, 1, 10s)) << c.err;
    std::this_thread::sleep_for(300ms);
    ns.hold = false;
    EXPECT_TRUE(ns.waitLine("READY=1", 5s)) << joined(ns.received());
    // STOPPING=1 too, even when the queue is full as the process ends.
    ns.hold = true;
    std::this_thread::sleep_for(50ms);
    ns.fill();
    sendSignal(c, SIGTERM);
    std::this_thread::sleep_for(300ms);
    ns.hold = false;
    EXPECT_TRUE(ns.waitLine("STOPPING=1", 5s)) << joined(ns.received());
    EXPECT_EQ(waitExit(c, 10s), 0);
}

// A watchdog of 1 µs is no busy loop: pings come at most every 50 ms.
TEST(Notify, ATinyWatchdogIntervalPingsNoMoreOftenThanTheFloor) {
    notifySocket ns(false);
    ASSERT_GE(ns.fd, 0);
    auto r = linkrig::startRig(
        upstream(), {.key = "sk-n", .env = {"NOTIFY_SOCKET=" + ns.name, "WATCHDOG_USEC=1"}});
    ASSERT_TRUE(r);
    childProcess& c = r->child;
    ASSERT_TRUE(ns.waitLine("READY=1", 10s)) << joined(ns.received()) << c.err;
    std::this_thread::sleep_for(1s);
    sendSignal(c, SIGTERM);
    EXPECT_EQ(waitExit(c, 10s), 0);
    std::vector<steady_clock::time_point> pings;
    for (auto& d : ns.received())
        if (d.text == "WATCHDOG=1") pings.push_back(d.at);
    ASSERT_GE(pings.size(), 5u);
    const double span = std::chrono::duration<double>(pings.back() - pings.front()).count();
    // At most one ping per 50 ms over the span (and one at each end).
    EXPECT_LE(double(pings.size()), span / 0.05 + 2)
        << pings.size() << " pings in " << span << " s";
}

// ---- Waiting for the model server at start (UPSTREAM_WAIT) ----

const std::string waitingLine =
    "model discovery request failed; waiting for the model server, next try in ";

// A model server that comes up late: the connector tries again with a line each, tells /ready
// and systemd why it is not ready (extending systemd's start timeout past each next try, never
// claiming READY=1), then starts as usual once the server lists its models.
TEST(ModelServer, StartUpWaitsForALateServerThenLinks) {
    notifySocket ns(false);
    ASSERT_GE(ns.fd, 0);
    const uint16_t upPort = freePort();
    const uint16_t metricsPort = freePort();
    auto px = fakeProxy::start({});
    ASSERT_TRUE(px);
    childProcess c = spawnConnector(
        {}, {"PROXY_URL=" + fakeProxy::url(*px), "SUPPLIER_KEY=sk-w",
             "UPSTREAM_URL=http://127.0.0.1:" + std::to_string(upPort), "UPSTREAM_WAIT=1m",
             "METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort), "NOTIFY_SOCKET=" + ns.name});
    struct reaper {
        childProcess& c;
        ~reaper() { reap(c); }
    } reapLater{c};

    ASSERT_TRUE(waitForStderr(c, waitingLine, 10s)) << c.err;
    auto ready = httpGet(metricsPort, "/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "not ready: waiting for the model server\n");
    std::string extend;
    ASSERT_TRUE(ns.waitFor(
        [&](const std::string& t) {
            if (!t.starts_with("EXTEND_TIMEOUT_USEC=")) return false;
            extend = t;
            return true;
        },
        5s))
        << joined(ns.received());
    // The first try is 1 s (plus up to 1 s of jitter) away, and 45 s are allowed beyond it.
    const long long usec = std::stoll(extend.substr(extend.find('=') + 1));
    EXPECT_GE(usec, 45'000'000) << extend;
    EXPECT_LE(usec, 47'000'000) << extend;
    EXPECT_TRUE(ns.waitStatusPrefix("waiting for the model server; next try in ", 5s))
        << joined(ns.received());

    // Up at last, after at least two failed tries: the next try finds it.
    auto secondLine = [&] {
        size_t first = c.err.find(waitingLine);
        return first != std::string::npos &&
               c.err.find(waitingLine, first + waitingLine.size()) != std::string::npos;
    };
    // (A text the connector never writes: each call reads its output for 50 ms.)
    for (auto end = steady_clock::now() + 10s; !secondLine() && steady_clock::now() < end;)
        waitForStderr(c, "\x01", 50ms);
    ASSERT_TRUE(secondLine()) << c.err;
    for (auto& d : ns.received())
        EXPECT_EQ(d.text.find("READY=1"), std::string::npos) << "before the server is up";
    EXPECT_EQ(httpGet(metricsPort, "/ready")->status, 503);
    auto up = mockllm::startServer({.onRequest = upstream(), .port = upPort});
    ASSERT_TRUE(up);
    ASSERT_TRUE(linkrig::waitHello(*px, 0, 1, 15s)) << c.err;
    EXPECT_TRUE(ns.waitLine("READY=1", 5s)) << joined(ns.received());
    EXPECT_TRUE(waitReady(metricsPort, 200)) << c.err;
    sendSignal(c, SIGTERM);
    EXPECT_EQ(waitExit(c, 10s), 0);
    // One line per failed try, and nothing else but the start-up warning.
    auto lines = stderrLines(c);
    ASSERT_GE(lines.size(), 3u) << c.err;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(waitingLine), std::string::npos) << lines[i];
}

// A wait that ends without the server is the usual fatal line (exit 1); a stop during the wait
// is a clean exit (0) without it. Without UPSTREAM_WAIT the first failure is fatal at once.
TEST(ModelServer, AWaitThatRunsOutIsFatalAndAStopEndsItCleanly) {
    const std::string nowhere = "UPSTREAM_URL=http://127.0.0.1:" + std::to_string(freePort());
    const std::vector<std::string> base = {"PROXY_URL=ws://127.0.0.1:9/supply", "SUPPLIER_KEY=k",
                                           nowhere};
    auto with = [&](std::string wait) {
        auto env = base;
        if (!wait.empty()) env.push_back("UPSTREAM_WAIT=" + wait);
        return spawnConnector({}, env);
    };
    auto start = steady_clock::now();
    childProcess runsOut = with("2500ms");
    childProcess stopped = with("forever");
    childProcess plain = with("");
    childProcess zero = with("0");

    for (childProcess* c : {&plain, &zero}) {
        EXPECT_EQ(waitExit(*c, 10s), 1);
        auto ls = stderrLines(*c);
        ASSERT_EQ(ls.size(), 2u) << c->err;  // the ws warning, then the fatal line
        EXPECT_TRUE(linkrig::isLogLine(ls[1], "model discovery request failed")) << ls[1];
    }

    ASSERT_TRUE(waitForStderr(stopped, waitingLine, 10s)) << stopped.err;
    sendSignal(stopped, SIGTERM);
    EXPECT_EQ(waitExit(stopped, 5s), 0);
    for (auto& l : stderrLines(stopped))
        EXPECT_FALSE(linkrig::isLogLine(l, "model discovery request failed")) << l;

    EXPECT_EQ(waitExit(runsOut, 15s), 1);
    // Tries at about 0, 1, 3 s: the last one at the end of the wait (2.5 s).
    EXPECT_GE(steady_clock::now() - start, 2500ms);
    auto ls = stderrLines(runsOut);
    ASSERT_GE(ls.size(), 4u) << runsOut.err;
    EXPECT_TRUE(linkrig::isLogLine(ls.back(), "model discovery request failed")) << ls.back();
    for (size_t i = 1; i + 1 < ls.size(); ++i)
        EXPECT_NE(ls[i].find(waitingLine), std::string::npos) << ls[i];
}

// ---- Checks of the model server (UPSTREAM_CHECK_INTERVAL) ----

// Series `name` of the endpoint, -1 when missing.
double seriesValue(uint16_t port, const std::string& name) {
    auto s = scrape(port);
    return s && s->count(name) ? s->at(name) : -1;
}

// Until /live answers `status` (0: until it does not answer at all).
bool waitLive(uint16_t port, int status, std::chrono::milliseconds limit = 5s) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        auto a = httpGet(port, "/live");
        if (status == 0 ? !a : (a && a->status == status && a->body == "live\n")) return true;
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// /live says the process's loop turns, whatever the link and the model server do: 200 while
// start-up waits for the model server, while it is down, while the hub restarts and while a
// stop drains, where /ready follows each of them; a loop that cannot turn does not answer.
TEST(Monitoring, LiveStaysUpThroughWhatReadinessFollows) {
    const uint16_t upPort = freePort();
    auto st = std::make_shared<linkrig::upstreamState>();
    auto up = mockllm::startServer({.onRequest = linkrig::upstream(st), .port = upPort});
    ASSERT_TRUE(up);
    mockllm::stop(*up);  // not there yet when the connector starts
    rigOptions o = rigWith({"UPSTREAM_WAIT=forever", "UPSTREAM_CHECK_INTERVAL=1s",
                            "DRAIN_TIMEOUT=30s"});
    o.waitForHello = false;
    // The hub's restart: the two dials after the second link are refused.
    o.proxy.answer = [](int i) {
        return i == 2 || i == 3 ? fakeProxy::upgradeAnswer::unauthorized
                                : fakeProxy::upgradeAnswer::accept;
    };
    auto r = linkrig::startRig(*up, o);
    ASSERT_TRUE(r);
    const uint16_t port = r->metricsPort;
    auto& px = *r->px;
    mockllm::serverHandle back;
    const auto serverBack = [&] {
        back = mockllm::startServer({.onRequest = linkrig::upstream(st), .port = upPort});
        return back != nullptr;
    };
    struct phase {
        const char* name;
        std::function<bool()> enter;  // brings the phase about; true once it is there
        int ready;
    };
    const std::vector<phase> phases = {
        {"waiting at start for the model server",
         [&] { return waitForStderr(r->child, "; waiting for the model server, next try in", 10s); },
         503},
        {"linked", [&] { return serverBack() && linkrig::waitHello(px, 0, 2, 15s); }, 200},
        {"the model server down",
         [&] {
             mockllm::stop(*back);
             return linkrig::waitLog(r->child,
                                     "model server down: 3 checks failed in a row (model "
                                     "discovery request failed)",
                                     1, 15s);
         },
         503},
        {"linked again", [&] { return serverBack() && linkrig::waitHello(px, 1, 2, 15s); }, 200},
        {"the hub restarting",
         [&] {
             fakeProxy::resetConnection(px, 1);
             return fakeProxy::waitConnections(px, 3, 10s);  // the first refused dial
         },
         503},
        {"linked once more", [&] { return linkrig::waitHello(px, 4, 2, 15s); }, 200},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(p.enter()) << r->child.err;
        EXPECT_TRUE(waitReady(port, p.ready)) << r->child.err;
        EXPECT_TRUE(waitLive(port, 200, 1s));
    }
    // A loop that does not turn (the process stopped) answers nothing; the probe's own time
    // limit fails it. Going on, it answers again.
    ASSERT_TRUE(stopChild(r->child));
    EXPECT_TRUE(waitLive(port, 0, 1s));
    sendSignal(r->child, SIGCONT);
    EXPECT_TRUE(waitLive(port, 200));

    // A stop's drain: not ready, alive until the end.
    const std::string held = rid('h');
    const std::string body = chatBody("m-a", "gate", ",\"gate\":\"stop\"");
    ASSERT_TRUE(fakeProxy::sendText(px, 4, requestMsg(held, body)));
    ASSERT_TRUE(waitMsgs(px, 4, [&](const msgs& ms) { return hasChunk(ms, held); }));
    sendSignal(r->child, SIGTERM);
    ASSERT_TRUE(waitReady(port, 503)) << r->child.err;
    EXPECT_EQ(httpGet(port, "/ready")->body, "not ready: stopping\n");
    EXPECT_TRUE(waitLive(port, 200, 1s));
    mockllm::openGate(*back, "stop");
    EXPECT_TRUE(waitEnd(px, 4, held));
    EXPECT_EQ(waitExit(r->child, 10s), 0);
}

// A model server that dies: after 3 failed checks it counts as down (a line, /ready 503, the
// gauge at 0), the link closes and no new one is dialed; back on the same port, the next check
// finds it, with a line, and a new link says hello.
TEST(ModelServer, ADeadServerClosesTheLinkUntilAChecksFindsItBack) {
    const uint16_t upPort = freePort();
    auto st = std::make_shared<linkrig::upstreamState>();
    auto up = mockllm::startServer({.onRequest = linkrig::upstream(st), .port = upPort});
    ASSERT_TRUE(up);
    auto r = linkrig::startRig(*up, {.key = "sk-c",
                                     .env = {"UPSTREAM_CHECK_INTERVAL=1s"},
                                     .metrics = metricsAddr::ipv4,
                                     .waitForHello = true});
    ASSERT_TRUE(r);
    const uint16_t mp = r->metricsPort;
    EXPECT_EQ(seriesValue(mp, "connector_upstream_up"), 1);
    ASSERT_TRUE(st->waitModelLists(3, 5s));  // the first discovery and two checks

    mockllm::stop(*up);
    const std::string down =
        "model server down: 3 checks failed in a row (model discovery request failed)";
    ASSERT_TRUE(linkrig::waitLog(r->child, down, 1, 10s)) << r->child.err;
    ASSERT_TRUE(fakeProxy::waitEnded(*r->px, 0, 5s));
    EXPECT_TRUE(waitReady(mp, 503));
    EXPECT_EQ(httpGet(mp, "/ready")->body, "not ready: the model server is down\n");
    EXPECT_EQ(seriesValue(mp, "connector_upstream_up"), 0);
    EXPECT_EQ(seriesValue(mp, "connector_link_up"), 0);
    EXPECT_GE(seriesValue(mp, "connector_upstream_checks_total{outcome=\"failed\"}"), 3);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(fakeProxy::connections(*r->px).size(), 1u) << "dialed while the server was down";
    EXPECT_EQ(linkrig::logCount(r->child, down), 1u);

    st->setModels({"m-a", "m-b", "m-c"});
    auto back = mockllm::startServer({.onRequest = linkrig::upstream(st), .port = upPort});
    ASSERT_TRUE(back);
    ASSERT_TRUE(linkrig::waitLog(r->child, "model server back: 3 models", 1, 10s)) << r->child.err;
    ASSERT_TRUE(linkrig::waitExact(*r->px, 1, linkrig::helloMsg({"m-a", "m-b", "m-c"}, 1)));
    EXPECT_TRUE(waitReady(mp, 200));
    EXPECT_EQ(seriesValue(mp, "connector_upstream_up"), 1);
    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
}

// A list that changes while the server runs is announced within an interval, as after SIGHUP;
// a check that fails once changes nothing.
TEST(ModelServer, AChangedListIsAnnouncedWithinAnInterval) {
    auto st = std::make_shared<linkrig::upstreamState>();
    auto r = linkrig::startRig(st, {.key = "sk-c",
                                    .env = {"UPSTREAM_CHECK_INTERVAL=1s"},
                                    .metrics = metricsAddr::ipv4,
                                    .waitForHello = true});
    ASSERT_TRUE(r);
    {
        std::lock_guard lk(st->mu);
        st->failStatus = 503;
    }
    const int lists = st->modelLists();
    ASSERT_TRUE(st->waitModelLists(lists + 1, 5s));
    {
        std::lock_guard lk(st->mu);
        st->failStatus = 0;
    }
    st->setModels({"m-a", "m-b", "m-c"});
    ASSERT_TRUE(linkrig::waitExact(*r->px, 1, linkrig::helloMsg({"m-a", "m-b", "m-c"}, 1), 5s))
        << r->child.err;
    EXPECT_TRUE(linkrig::waitLog(r->child, "models reloaded: 3 models (+1 \u22120)", 1, 2s))
        << r->child.err;
    for (auto& l : stderrLines(r->child))
        EXPECT_EQ(l.find("model server down"), std::string::npos) << l;
    EXPECT_GE(seriesValue(r->metricsPort, "connector_upstream_checks_total{outcome=\"failed\"}"),
              1);
    EXPECT_EQ(seriesValue(r->metricsPort, "connector_upstream_up"), 1);
}

// mockllm as a process of its own, so that SIGSTOP can hang it (connections are taken, nothing
// is answered), a fake hub, and the connector linked to both with `env` added. At the end the
// server goes on (SIGCONT) and both processes are reaped.
struct hangableWorld {
    childProcess server;
    fakeProxy::handle px;
    childProcess connector;

    ~hangableWorld() {
        sendSignal(server, SIGCONT);
        reap(server);
        reap(connector);
    }
};

void startHangable(hangableWorld& w, const std::vector<std::string>& env) {
    w.server = spawnChild({MOCKLLM_EXE, "-port", "0", "-models", "m-a,m-b"}, {});
    ASSERT_TRUE(waitForStdout(w.server, "\n", 10s)) << w.server.err;
    const std::string prefix = "mockllm listening on ";
    ASSERT_NE(w.server.out.find(prefix), std::string::npos) << w.server.out;
    std::string base = w.server.out.substr(w.server.out.find(prefix) + prefix.size());
    base = base.substr(0, base.find('\n'));
    w.px = fakeProxy::start({});
    ASSERT_TRUE(w.px);
    std::vector<std::string> all = {"PROXY_URL=" + fakeProxy::url(*w.px), "SUPPLIER_KEY=sk-h",
                                    "UPSTREAM_URL=" + base};
    all.insert(all.end(), env.begin(), env.end());
    w.connector = spawnConnector({}, all);
    ASSERT_TRUE(linkrig::waitHello(*w.px, 0, 1, 10s)) << w.connector.err;
}

// SIGCONT for a hung server: the check under way finds it back, and a new link says hello.
void expectBack(hangableWorld& w) {
    sendSignal(w.server, SIGCONT);
    ASSERT_TRUE(linkrig::waitLog(w.connector, "model server back: 2 models", 1, 15s))
        << w.connector.err;
    ASSERT_TRUE(linkrig::waitHello(*w.px, 1, 1, 5s))
        << w.connector.err << linkrig::describeConnections(*w.px);
    sendSignal(w.connector, SIGTERM);
    EXPECT_EQ(waitExit(w.connector, 10s), 0);
}

// A server that stops answering (SIGSTOP) while requests arrive: three requests in a row
// without a response head take it down at once (its checks would take far longer), the link
// closes; SIGCONT, and the check under way brings it back.
TEST(ModelServer, AHungServerIsFoundByItsRequests) {
    hangableWorld w;
    startHangable(w, {"UPSTREAM_CHECK_INTERVAL=1s", "UPSTREAM_HEADER_TIMEOUT=500ms"});
    if (HasFatalFailure()) return;
    auto& px = *w.px;
    ASSERT_TRUE(stopChild(w.server));
    const std::string down = "model server down: 3 requests in a row got no answer";
    for (char id : {'x', 'y', 'z'}) {
        ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(rid(id), linkrig::chatBody("m-a"))));
        ASSERT_TRUE(waitEnd(px, 0, rid(id), 5s)) << w.connector.err;
        EXPECT_EQ(linkrig::about(fakeProxy::connection(px, 0).messages, rid(id)),
                  msgs{linkrig::errorMsg(rid(id))});
    }
    ASSERT_TRUE(linkrig::waitLog(w.connector, down, 1, 5s)) << w.connector.err;
    ASSERT_TRUE(fakeProxy::waitEnded(px, 0, 5s));
    expectBack(w);
}

// A hung server (SIGSTOP) that gets no requests, under a header limit of minutes (as for servers
// that load on demand): only checks can find it, and each has its own limit (here the 2 s
// interval), so it is down within 3 x (2 s + 2 s) instead of 3 x (2 s + 30 s).
TEST(ModelServer, AHungServerIsFoundByItsChecksWhateverTheHeaderLimit) {
    hangableWorld w;
    startHangable(w, {"UPSTREAM_CHECK_INTERVAL=2s", "UPSTREAM_HEADER_TIMEOUT=5m"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stopChild(w.server));
    // Three checks of at most 2 s, 2 s apart: about 12 s after the SIGSTOP (with 30 s a check,
    // over 90 s).
    ASSERT_TRUE(waitForStderr(w.connector, "model server down: 3 checks failed in a row", 25s))
        << w.connector.err;
    ASSERT_TRUE(fakeProxy::waitEnded(*w.px, 0, 5s));
    expectBack(w);
}

// With UPSTREAM_HEALTH_PATH a check also needs that path to answer 2xx: an engine that is dead
// while its model list still answers takes the link down all the same, and comes back with it.
TEST(ModelServer, AFailingHealthPathTakesTheServerDown) {
    auto healthy = std::make_shared<std::atomic<bool>>(true);
    auto health = std::make_shared<std::atomic<int>>(0);  // requests for the health path
    auto planned = linkrig::upstream();
    auto handler = [=](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target != "/health") return planned(rq, r);
        ++*health;
        if (*healthy) return mockllm::answer(r, 200, "application/json", "{\"status\":\"ok\"}");
        mockllm::answer(r, 503, "application/json", "{\"status\":\"loading\"}");
    };
    auto r = linkrig::startRig(
        handler, {.key = "sk-hp",
                  .env = {"UPSTREAM_CHECK_INTERVAL=1s", "UPSTREAM_HEALTH_PATH=/health"},
                  .waitForHello = true});
    ASSERT_TRUE(r);
    for (auto end = steady_clock::now() + 5s; *health < 1 && steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(health->load(), 1);
    *healthy = false;
    ASSERT_TRUE(linkrig::waitLog(r->child,
                                 "model server down: 3 checks failed in a row (model server "
                                 "health check returned non-2xx status)",
                                 1, 10s))
        << r->child.err;
    ASSERT_TRUE(fakeProxy::waitEnded(*r->px, 0, 5s));
    *healthy = true;
    ASSERT_TRUE(linkrig::waitLog(r->child, "model server back: 2 models", 1, 5s)) << r->child.err;
    ASSERT_TRUE(linkrig::waitHello(*r->px, 1, 1, 5s)) << r->child.err;
}

// A stop while the model server is down (no link, checks going on) is a clean, prompt exit.
TEST(ModelServer, AStopWhileTheServerIsDownIsClean) {
    auto up = mockllm::startServer({.onRequest = upstream()});
    ASSERT_TRUE(up);
    auto r = linkrig::startRig(
        *up, {.key = "sk-sd", .env = {"UPSTREAM_CHECK_INTERVAL=1s"}, .waitForHello = true});
    ASSERT_TRUE(r);
    mockllm::stop(*up);
    ASSERT_TRUE(linkrig::waitLog(
        r->child, "model server down: 3 checks failed in a row (model discovery request failed)", 1,
        10s))
        << r->child.err;
    ASSERT_TRUE(fakeProxy::waitEnded(*r->px, 0, 5s));
    const auto asked = steady_clock::now();
    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 5s), 0);
    EXPECT_LT(steady_clock::now() - asked, 2s);
}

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
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// ---- Helpers shared in spirit with the link tests ----

const std::vector<std::string> advertised = {"m-a", "m-b"};

std::string rid(char c, size_t n = 64) {
    return std::string(n, c);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// A chat body for `model` that asks the fake upstream for `mode`.
std::string chatBody(std::string_view model, std::string_view mode, std::string_view extra = "") {
    return "{\"model\":" + quote(model) + ",\"stream\":true,\"mode\":" + quote(mode) +
           std::string(extra) + "}";
}

std::string requestMsg(std::string_view id, std::string_view body) {
    return "{\"type\":\"request\",\"id\":" + quote(id) + ",\"body\":" + quote(body) + "}";
}

std::string cancelMsg(std::string_view id) {
    return "{\"type\":\"cancel\",\"id\":" + quote(id) + "}";
}

std::string helloMsg(int capacity) {
    return "{\"type\":\"hello\",\"version\":1,\"models\":[\"m-a\",\"m-b\"],\"capacity\":" +
           std::to_string(capacity) + "}\n";
}

using msgs = std::vector<std::string>;

bool isEnd(const std::string& m, std::string_view id) {
    std::string tail = "\"id\":\"" + std::string(id) + "\"";
    return (m.starts_with("{\"type\":\"done\",") || m.starts_with("{\"type\":\"error\",")) &&
           m.find(tail) != std::string::npos;
}

size_t endsOf(const msgs& ms, std::string_view id) {
    return size_t(std::count_if(ms.begin(), ms.end(), [&](auto& m) { return isEnd(m, id); }));
}

std::string chunkPrefix(std::string_view id) {
    return "{\"type\":\"chunk\",\"id\":\"" + std::string(id) + "\",\"data\":\"";
}

// The decoded bytes of every chunk for `id`.
std::string chunkBytes(const msgs& ms, std::string_view id) {
    std::string all;
    for (auto& m : ms) {
        if (!m.starts_with(chunkPrefix(id))) continue;
        size_t start = chunkPrefix(id).size();
        auto data = fakeProxy::unbase64(std::string_view(m).substr(start, m.size() - start - 3));
        if (data) all += *data;
    }
    return all;
}

long long numberAfter(std::string_view body, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\":";
    size_t at = body.find(k);
    if (at == std::string_view::npos) return -1;
    return std::atoll(std::string(body.substr(at + k.size(), 20)).c_str());
}

std::string stringAfter(std::string_view body, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\":\"";
    size_t at = body.find(k);
    if (at == std::string_view::npos) return {};
    size_t start = at + k.size();
    return std::string(body.substr(start, body.find('"', start) - start));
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

// A loopback port that was free a moment ago.
uint16_t freePort(bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    close(fd);
    return port;
}

// ---- A connector between the fakes, with its endpoint ----

struct rig {
    mockllm::serverHandle up;
    fakeProxy::handle px;
    childProcess child;
    uint16_t metricsPort = 0;
    ~rig() { reap(child); }
};

struct rigOptions {
    int concurrency = 2;
    bool metrics = true;
    bool v6 = false;
    fakeProxy::options proxy{};
    std::vector<std::string> env{};
    bool waitForHello = true;
};

std::unique_ptr<rig> startRig(rigOptions o = {}) {
    auto r = std::make_unique<rig>();
    r->up = mockllm::startServer({.onRequest = upstream()});
    r->px = fakeProxy::start(o.proxy);
    if (!r->up || !r->px) return nullptr;
    std::vector<std::string> env = {"PROXY_URL=" + fakeProxy::url(*r->px),
                                    "SUPPLIER_KEY=sk-metrics-test",
                                    "UPSTREAM_URL=" + mockllm::baseUrl(*r->up)};
    if (o.metrics) {
        r->metricsPort = freePort(o.v6);
        env.push_back(std::string("METRICS_ADDR=") + (o.v6 ? "[::1]:" : "127.0.0.1:") +
                      std::to_string(r->metricsPort));
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    r->child = spawnConnector({"-concurrency", std::to_string(o.concurrency)}, env);
    if (o.waitForHello &&
        !fakeProxy::waitMessagesWhere(
            *r->px, 0,
            [&](const msgs& ms) { return !ms.empty() && ms[0] == helloMsg(o.concurrency); },
            10s)) {
        ADD_FAILURE() << "no hello: " << r->child.err;
        return nullptr;
    }
    return r;
}

bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit = 10s) {
    return fakeProxy::waitMessagesWhere(px, conn, done, limit);
}

bool waitEnd(const fakeProxy::server& px, int conn, const std::string& id) {
    return waitMsgs(px, conn, [&](const msgs& ms) { return endsOf(ms, id) > 0; });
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
    auto off = startRig({.metrics = false});
    ASSERT_TRUE(off);
    EXPECT_TRUE(listeningSockets(off->child.pid).empty());
    auto on = startRig({.v6 = true});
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
    rigOptions o;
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

// Each outcome moves exactly its own series, once.
TEST(Monitoring, EachOutcomeMovesItsSeriesOnce) {
    auto r = startRig({.concurrency = 2});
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
    cases.push_back({"done without usage",
                     [&](auto& id) { send(id, chatBody("m-b", "nousage")); },
                     admitted("m-b", "done", true)});
    cases.push_back({"upstream 500", [&](auto& id) { send(id, chatBody("m-a", "status500")); },
                     admitted("m-a", "upstream_error", false)});
    cases.push_back({"wrong content type", [&](auto& id) { send(id, chatBody("m-b", "ctype")); },
                     admitted("m-b", "upstream_error", false)});
    cases.push_back({"cut stream", [&](auto& id) { send(id, chatBody("m-a", "cut")); },
                     admitted("m-a", "failed", true)});
    cases.push_back({"cancelled by the hub",
                     [&](auto& id) {
                         ASSERT_TRUE(fakeProxy::sendText(
                             px, conn, requestMsg(id, chatBody("m-a", "gate", ",\"gate\":\"g1\""))));
                         ASSERT_TRUE(waitMsgs(px, conn, [&](const msgs& ms) {
                             return !chunkBytes(ms, id).empty();
                         }));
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
    cases.push_back({"refused: body over 1 MiB",
                     [&](auto& id) {
                         send(id, chatBody("m-a", "plain",
                                           ",\"pad\":\"" + std::string(1048576, 'p') + "\""));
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
                                 return !chunkBytes(ms, id).empty() &&
                                        !chunkBytes(ms, held).empty();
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
             ASSERT_TRUE(
                 waitMsgs(px, conn, [&](const msgs& ms) { return !chunkBytes(ms, id).empty(); }));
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
            for (auto& cid : ids)
                if (counted.insert(std::to_string(k) + cid).second)
                    relayed += double(chunkBytes(ms, cid).size());
        }
        if (relayed > 0) {
            ASSERT_TRUE(got.count(bytes)) << describe(got);
            EXPECT_EQ(got[bytes], relayed);
        }
        got.erase(bytes);
        EXPECT_EQ(got, c.want) << "got:\n" << describe(got) << "want:\n" << describe(c.want);
    }
}

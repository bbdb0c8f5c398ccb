#include "linkrig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace linkrig {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// ---- Messages from the proxy ----

std::string rid(char c, size_t n) {
    return std::string(n, c);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string requestMsg(std::string_view id, std::string_view body) {
    return "{\"type\":\"request\",\"id\":" + quote(id) + ",\"body\":" + quote(body) + "}";
}

std::string cancelMsg(std::string_view id) {
    return "{\"type\":\"cancel\",\"id\":" + quote(id) + "}";
}

// ---- What the proxy received ----

namespace {

bool isEnd(const std::string& m, std::string_view id) {
    std::string tail = "\",\"id\":\"" + std::string(id) + "\"";
    return m.starts_with("{\"type\":\"done" + tail) || m.starts_with("{\"type\":\"error" + tail);
}

}  // namespace

bool isDone(const msgs& ms, std::string_view id) {
    std::string prefix = "{\"type\":\"done\",\"id\":\"" + std::string(id) + "\"";
    return std::any_of(ms.begin(), ms.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
}

size_t endsOf(const msgs& ms, std::string_view id) {
    return static_cast<size_t>(
        std::count_if(ms.begin(), ms.end(), [&](const std::string& m) { return isEnd(m, id); }));
}

bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit) {
    return fakeProxy::waitMessagesWhere(px, conn, done, limit);
}

bool waitExact(const fakeProxy::server& px, int conn, const std::string& m,
               std::chrono::milliseconds limit) {
    return waitMsgs(
        px, conn, [&](const msgs& ms) { return std::find(ms.begin(), ms.end(), m) != ms.end(); },
        limit);
}

// ---- The connector between a fake upstream and the fake proxy ----

std::unique_ptr<rig> startRig(const mockllm::server& up, rigOptions o) {
    auto r = std::make_unique<rig>();
    r->px = fakeProxy::start(o.proxy);
    if (!r->px) return nullptr;
    std::string proxy = fakeProxy::url(*r->px, o.path);
    if (!o.proxyUrl.empty()) {
        proxy = o.proxyUrl;
        size_t at = proxy.find("{port}");
        if (at != std::string::npos) proxy.replace(at, 6, std::to_string(fakeProxy::port(*r->px)));
    }
    std::vector<std::string> env = {"PROXY_URL=" + proxy};
    if (!o.key.empty()) env.push_back("SUPPLIER_KEY=" + o.key);
    env.push_back("UPSTREAM_URL=" + mockllm::baseUrl(up));
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<std::string> args = {"-concurrency", std::to_string(o.concurrency)};
    args.insert(args.end(), o.args.begin(), o.args.end());
    r->child = spawnConnector(args, env);
    return r;
}

std::unique_ptr<rig> startRig(mockllm::handler upstream, rigOptions o) {
    auto up = mockllm::startServer({.onRequest = std::move(upstream)});
    if (!up) return nullptr;
    auto r = startRig(*up, std::move(o));
    if (r) r->up = std::move(up);
    return r;
}

std::unique_ptr<rig> startLinked(mockllm::handler upstream, const std::string& hello,
                                 rigOptions o) {
    auto r = startRig(std::move(upstream), std::move(o));
    if (!r) return nullptr;
    if (!waitExact(*r->px, 0, hello)) {
        ADD_FAILURE() << "no hello on the first link";
        return nullptr;
    }
    return r;
}

// ---- Log lines ----

bool isLogLine(const std::string& line, std::string_view msg) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return line.size() >= 20 && std::regex_search(line, stamp) && line.substr(20) == msg;
}

size_t logCount(const childProcess& c, std::string_view msg) {
    size_t n = 0;
    for (auto& line : stderrLines(c))
        if (isLogLine(line, msg)) ++n;
    return n;
}

bool waitLog(childProcess& c, std::string_view msg, size_t n, std::chrono::milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (logCount(c, msg) < n) {
        if (steady_clock::now() >= end) return false;
        waitForStderr(c, "\x01never", 50ms);  // reads what arrived meanwhile
    }
    return true;
}

// ---- A test CA ----

std::optional<testCa> makeTestCa(std::string& error, const std::vector<std::string>& extraIps) {
    testCa ca;
    ca.dir = makeTempDir("ca");
    if (ca.dir.path.empty()) {
        error = "no temporary directory";
        return std::nullopt;
    }
    auto pki = makeTestPki(ca.dir.path, extraIps, error);
    if (!pki) return std::nullopt;
    ca.pki = std::move(*pki);
    return ca;
}

}  // namespace linkrig

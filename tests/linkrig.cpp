/*
 * Runs a connector process between a fake upstream and a fake proxy, and gives tests the means to
 * drive it and judge the outcome. A test sends a request body through the proxy; the upstream
 * reads from that same body what to stream, and the expected bytes are computed from it again, so
 * both sides agree without shared setup. Messages are compared as exact text, so field order and
 * spacing matter. Starting a rig goes proxy first, then connector, then the waits for signals and
 * hello. The state of the upstream's model list is shared between test and server threads under
 * its mutex.
 */
#include "linkrig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <thread>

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
        // Where char is signed, a UTF-8 byte would be negative and pass the test for control
        // characters below; the cast prevents that.
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            // The escape is six characters and its terminator, so eight bytes are enough.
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

// The tail starts with the quote that closes the type and ends with the one that closes the id, so
// neither a longer type nor an id that merely begins with this one matches.
bool isEnd(const std::string& m, std::string_view id) {
    std::string tail = "\",\"id\":\"" + std::string(id) + "\"";
    return m.starts_with("{\"type\":\"done" + tail) || m.starts_with("{\"type\":\"error" + tail);
}

}  // namespace

// True for a done only; a request that ended in an error gives false, unlike with endsOf and
// waitEnd.
bool isDone(const msgs& ms, std::string_view id) {
    std::string prefix = "{\"type\":\"done\",\"id\":\"" + std::string(id) + "\"";
    return std::any_of(ms.begin(), ms.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
}

// Counts done and error together, so a result of 2 shows a request that was ended twice.
size_t endsOf(const msgs& ms, std::string_view id) {
    return static_cast<size_t>(
        std::count_if(ms.begin(), ms.end(), [&](const std::string& m) { return isEnd(m, id); }));
}

bool waitMsgs(const fakeProxy::server& px, int conn, const std::function<bool(const msgs&)>& done,
              std::chrono::milliseconds limit) {
    return fakeProxy::waitMessagesWhere(px, conn, done, limit);
}

// The whole message must match, with the final newline that errorMsg, doneMsg and helloMsg put on
// theirs.
bool waitExact(const fakeProxy::server& px, int conn, const std::string& m,
               std::chrono::milliseconds limit) {
    return waitMsgs(
        px, conn, [&](const msgs& ms) { return std::find(ms.begin(), ms.end(), m) != ms.end(); },
        limit);
}

// Either ending will do; a test that needs a particular one checks isDone or the exact text
// afterwards.
bool waitEnd(const fakeProxy::server& px, int conn, std::string_view id,
             std::chrono::milliseconds limit) {
    return waitMsgs(
        px, conn, [&](const msgs& ms) { return endsOf(ms, id) > 0; }, limit);
}

// ---- The link's messages for the planned fake upstream ----

std::string utf8Text(size_t bytes) {
    // é, €, 𝄞, 中, ж, 😀 and a space.
    static const std::string_view pieces[] = {"\xc3\xa9",
                                              "\xe2\x82\xac",
                                              "\xf0\x9d\x84\x9e",
                                              "\xe4\xb8\xad",
                                              "\xd0\xb6",
                                              "\xf0\x9f\x98\x80",
                                              " "};
    std::string out;
    out.reserve(bytes);
    for (size_t i = 0; out.size() < bytes; ++i) {
        std::string_view p = pieces[i % std::size(pieces)];
        // A piece that would overshoot is replaced by one x, and the loop tries the next piece.
        // For 4 bytes: é makes 2, the three-byte € does not fit and gives x, then 𝄞 does not fit
        // and gives x, which ends at 4.
        out += out.size() + p.size() <= bytes ? p : std::string_view("x");
    }
    return out;
}

// A chat body for `model`; `extra` adds members (",\"gate\":\"g\"").
std::string chatBody(std::string_view model, std::string_view extra) {
    return "{\"model\":" + quote(model) + ",\"stream\":true" + std::string(extra) + "}";
}

// The id goes in unescaped here, as in doneMsg and chunkPrefix, so these suit ids of plain
// characters.
std::string errorMsg(std::string_view id) {
    return "{\"type\":\"error\",\"id\":\"" + std::string(id) + "\"}\n";
}

// The status and token counts are fixed, and expectServed compares the last message with this text
// byte for byte.
std::string doneMsg(std::string_view id) {
    return "{\"type\":\"done\",\"id\":\"" + std::string(id) +
           "\",\"status\":200,\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":8}}\n";
}

std::string helloMsg(int capacity) {
    return helloMsg(advertised, capacity);
}

// The models keep the order given, which counts because the hello is compared as text. An empty
// list gives [].
std::string helloMsg(const std::vector<std::string>& models, int capacity) {
    std::string list;
    for (auto& m : models)
        list += (list.empty() ? "" : ",") + quote(m);
    return "{\"type\":\"hello\",\"version\":1,\"models\":[" + list +
           "],\"capacity\":" + std::to_string(capacity) + "}\n";
}

// ---- The fake upstream: what it streams is read from the request body ----

long long numberAfter(std::string_view body, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\":";
    size_t at = body.find(k);
    if (at == std::string_view::npos) return -1;
    return std::atoll(std::string(body.substr(at + k.size(), 20)).c_str());
}

// Takes the raw text up to the next quote without undoing escapes, so it suits simple values such
// as gate names. A missing key gives an empty string, which planFor's users read as no gate.
std::string stringAfter(std::string_view body, std::string_view key) {
    std::string k = "\"" + std::string(key) + "\":\"";
    size_t at = body.find(k);
    if (at == std::string_view::npos) return {};
    size_t start = at + k.size();
    return std::string(body.substr(start, body.find('"', start) - start));
}

streamPlan planFor(std::string_view body) {
    streamPlan p;
    p.gate = stringAfter(body, "gate");
    // Zero tokens is a valid request and overrides the default, whereas the sizes and counts below
    // must be above zero to replace theirs.
    if (auto n = numberAfter(body, "tokens"); n >= 0) p.tokens = static_cast<int>(n);
    if (auto n = numberAfter(body, "fat"); n > 0) p.fat = static_cast<size_t>(n);
    if (auto n = numberAfter(body, "fatCount"); n > 0) p.fatCount = static_cast<int>(n);
    if (auto n = numberAfter(body, "bigEvent"); n > 0) p.bigEvent = static_cast<size_t>(n);
    return p;
}

std::vector<std::string> eventsFor(const streamPlan& p) {
    // The inserts below go in after the first event, so the list must hold at least one.
    auto ev = mockllm::chatStreamEvents({.model = "m-a", .tokens = p.tokens});
    // Each filler is an event stream comment, which adds bytes but no data. As each goes in at the
    // same place, the last comes first: a fatCount of 3 gives the first event, then the fillers of
    // c, b and a. The letters repeat after 26.
    for (int i = 0; p.fat > 0 && i < p.fatCount; ++i)
        ev.insert(ev.begin() + 1,
                  ": " + std::string(p.fat, static_cast<char>('a' + i % 26)) + "\n\n");
    // Inserted last, so it comes directly after the first event and ahead of the fillers.
    if (p.bigEvent > 0)
        ev.insert(ev.begin() + 1,
                  "data: {\"id\":\"chatcmpl-mock0001\",\"object\":\"chat.completion.chunk\","
                  "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                      utf8Text(p.bigEvent) + "\"},\"finish_reason\":null}]}\n\n");
    return ev;
}

std::string streamBytes(const streamPlan& p) {
    std::string all;
    for (auto& e : eventsFor(p))
        all += e;
    return all;
}

// Works out what the upstream streams for this body by the same route as the handler, so a change
// to planFor or eventsFor alters the sent and the expected bytes together.
std::string upstreamBytes(std::string_view body) {
    return streamBytes(planFor(body));
}

void upstreamState::setModels(std::vector<std::string> m) {
    std::lock_guard lk(mu);
    models = std::move(m);
}

int upstreamState::modelLists() {
    std::lock_guard lk(mu);
    return listRequests;
}

// Polls the count, taking the lock anew for each look so that the handler can raise it in between.
// The count is read before the clock, so a limit of zero still gets one look.
bool upstreamState::waitModelLists(int n, std::chrono::milliseconds limit) {
    auto until = steady_clock::now() + limit;
    while (modelLists() < n) {
        if (steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The handler keeps its own share of the state, so the state lives as long as the server may call
// it. Model lists are answered from the state, chats from the request body alone, and other
// targets get 404.
mockllm::handler upstream(std::shared_ptr<upstreamState> st) {
    return [st](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target == "/v1/models") {
            std::lock_guard lk(st->mu);
            ++st->listRequests;
            // The count has already been raised, so the first request sees 1 and takes
            // firstListGate; later ones take laterListGate.
            const std::string& gate = st->listRequests == 1 ? st->firstListGate : st->laterListGate;
            if (!gate.empty()) mockllm::waitGate(r, gate);
            // A failure status wins over a failure body, and the model list is sent only when
            // neither is set.
            if (st->failStatus) return mockllm::sendBody(r, st->failStatus, {}, "no");
            if (!st->failBody.empty())
                return mockllm::sendBody(r, 200, {{"Content-Type", "application/json"}},
                                         st->failBody);
            return mockllm::answerModelList(r, st->models);
        }
        if (rq.target != "/v1/chat/completions") return mockllm::sendBody(r, 404, {}, "");
        streamPlan plan = planFor(rq.body);
        auto ev = eventsFor(plan);
        mockllm::sendHead(
            r, 200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
        for (size_t i = 0; i < ev.size(); ++i) {
            mockllm::sendChunk(r, ev[i]);
            // The gate holds the stream after its first event, so a test can act while a response
            // is known to have begun and not finished. With no gate the events follow one another
            // directly.
            if (i == 0 && !plan.gate.empty()) mockllm::waitGate(r, plan.gate);
        }
        mockllm::endChunks(r);
    };
}

// The state is new and held by the handler alone, so the model list stays at its defaults.
mockllm::handler upstream() {
    return upstream(std::make_shared<upstreamState>());
}

mockllm::serverHandle startUpstream(const std::string& host) {
    return mockllm::startServer({.onRequest = upstream(), .host = host});
}

// Connections of the fake upstream that carried a chat request.
std::vector<mockllm::connectionRecord> chatConnections(const mockllm::snapshot& s) {
    std::vector<mockllm::connectionRecord> out;
    for (const auto& c : s.connections)
        for (const auto& rq : s.requests)
            if (rq.connection == c.id && rq.target == "/v1/chat/completions") {
                out.push_back(c);
                // One matching request is enough; without this a connection reused for several
                // chats would be listed and counted more than once.
                break;
            }
    return out;
}

namespace {

bool endedByClient(const mockllm::connectionRecord& c) {
    return c.end == mockllm::connEnd::peerClosed || c.end == mockllm::connEnd::peerReset;
}

}  // namespace

// True once `n` chat connections exist and every one has ended from the client's side.
bool waitChatsAbandoned(const mockllm::server& up, size_t n, std::chrono::milliseconds limit) {
    return mockllm::waitUntil(
        up,
        [n](const mockllm::snapshot& s) {
            auto cs = chatConnections(s);
            // The size is needed too, because all_of is true for an empty list and would end the
            // wait before any chat arrived.
            return cs.size() >= n && std::all_of(cs.begin(), cs.end(), endedByClient);
        },
        limit);
}

// Unlike waitChatsAbandoned, this lets other chats go on: with three chats and n of 1, one ended
// by the client is enough.
bool waitChatsCut(const mockllm::server& up, size_t n, std::chrono::milliseconds limit) {
    return mockllm::waitUntil(
        up,
        [n](const mockllm::snapshot& s) {
            auto cs = chatConnections(s);
            return static_cast<size_t>(std::count_if(cs.begin(), cs.end(), endedByClient)) >= n;
        },
        limit);
}

// Text to attach to a failed check. It shows at most three messages for each connection and 200
// bytes of each, so large chunks do not flood the output.
std::string describeConnections(const fakeProxy::server& px) {
    const auto now = std::chrono::steady_clock::now();
    std::string out = "\nthe proxy's connections:";
    for (const auto& c : fakeProxy::connections(px)) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        out += "\n  #" + std::to_string(c.index) + ": accepted " +
               std::to_string(duration_cast<milliseconds>(now - c.accepted).count()) +
               " ms ago, " + (c.upgraded ? "upgraded" : "not upgraded") + ", end " +
               std::to_string(int(c.end)) + ", " + std::to_string(c.messages.size()) +
               " messages";
        for (size_t i = 0; i < c.messages.size() && i < 3; ++i)
            out += "\n    " + c.messages[i].substr(0, 200);
    }
    return out;
}

// The hello may be anywhere among the messages and must list the advertised models; firstHello is
// stricter and wants it as the first message.
bool waitHello(const fakeProxy::server& px, int conn, int capacity,
               std::chrono::milliseconds limit) {
    return waitExact(px, conn, helloMsg(capacity), limit);
}

std::string chunkPrefix(std::string_view id) {
    return "{\"type\":\"chunk\",\"id\":\"" + std::string(id) + "\",\"data\":\"";
}

bool hasChunk(const msgs& ms, std::string_view id) {
    for (auto& m : ms)
        if (m.starts_with(chunkPrefix(id))) return true;
    return false;
}

// The messages that name request `id`.
msgs about(const msgs& ms, std::string_view id) {
    msgs out;
    // The closing quote keeps an id from matching a longer one that begins with it.
    std::string tag = "\"id\":\"" + std::string(id) + "\"";
    for (auto& m : ms)
        if (m.find(tag) != std::string::npos) out.push_back(m);
    return out;
}

// The decoded data of every chunk for `id`, in order; nullopt when a chunk is
// not of the exact form or holds 0 or more than 32768 bytes.
std::optional<std::string> chunkBytes(const msgs& ms, std::string_view id) {
    std::string all;
    for (auto& m : about(ms, id)) {
        if (!m.starts_with(chunkPrefix(id))) continue;
        if (!m.ends_with("\"}\n")) return std::nullopt;
        size_t start = chunkPrefix(id).size();
        // The 3 is the length of the closing quote, brace and newline checked above, which leaves
        // just the base64 text.
        auto data = fakeProxy::unbase64(std::string_view(m).substr(start, m.size() - start - 3));
        if (!data || data->empty() || data->size() > 32768) return std::nullopt;
        all += *data;
    }
    return all;
}

// Chunks followed by exactly one done, nothing else, for `id`.
void expectServed(const msgs& ms, const std::string& id, const std::string& body) {
    msgs mine = about(ms, id);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back(), doneMsg(id));
    for (size_t i = 0; i + 1 < mine.size(); ++i)
        EXPECT_TRUE(mine[i].starts_with(chunkPrefix(id))) << mine[i];
    // Compares the joined bytes, so the stream may be cut into chunks at any point. A malformed
    // chunk makes the left side nullopt, which equals no string and fails here.
    EXPECT_EQ(chunkBytes(ms, id), upstreamBytes(body));
}

// ---- The connector between a fake upstream and the fake proxy ----

uint16_t freePort(bool v6) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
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
    // Closed so that the connector can bind the port itself.
    close(fd);
    return port;
}

namespace {

// Until the first message on the first link is `hello`; a failure recorded otherwise.
bool firstHello(rig& r, const std::string& hello) {
    if (fakeProxy::waitMessagesWhere(
            *r.px, 0, [&](const msgs& ms) { return !ms.empty() && ms[0] == hello; }, 10s))
        return true;
    ADD_FAILURE() << "no hello on the first link: " << r.child.err;
    return false;
}

// The fake proxy and the connector against `up`, whose model list is `models`; then the waits
// `o` asks for.
std::unique_ptr<rig> launch(const mockllm::server& up, const rigOptions& o,
                            const std::vector<std::string>& models) {
    auto r = std::make_unique<rig>();
    // The proxy must be up before the connector's environment is built, since its port becomes
    // part of PROXY_URL.
    r->px = fakeProxy::start(o.proxy);
    if (!r->px) return nullptr;
    std::string proxy = fakeProxy::url(*r->px, o.path);
    if (!o.proxyUrl.empty()) {
        proxy = o.proxyUrl;
        // Lets a test give its own form of URL without knowing the port in advance; only the first
        // {port} is replaced, and a URL without it is used unchanged.
        size_t at = proxy.find("{port}");
        if (at != std::string::npos) proxy.replace(at, 6, std::to_string(fakeProxy::port(*r->px)));
    }
    std::vector<std::string> env = {"PROXY_URL=" + proxy};
    // An empty key leaves the variable out altogether instead of setting it to nothing.
    if (!o.key.empty()) env.push_back("SUPPLIER_KEY=" + o.key);
    env.push_back("UPSTREAM_URL=" + mockllm::baseUrl(up));
    if (o.metrics != metricsAddr::off) {
        const bool v6 = o.metrics == metricsAddr::ipv6;
        r->metricsPort = freePort(v6);
        env.push_back(std::string("METRICS_ADDR=") + (v6 ? "[::1]:" : "127.0.0.1:") +
                      std::to_string(r->metricsPort));
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<std::string> args = {"-concurrency", std::to_string(o.concurrency)};
    args.insert(args.end(), o.args.begin(), o.args.end());
    r->child = spawnConnector(args, env);
    // Waits until the handlers are in place, because a signal sent earlier would meet its default
    // action and simply kill the process.
    if (o.waitSignals && !waitSignalsCaught(r->child, 10s, {SIGINT, SIGTERM, SIGHUP})) {
        ADD_FAILURE() << "signal handling not installed: " << r->child.err;
        return nullptr;
    }
    if (o.waitForHello && !firstHello(*r, helloMsg(models, o.concurrency))) return nullptr;
    return r;
}

}  // namespace

// The caller keeps the server and must keep it running for as long as the rig is in use; the other
// overloads hand theirs to the rig.
std::unique_ptr<rig> startRig(const mockllm::server& up, rigOptions o) {
    return launch(up, o, advertised);
}

std::unique_ptr<rig> startRig(mockllm::handler upstream, rigOptions o) {
    auto up = mockllm::startServer({.onRequest = std::move(upstream)});
    if (!up) return nullptr;
    auto r = launch(*up, o, advertised);
    if (r) r->up = std::move(up);
    return r;
}

std::unique_ptr<rig> startRig(std::shared_ptr<upstreamState> st, rigOptions o) {
    auto up = mockllm::startServer({.onRequest = upstream(st)});
    if (!up) return nullptr;
    std::vector<std::string> models;
    {
        // The lock is let go before launch. The upstream takes the same mutex to answer the
        // connector's model list request, so holding it here would stall that answer and the wait
        // for hello would time out.
        std::lock_guard lk(st->mu);
        models = st->models;
    }
    auto r = launch(*up, o, models);
    if (!r) return nullptr;
    r->up = std::move(up);
    r->st = std::move(st);
    return r;
}

// With waitForHello set, startRig already insists on the hello for the advertised models, so a
// test that expects another one must clear that option.
std::unique_ptr<rig> startLinked(mockllm::handler upstream, const std::string& hello,
                                 rigOptions o) {
    auto r = startRig(std::move(upstream), std::move(o));
    if (!r || !firstHello(*r, hello)) return nullptr;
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

// Waits for at least n such lines, counting those already logged; to wait for a new one, pass the
// earlier logCount plus one.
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

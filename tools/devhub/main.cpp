// devhub: a small local stand-in for the remote hub, for trying a model server and a connector
// before going live. It accepts the connector's WebSocket on loopback (checking the Bearer key),
// prints the hello it receives, pings the connector every 20 s, and serves an OpenAI-compatible
// streamed POST /v1/chat/completions on a second port: each HTTP request goes to the connector
// as a "request" message with a fresh 64-byte id, its chunks are streamed back to the HTTP client
// as they arrive, "done" ends the answer, "error" becomes a 502, and a client that goes away
// early makes the hub send "cancel". One thread, one Asio event loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../common/hubws.hpp"
#include "../common/toolargs.hpp"
#include "codecs/wire.hpp"

using namespace connector;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using monoClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Awaiting with this token returns the error code as part of the result instead of throwing, so a
// dropped peer or a cancelled timer is handled right where the wait happens.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* helpText =
    R"(usage: devhub [options]

A local stand-in for the hub. It waits for the connector's WebSocket on
ws://HOST:WS-PORT/ (any path; the connector must send "Authorization: Bearer
KEY"), prints each hello it receives on standard output, pings the connector
every 20 s, and serves an OpenAI-compatible streamed
POST /v1/chat/completions (and GET /v1/models, from the last hello) on
http://HOST:HTTP-PORT. Each HTTP request is handed to the connector; its
answer streams back as it arrives. A failed request is answered 502 with a
small JSON body; 503 when no connector is linked. A client that goes away
early makes the hub cancel the request.

Once listening it prints
  devhub: connector endpoint ws://HOST:PORT/supply
  devhub: chat endpoint http://HOST:PORT/v1/chat/completions
and then runs until SIGINT or SIGTERM.

options (one or two dashes, "-name value" or "-name=value"):
  -key KEY         the supplier key the connector must present
                   (default $SUPPLIER_KEY; one of them is required)
  -host ADDR       address of both listeners (default 127.0.0.1)
  -ws-port N       port for the connector's WebSocket, 0 for any (default 8765)
  -http-port N     port for chat completions, 0 for any (default 8080)
  -h, -help        print this listing

exit status: 0 after SIGINT/SIGTERM or -help, 1 when a port cannot be bound,
2 after an option error.
)";

// Checked before each read rather than after it, so a head can run over by one read of up to 4096
// bytes and still be accepted.
constexpr size_t headLimit = 65536;
constexpr size_t bodyLimit = 1048576;
// Bounds a single frame and also the sum of a message's fragments, so splitting a message does not
// get it past the limit.
constexpr size_t wsMessageLimit = 8 * 1048576;
constexpr auto pingEvery = 20s;

// ---- Options ----

struct settings {
    std::string key;
    std::string host = "127.0.0.1";
    int wsPort = 8765;
    int httpPort = 8080;
    bool help = false;
};

// Exactly one side is filled: `value` on success, `problem` on failure.
struct parsedArgs {
    std::optional<settings> value;
    std::string problem;
};

// Five digits at most keep `v` below 100000, so it cannot overflow before the range check: "65536"
// passes the digit loop and fails the check, "00080" gives 80, and a sign or a blank is refused.
std::optional<int> parsePort(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    return v;
}

parsedArgs parseArgs(int argc, char** argv) {
    settings st;
    // Read before the options, so that -key overrides the environment. An empty "-key=" overrides
    // it too and then fails the check at the end.
    if (const char* k = std::getenv("SUPPLIER_KEY")) st.key = k;
    auto valued = [](std::string_view name) {
        return name == "key" || name == "host" || name == "ws-port" || name == "http-port";
    };
    std::vector<toolArg> args;
    if (std::string err = splitToolArgs(argc, argv, valued, args); !err.empty()) return {{}, err};
    for (auto& [name, value] : args) {
        if (name == "h" || name == "help") {
            st.help = true;
            continue;
        }
        // Past this check `value` is set: for a valued name splitToolArgs either stores a value or
        // returns an error, so the dereferences below need no test.
        if (!valued(name)) return {{}, "unknown option: -" + name};
        if (name == "key") {
            st.key = *value;
        } else if (name == "host") {
            st.host = *value;
        } else {
            auto p = parsePort(*value);
            if (!p) return {{}, "-" + name + " must be 0 to 65535"};
            (name == "ws-port" ? st.wsPort : st.httpPort) = *p;
        }
    }
    // Checked after the loop, so that -help works without a key wherever it stands among the
    // options.
    if (!st.help && st.key.empty()) return {{}, "a key is required (-key or SUPPLIER_KEY)"};
    return {st, {}};
}

// ---- Small helpers ----

void note(const std::string& line) {
    std::fprintf(stderr, "devhub: %s\n", line.c_str());
}

// Changes ASCII letters only, whatever the locale, which is what header names need; other bytes
// pass through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Lines are cut at "\n", so the "\r" of a CRLF ending is still there and goes here.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// A request head: the request line split in three, header names in lower case.
struct httpHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Takes the text up to and including the blank line. "GET /v1/models?x=1 HTTP/1.1" gives the
// method "GET" and the target "/v1/models?x=1"; the version is dropped unchecked.
std::optional<httpHead> parseHead(std::string_view text) {
    httpHead h;
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string line = trim(text.substr(0, eol));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // With a single space both searches find the same one, so a request line without a version is
    // refused.
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    h.method = line.substr(0, sp1);
    h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    text.remove_prefix(eol + 1);
    while (!text.empty()) {
        eol = text.find('\n');
        std::string_view l = text.substr(0, eol);
        // A last line without "\n" consumes the rest of the text, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (trim(l).empty()) break;
        size_t colon = l.find(':');
        // One header line without a colon rejects the whole head.
        if (colon == std::string_view::npos) return std::nullopt;
        h.headers.emplace_back(lower(trim(l.substr(0, colon))), trim(l.substr(colon + 1)));
    }
    return h;
}

// `name` must be in lower case, as parseHead stores the names that way and the comparison is
// exact. When a header is repeated the first one wins.
std::optional<std::string> headerOf(const httpHead& h, std::string_view name) {
    for (const auto& [n, v] : h.headers)
        if (n == name) return v;
    return std::nullopt;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Each 32-bit draw gives eight hex digits, lowest four bits first, so eight draws fill the 64
// characters.
std::string freshId() {
    static std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    while (id.size() < 64) {
        unsigned v = rd();
        for (int i = 0; i < 8; ++i, v >>= 4)
            id += hex[v & 15];
    }
    return id;
}

// The length counts the bytes of `body`, so `body` must be complete here. "Connection: close"
// matches the callers, which serve one request per connection.
std::string jsonAnswer(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string jsonError(int status, std::string_view reason, std::string_view message,
                      std::optional<int64_t> upstreamStatus = std::nullopt) {
    std::string body = "{\"error\":{\"message\":" + jsonString(message) + ",\"type\":\"hub_error\"";
    // Present only when the caller passes a status, so a failure without one has no such member
    // instead of a zero.
    if (upstreamStatus) body += ",\"upstream_status\":" + std::to_string(*upstreamStatus);
    body += "}}\n";
    return jsonAnswer(status, reason, body);
}

// ---- The hub's state ----

// One HTTP client's chat completion while the connector serves it.
struct session {
    std::string id;
    std::deque<message> events;  // chunk, done or error for this id, in arrival order
    // Used as a signal, not as a clock: it is set to the far future, and cancel() resumes
    // serveChat, which then looks at the fields again.
    asio::steady_timer wake;
    // Set by closeLink. serveChat acts on it only once `events` is empty, so chunks that arrived
    // before the loss still reach the client.
    bool linkLost = false;
    // Set by watchClient, or by serveChat itself when a write to the client fails.
    bool clientGone = false;
    explicit session(asio::any_io_executor ex) : wake(ex, monoClock::time_point::max()) {}
};

// Shared by the link's reader, writer and pinger. It stays alive until the last of them returns,
// which can be after the hub has moved on to another link.
struct link {
    tcp::socket sock;
    std::deque<std::string> outbox;  // whole frames, written in order by the link's writer
    asio::steady_timer outWake;
    bool closed = false;
    explicit link(tcp::socket s)
        : sock(std::move(s)), outWake(sock.get_executor(), monoClock::time_point::max()) {}
};

// One thread runs the event loop, so nothing here is locked. Another coroutine can change these
// fields only while the running one is suspended at a co_await, so re-read them after each.
struct hub {
    settings st;
    // Null while no connector is linked.
    std::shared_ptr<link> current{};
    std::map<std::string, std::shared_ptr<session>> sessions{};
    std::vector<std::string> models{};  // from the last hello
};

// The way to put a frame on a link: it only queues, and linkWriter alone writes to the socket, so
// two frames never mix. Frames for a closed link are dropped, which lets callers send without
// checking.
void send(link& l, std::string frame) {
    if (l.closed) return;
    l.outbox.push_back(std::move(frame));
    l.outWake.cancel();
}

void sendMessage(link& l, std::string_view type, const std::string& id, std::string body = {}) {
    message m;
    m.type = type;
    m.id = id;
    m.body = std::move(body);
    std::string text;
    encodeMessage(m, text);
    send(l, hubws::frame(hubws::opText, text));
}

// May be called by several coroutines for the same link; the first call does the work and later
// ones return at once. `closed` is set before anything is woken, so that each loop sees it when it
// resumes.
void closeLink(hub& h, const std::shared_ptr<link>& l) {
    if (l->closed) return;
    l->closed = true;
    boost::system::error_code ec;
    l->sock.shutdown(tcp::socket::shutdown_both, ec);
    l->sock.close(ec);
    l->outWake.cancel();
    // A link that was already replaced must not disturb the sessions of its successor.
    if (h.current == l) {
        // `l` may be a reference to h.current itself, as when serveConnector replaces a link, so
        // it can be null after this reset and must not be used below.
        h.current.reset();
        note("connector link closed");
        for (auto& [id, s] : h.sessions) {
            s->linkLost = true;
            s->wake.cancel();
        }
    }
}

asio::awaitable<void> linkWriter(hub& h, std::shared_ptr<link> l) {
    while (!l->closed) {
        // No co_await stands between this test and the wait, so a frame cannot be queued unnoticed
        // in the gap. A wait that send() cancels leads back here.
        if (l->outbox.empty()) {
            l->outWake.expires_at(monoClock::time_point::max());
            co_await l->outWake.async_wait(tuple);
            continue;
        }
        // Moved into a local because the write needs the bytes to stay put until it completes,
        // while send() may add to the outbox in the meantime.
        std::string frame = std::move(l->outbox.front());
        l->outbox.pop_front();
        auto [ec, n] = co_await asio::async_write(l->sock, asio::buffer(frame), tuple);
        if (ec) closeLink(h, l);
    }
}

asio::awaitable<void> linkPinger(std::shared_ptr<link> l) {
    asio::steady_timer t(l->sock.get_executor());
    while (!l->closed) {
        t.expires_after(pingEvery);
        co_await t.async_wait(tuple);
        // The link may have closed during the wait. The pinger notices only when its timer fires,
        // so it can hold a closed link for up to 20 s more.
        if (!l->closed) send(*l, hubws::frame(hubws::opPing, "devhub"));
    }
}

void onMessage(hub& h, const std::string& text) {
    message m;
    if (!decodeMessage(text, m)) {
        note("ignored a message that is not valid JSON: " + text.substr(0, 200));
        return;
    }
    if (m.type == "hello") {
        // Replaces the whole list, so a model missing from the newest hello disappears from GET
        // /v1/models.
        h.models = m.models;
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("devhub: hello %s\n", line.c_str());
        // Standard output is buffered when it goes to a pipe or a file; the flush makes each hello
        // visible at once.
        std::fflush(stdout);
        return;
    }
    if (m.type == "chunk" || m.type == "done" || m.type == "error") {
        auto it = h.sessions.find(m.id);
        if (it == h.sessions.end()) return;  // cancelled or finished already
        it->second->events.push_back(std::move(m));
        // The event is queued before the wake-up, so serveChat finds it when it resumes.
        it->second->wake.cancel();
        return;
    }
    note("ignored a message of kind " + jsonString(m.type));
}

// Reads frames until the link ends; answers pings, echoes a close.
asio::awaitable<void> linkReader(hub& h, std::shared_ptr<link> l, std::string early) {
    hubws::frameParser frames;
    frames.feed(early);  // what came right behind the upgrade request
    hubws::frameHead head;
    std::string payload;
    std::string assembled;
    bool inMessage = false;
    while (!l->closed) {
        // Every whole frame received so far.
        for (;;) {
            // Looks at the head before next() takes the frame, so that the length is judged first.
            // The WebSocket protocol has clients mask their frames, so an unmasked one ends the
            // link.
            if (const hubws::frameHead* next = frames.head();
                next && (!next->masked || next->length > wsMessageLimit)) {
                note(!next->masked ? "the connector sent an unmasked frame"
                                   : "the connector sent an oversized frame");
                closeLink(h, l);
                co_return;
            }
            if (!frames.next(head, payload)) break;
            if (head.op == hubws::opPing) {
                send(*l, hubws::frame(hubws::opPong, payload));
            } else if (head.op == hubws::opClose) {
                // The first two bytes of a close payload are its status code; the reason text
                // after them is not echoed. An empty payload gives an empty echo.
                send(*l, hubws::frame(hubws::opClose, payload.substr(0, 2)));
                note("the connector closed the link");
                // Let the writer flush the echo before the socket goes.
                asio::steady_timer t(l->sock.get_executor(), 100ms);
                co_await t.async_wait(tuple);
                closeLink(h, l);
                co_return;
            } else if (head.op == hubws::opText || head.op == hubws::opBinary ||
                       head.op == hubws::opCont) {
                // A continuation is valid only inside an unfinished message, and a text or binary
                // frame only outside one. Text "ab" without fin and then a continuation "cd" with
                // fin make the one message "abcd". Pings between the two are handled above and
                // leave `assembled` alone.
                if ((head.op == hubws::opCont) != inMessage ||
                    assembled.size() + payload.size() > wsMessageLimit) {
                    note("the connector sent a malformed message");
                    closeLink(h, l);
                    co_return;
                }
                assembled += payload;
                inMessage = !head.fin;
                if (head.fin) {
                    onMessage(h, assembled);
                    assembled.clear();
                }
            }  // pongs need nothing
        }
        auto [ec, n] =
            co_await l->sock.async_read_some(asio::buffer(frames.prepare(16384), 16384), tuple);
        // This is also how the reader ends when another coroutine closes the link: closing the
        // socket fails the pending read, and the second closeLink does nothing.
        if (ec) {
            closeLink(h, l);
            co_return;
        }
        frames.commit(n);
    }
}

// Reads the head of an HTTP request (and whatever followed it) into buf; the head's length, or
// nullopt when the peer went away or sent too much.
asio::awaitable<std::optional<size_t>> readHead(tcp::socket& sock, std::string& buf) {
    char chunk[4096];
    for (;;) {
        // The result counts the blank line too, so bytes of `buf` from there on are the start of
        // the body or of the first WebSocket frames, and callers must keep them.
        if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) co_return end + 4;
        if (buf.size() > headLimit) co_return std::nullopt;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), tuple);
        if (ec) co_return std::nullopt;
        buf.append(chunk, n);
    }
}

// Drops the error: its callers either finish right after or meet the failure at their next read.
// `bytes` must outlive the write; a temporary in the caller's co_await expression does.
asio::awaitable<void> writeAll(tcp::socket& sock, std::string_view bytes) {
    co_await asio::async_write(sock, asio::buffer(bytes), tuple);
}

asio::awaitable<void> serveConnector(hub& h, tcp::socket sock) {
    std::string buf;
    auto headLen = co_await readHead(sock, buf);
    if (!headLen) co_return;
    // A view into `buf`, valid only until the erase below.
    const std::string_view raw = std::string_view(buf).substr(0, *headLen);
    auto head = parseHead(raw);
    auto key = hubws::headerValue(raw, "Sec-WebSocket-Key");
    // The upgrade is checked before the key, so a plain HTTP request gets 400 even when it carries
    // no key.
    if (!head || head->method != "GET" || !key ||
        !hubws::hasToken(hubws::headerValue(raw, "Upgrade").value_or(""), "websocket")) {
        co_await writeAll(sock, jsonError(400, "Bad Request", "expected a WebSocket upgrade"));
        co_return;
    }
    // The whole header value must match, including the spelling of "Bearer" and the single space.
    if (hubws::headerValue(raw, "Authorization").value_or("") != "Bearer " + h.st.key) {
        note("refused a connector: wrong or missing key");
        co_await writeAll(sock, jsonError(401, "Unauthorized", "invalid supplier key"));
        co_return;
    }
    std::string answer = hubws::switchingProtocols(*key);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(answer), tuple);
    if (ec) co_return;
    // Leaves only what the connector sent behind its request, which linkReader takes as its first
    // input.
    buf.erase(0, *headLen);

    // The link is made only after the upgrade answer has been written, so no frame can get ahead
    // of that answer.
    auto l = std::make_shared<link>(std::move(sock));
    if (h.current) {
        note("a new connector link replaces the current one");
        // Must come before `current` changes: closeLink marks the waiting sessions as lost only if
        // the link it closes is still the current one.
        closeLink(h, h.current);
    }
    h.current = l;
    note("connector linked");
    auto ex = l->sock.get_executor();
    asio::co_spawn(ex, linkWriter(h, l), asio::detached);
    asio::co_spawn(ex, linkPinger(l), asio::detached);
    co_await linkReader(h, l, std::move(buf));
}

// Notices a client that goes away while its answer streams.
asio::awaitable<void> watchClient(std::shared_ptr<tcp::socket> sock, std::shared_ptr<session> s) {
    char chunk[1024];
    for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), tuple);
        if (ec) break;
    }
    s->clientGone = true;
    s->wake.cancel();
}

asio::awaitable<void> serveChat(hub& h, std::shared_ptr<tcp::socket> sock, std::string body) {
    if (!h.current) {
        co_await writeAll(*sock, jsonError(503, "Service Unavailable", "no connector is linked"));
        co_return;
    }
    auto s = std::make_shared<session>(sock->get_executor());
    s->id = freshId();
    // Registered under its id before the request goes out, because onMessage drops events whose id
    // it does not find.
    h.sessions[s->id] = s;
    // Keeps the link that received the request, so that a later cancel goes there and not to a
    // replacement; on a closed link the cancel is simply dropped.
    auto l = h.current;
    sendMessage(*l, "request", s->id, std::move(body));
    asio::co_spawn(sock->get_executor(), watchClient(sock, s), asio::detached);

    bool headSent = false;
    bool finished = false;
    const std::string streamHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    while (!finished) {
        // Tested before the events, so that queued chunks are not written to a client that has
        // left.
        if (s->clientGone) {
            sendMessage(*l, "cancel", s->id);
            note("client went away; cancelled request " + s->id.substr(0, 12) + "...");
            break;
        }
        if (s->events.empty()) {
            if (s->linkLost) {
                if (!headSent)
                    co_await writeAll(*sock,
                                      jsonError(502, "Bad Gateway", "the connector link was lost"));
                break;  // a started stream just ends without its last chunk
            }
            s->wake.expires_at(monoClock::time_point::max());
            co_await s->wake.async_wait(tuple);
            continue;
        }
        message m = std::move(s->events.front());
        s->events.pop_front();
        std::string out;
        if (m.type == "chunk") {
            if (!headSent) out = streamHead;
            // Room for 16 hex digits, CRLF and the terminating zero. A 26-byte chunk is announced
            // as "1a".
            char size[20];
            std::snprintf(size, sizeof size, "%zx\r\n", m.data.size());
            out += size + m.data + "\r\n";
            headSent = true;
        } else if (m.type == "done") {
            // An answer without chunks still needs its head, and becomes an empty 200 stream.
            if (!headSent) out = streamHead;
            out += "0\r\n\r\n";
            finished = true;
        } else {  // error
            // Once the 200 head is out the status cannot change. `out` then stays empty and the
            // connection closes without the final zero-length chunk, which shows the client that
            // the answer is incomplete.
            if (!headSent) {
                std::optional<int64_t> st;
                // Zero stands for no status, and is left out of the JSON.
                if (m.status != 0) st = m.status;
                out =
                    jsonError(502, "Bad Gateway", "the connector could not serve the request", st);
            }
            finished = true;
        }
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(out), tuple);
        // Turns a failed write into a departed client, so the next round sends the cancel. After
        // "done" or "error" there is nothing left to cancel.
        if (ec && !finished) s->clientGone = true;
    }
    // From here on onMessage ignores late events for this id.
    h.sessions.erase(s->id);
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
}

asio::awaitable<void> serveHttp(hub& h, tcp::socket plain) {
    auto sock = std::make_shared<tcp::socket>(std::move(plain));
    std::string buf;
    auto headLen = co_await readHead(*sock, buf);
    if (!headLen) co_return;
    auto head = parseHead(std::string_view(buf).substr(0, *headLen));
    if (!head) {
        co_await writeAll(*sock, jsonError(400, "Bad Request", "malformed request"));
        co_return;
    }
    // Without a "?" find returns npos and the whole target is kept; "/v1/models?x=1" gives
    // "/v1/models".
    std::string path = head->target.substr(0, head->target.find('?'));
    // Answered without a connector as well: the list is empty before the first hello and stays
    // after a link closes.
    if (head->method == "GET" && path == "/v1/models") {
        std::string list = "{\"object\":\"list\",\"data\":[";
        for (size_t i = 0; i < h.models.size(); ++i)
            list += (i ? "," : "") + std::string("{\"id\":") + jsonString(h.models[i]) +
                    ",\"object\":\"model\"}";
        co_await writeAll(*sock, jsonAnswer(200, "OK", list + "]}\n"));
        co_return;
    }
    if (path != "/v1/chat/completions") {
        co_await writeAll(*sock, jsonError(404, "Not Found", "unknown path"));
        co_return;
    }
    if (head->method != "POST") {
        co_await writeAll(*sock, jsonError(405, "Method Not Allowed", "use POST"));
        co_return;
    }
    // The body is read by its length alone, so a chunked one cannot be taken.
    if (headerOf(*head, "transfer-encoding")) {
        co_await writeAll(*sock, jsonError(411, "Length Required", "send a Content-Length"));
        co_return;
    }
    // Without the header the length is zero, and the connector gets an empty body.
    auto lenText = headerOf(*head, "content-length").value_or("0");
    // Eight digits at most keep stoul within range, so it cannot throw; 99999999 still converts
    // and then fails the limit.
    auto len = lenText.size() <= 8 && !lenText.empty() &&
                       std::all_of(lenText.begin(), lenText.end(),
                                   [](char c) { return c >= '0' && c <= '9'; })
                   ? std::optional<size_t>(std::stoul(lenText))
                   : std::nullopt;
    if (!len || *len > bodyLimit) {
        co_await writeAll(*sock, jsonError(413, "Content Too Large", "body over 1 MiB"));
        co_return;
    }
    std::string body = buf.substr(*headLen);
    // A client that sends this header may hold its body back until it sees the interim answer. If
    // the body is already here, none is needed.
    if (body.size() < *len && lower(headerOf(*head, "expect").value_or("")) == "100-continue")
        co_await writeAll(*sock, "HTTP/1.1 100 Continue\r\n\r\n");
    char chunk[16384];
    while (body.size() < *len) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), tuple);
        if (ec) co_return;
        body.append(chunk, n);
    }
    // Drops bytes beyond the announced length; they would belong to a further request, and the
    // connection serves only one.
    body.resize(*len);
    co_await serveChat(h, sock, std::move(body));
}

// Each connection runs in a coroutine of its own, so a slow peer does not delay the next accept.
template <typename serveFn>
asio::awaitable<void> acceptLoop(hub& h, tcp::acceptor& acc, serveFn serve) {
    for (;;) {
        // Into a socket of our own: Asio's move-accept binds a reference through a null
        // pointer, which UBSan reports.
        tcp::socket sock(acc.get_executor());
        auto [ec] = co_await acc.async_accept(sock, tuple);
        if (ec) {
            // Only an aborted accept ends the loop; after another error it accepts again.
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acc.get_executor(), serve(h, std::move(sock)), asio::detached);
    }
}

// `host` must be a numeric address, as no name is looked up. Each step runs only if those before
// it succeeded, so `ec` keeps the first failure for the note.
std::optional<tcp::acceptor> listen(asio::io_context& io, const std::string& host, int port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
        note("invalid listen address " + host);
        return std::nullopt;
    }
    tcp::acceptor acc(io);
    tcp::endpoint ep(addr, uint16_t(port));
    acc.open(ep.protocol(), ec);
    // Lets a restarted devhub bind its port while old connections still linger in TIME_WAIT.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        note("cannot listen on " + host + " port " + std::to_string(port) + ": " + ec.message());
        return std::nullopt;
    }
    return acc;
}

// An IPv6 address needs brackets in a URL, to keep its colons apart from the one before the port:
// "::1" becomes "[::1]".
std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
    auto p = parseArgs(argc, argv);
    if (!p.value) {
        std::fprintf(stderr, "devhub: %s (see -help)\n", p.problem.c_str());
        return 2;
    }
    if (p.value->help) {
        std::fputs(helpText, stdout);
        return 0;
    }
    hub h{.st = *p.value};
    asio::io_context io;
    auto wsAcc = listen(io, h.st.host, h.st.wsPort);
    // The second port is not tried after a failure of the first, so only one error is printed.
    auto httpAcc = wsAcc ? listen(io, h.st.host, h.st.httpPort) : std::nullopt;
    if (!wsAcc || !httpAcc) return 1;

    std::string host = hostForUrl(h.st.host);
    // Asks the socket for its port, because with port 0 the system picks one.
    std::printf("devhub: connector endpoint ws://%s:%u/supply\n", host.c_str(),
                unsigned(wsAcc->local_endpoint().port()));
    std::printf("devhub: chat endpoint http://%s:%u/v1/chat/completions\n", host.c_str(),
                unsigned(httpAcc->local_endpoint().port()));
    std::fflush(stdout);

    asio::co_spawn(io, acceptLoop(h, *wsAcc, serveConnector), asio::detached);
    asio::co_spawn(io, acceptLoop(h, *httpAcc, serveHttp), asio::detached);
    asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    // Makes run() return without waiting for answers still in progress.
    stopSignals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    // Writing to a closed pipe or socket then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
    return 0;
}

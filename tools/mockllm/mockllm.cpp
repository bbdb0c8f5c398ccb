// mockllm: the scriptable fake upstream. See mockllm.hpp for the model of use.
//
// Per connection two coroutines run on the server thread: a reader that parses and records
// requests as their bytes arrive (and notices at once when the client goes away), and a player
// that hands each request to the handler and plays the resulting script. They meet through the
// connection's queue and two timers that are cancelled to wake a waiter.
#include "mockllm.hpp"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace mockllm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bounds the request head, counted to the end of its blank line. parseChunked uses the same figure
// for an unfinished trailer line.
constexpr std::size_t maxHead = 65536;
constexpr std::size_t maxBody = std::size_t(256) << 20;
// Applied only while the LF of a chunk-size line has not arrived, so a client that never ends the
// line cannot make the buffer grow without limit.
constexpr std::size_t maxChunkLine = 4096;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Splits a comma-separated header value into trimmed, non-empty tokens.
std::vector<std::string_view> tokens(std::string_view v) {
    // The tokens are views into `v`, so the header string must outlive them. "gzip, , chunked"
    // gives "gzip" and "chunked"; the blank middle part is dropped.
    std::vector<std::string_view> out;
    while (true) {
        auto comma = v.find(',');
        auto t = trimBlanks(v.substr(0, comma));
        if (!t.empty()) out.push_back(t);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return out;
}

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one line (without its LF, and without a CR before it) starting at `pos`. Returns false
// when no LF is in `d` from `pos` on.
bool takeLine(std::string_view d, std::size_t& pos, std::string_view& line) {
    // `pos` moves only on success, so a caller can give up and retry from the same place. For
    // "abc\r\n" at 0, `line` becomes "abc" and `pos` 5.
    auto nl = d.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = d.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return true;
}

parseResult bad() {
    parseResult r;
    r.status = parseStatus::bad;
    return r;
}

// Parses the chunked body that starts at `pos`. On success sets `body` and `end`.
parseStatus parseChunked(std::string_view d, std::size_t pos, std::string& body, std::size_t& end) {
    // Each round begins with `pos` on a chunk-size line. With `pos` 0, "5\r\nhello\r\n0\r\n\r\n"
    // puts the data at 3 to 7, the next size line at 10 and `end` at 15. Nothing is remembered
    // between calls: after an incomplete result the whole body is parsed again from its start.
    while (true) {
        std::string_view line;
        std::size_t p = pos;
        if (!takeLine(d, p, line))
            return d.size() - pos > maxChunkLine ? parseStatus::bad : parseStatus::incomplete;
        std::size_t size = 0;
        // from_chars stops at the first character that is not a hex digit, so "1a;x=y" gives 26
        // and leaves ";x=y" as an extension to ignore. "0x10" gives 0 with "x10" left over, which
        // is refused, and a size too large for size_t comes back as an error.
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || ptr == line.data()) return parseStatus::bad;
        std::string_view rest(ptr, line.data() + line.size() - ptr);
        rest = trimBlanks(rest);
        if (!rest.empty() && rest.front() != ';') return parseStatus::bad;
        // `size` is tested alone first so that the sum in the second test cannot wrap around.
        if (size > maxBody || body.size() + size > maxBody) return parseStatus::bad;
        if (size == 0) {
            // Trailer lines up to the empty line.
            while (true) {
                if (!takeLine(d, p, line))
                    return d.size() - p > maxHead ? parseStatus::bad : parseStatus::incomplete;
                if (line.empty()) break;
            }
            end = p;
            return parseStatus::complete;
        }
        // `p` never passes the end of `d`, so the subtraction cannot wrap; comparing `p + size`
        // would need its own overflow check.
        if (d.size() - p < size) return parseStatus::incomplete;
        body.append(d.substr(p, size));
        p += size;
        // With fewer than two bytes left the line end may be cut in half. A lone "\r" or nothing
        // at all means wait, a lone "\n" is already a full line end, and other bytes are an error.
        if (d.size() - p < 2) {
            // "\r\n" or a bare "\n" must follow the data.
            if (d.size() - p == 1 && d[p] != '\r' && d[p] != '\n') return parseStatus::bad;
            if (d.size() - p == 1 && d[p] == '\n') {
                pos = p + 1;
                continue;
            }
            return parseStatus::incomplete;
        }
        // At least two bytes remain here, so reading `d[p + 1]` stays in range.
        if (d[p] == '\n') {
            pos = p + 1;
        } else if (d[p] == '\r' && d[p + 1] == '\n') {
            pos = p + 2;
        } else {
            return parseStatus::bad;
        }
    }
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

// Runs deflate over `in` with `flush`, appending everything produced to `out`.
void deflateInto(z_stream& z, std::string_view in, int flush, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buf;
    int ret = Z_OK;
    // A full output buffer means deflate may hold more, so it is called again. Z_FINISH must also
    // go on until deflate stops returning Z_OK, or the gzip trailer could be missing.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        ret = deflate(&z, flush);
        out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && ret == Z_OK));
}

// Owns one deflate stream for its lifetime. Copying is disabled because two destructors would then
// end the same zlib state.
struct gzipWriter {
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // the zlib ones.
    gzipWriter() { deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~gzipWriter() { deflateEnd(&z); }
    gzipWriter(const gzipWriter&) = delete;
    gzipWriter& operator=(const gzipWriter&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<std::string> headerValue(const request& rq, std::string_view name) {
    // The first header with the name wins, whatever its letter case. A header that is present but
    // empty gives an empty string, not nullopt.
    for (const auto& h : rq.headers)
        if (equalFold(h.name, name)) return h.value;
    return std::nullopt;
}

std::size_t headerCount(const request& rq, std::string_view name) {
    return std::size_t(std::count_if(rq.headers.begin(), rq.headers.end(),
                                     [&](const header& h) { return equalFold(h.name, name); }));
}

// Works on everything buffered so far and keeps no state, so the caller simply calls again with a
// longer buffer. On success `consumed` marks where the next pipelined request begins.
parseResult parseRequest(std::string_view d) {
    parseResult out;
    std::size_t pos = 0;
    std::vector<std::string_view> lines;
    while (true) {
        std::string_view line;
        // Returning the untouched `out` means "need more bytes", which relies on the default
        // status of parseResult. A head that is still unfinished beyond the limit is refused
        // instead of being buffered further.
        if (!takeLine(d, pos, line)) return d.size() > maxHead ? bad() : out;
        if (pos > maxHead) return bad();
        if (line.empty()) break;
        lines.push_back(line);
    }
    // The first line was blank, so there is no request line to read.
    if (lines.empty()) return bad();
    request& rq = out.req;
    // Kept byte for byte, with the original line ends and the closing blank line, so tests can
    // look at exactly what was sent.
    rq.rawHead = std::string(d.substr(0, pos));

    // Request line: method SP target SP version.
    std::string_view first = lines[0];
    auto sp1 = first.find(' ');
    if (sp1 == std::string_view::npos) return bad();
    auto sp2 = first.find(' ', sp1 + 1);
    // Exactly two spaces are allowed: "GET /a b HTTP/1.1" is refused. Two spaces in a row give an
    // empty target, which the check below catches.
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
        return bad();
    rq.method = first.substr(0, sp1);
    rq.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    rq.version = first.substr(sp2 + 1);
    if (rq.method.empty() || rq.target.empty() || !rq.version.starts_with("HTTP/")) return bad();
    if (!std::all_of(rq.method.begin(), rq.method.end(), isTokenChar)) return bad();

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return bad();
        std::string_view name = line.substr(0, colon);
        // A space is not a token character, so "Host : x" is refused, and so is a continuation
        // line that starts with a blank.
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return bad();
        rq.headers.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
    }

    // Body framing: chunked transfer coding, else Content-Length, else none.
    std::vector<std::string_view> codings;
    // Repeated lengths are accepted only when they agree: "5, 5" or two equal headers give 5,
    // while "5, 6" makes the request bad. Signs and trailing characters are refused because
    // from_chars must use up the whole token.
    std::optional<std::size_t> length;
    for (const auto& h : rq.headers) {
        if (equalFold(h.name, "Transfer-Encoding")) {
            for (auto t : tokens(h.value))
                codings.push_back(t);
        } else if (equalFold(h.name, "Content-Length")) {
            for (auto t : tokens(h.value)) {
                std::size_t n = 0;
                auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
                if (ec != std::errc() || ptr != t.data() + t.size() || n > maxBody) return bad();
                if (length && *length != n) return bad();
                length = n;
            }
        }
    }
    if (!codings.empty()) {
        // The end of the body can only be found when chunked is the last coding. With "gzip,
        // chunked" the chunks are joined and the body stays compressed. Once a coding is present,
        // a Content-Length no longer decides the length.
        if (!equalFold(codings.back(), "chunked")) return bad();
        rq.chunked = true;
        std::size_t end = 0;
        auto st = parseChunked(d, pos, rq.body, end);
        if (st != parseStatus::complete) {
            out.status = st;
            // parseChunked may have filled part of the body by now; the half-built request is
            // dropped because the next call starts over.
            out.req = request{};
            return out;
        }
        out.consumed = end;
    } else {
        // Without a framing header the length is 0, so a plain GET is complete as soon as its head
        // is.
        std::size_t n = length.value_or(0);
        if (d.size() - pos < n) {
            out.req = request{};
            return out;
        }
        rq.body = std::string(d.substr(pos, n));
        out.consumed = pos + n;
    }
    out.status = parseStatus::complete;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scripts

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

// The send functions only append steps to the script. Nothing reaches the socket until play() runs
// them, and each bytes step becomes one write.
void sendRaw(responder& r, std::string bytes) {
    r.steps.push_back({stepKind::bytes, std::move(bytes), {}});
}

// Writes just the headers it is given and adds none, so framing is up to the caller and
// deliberately odd heads can be built.
void sendHead(responder& r, int status, const std::vector<header>& headers) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " ";
    s += reasonPhrase(status);
    s += "\r\n";
    for (const auto& h : headers)
        s += h.name + ": " + h.value + "\r\n";
    s += "\r\n";
    sendRaw(r, std::move(s));
}

void sendBody(responder& r, int status, std::vector<header> headers, std::string body) {
    // Added here from the real size, so callers should not pass a Content-Length of their own or
    // the head carries two.
    headers.push_back({"Content-Length", std::to_string(body.size())});
    sendHead(r, status, headers);
    if (!body.empty()) sendRaw(r, std::move(body));
}

void sendChunk(responder& r, std::string_view data) {
    // A chunk of size zero would end the body, so empty data adds no step at all.
    if (data.empty()) return;
    char size[32];
    // The size goes out in hex: "hello" becomes "5\r\nhello\r\n", and 26 bytes start with
    // "1a\r\n".
    auto n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string s(size, std::size_t(n));
    s += data;
    s += "\r\n";
    sendRaw(r, std::move(s));
}

void endChunks(responder& r) {
    sendRaw(r, "0\r\n\r\n");
}

void pause(responder& r, millis d) {
    r.steps.push_back({stepKind::pause, {}, d});
}

// The gate's name travels in the step's data field. A gate stays open once opened, so a step that
// is reached later passes straight through.
void waitGate(responder& r, std::string name) {
    r.steps.push_back({stepKind::gate, std::move(name), {}});
}

void stall(responder& r) {
    // Steps queued after a stall are never played: it ends only when the client leaves, the server
    // stops or the socket is closed.
    r.steps.push_back({stepKind::stall, {}, {}});
}

void closeAbruptly(responder& r) {
    r.steps.push_back({stepKind::closeHard, {}, {}});
}

void closeGracefully(responder& r) {
    r.steps.push_back({stepKind::closeSoft, {}, {}});
}

void sendTruncated(responder& r, int status, std::vector<header> headers, std::string_view body,
                   std::size_t keep) {
    // The head promises the whole body although only `keep` bytes follow: a 10-byte body with
    // `keep` 4 announces 10, sends 4 and closes. With `keep` at or above the body size the
    // response is complete.
    headers.push_back({"Content-Length", std::to_string(body.size())});
    sendHead(r, status, headers);
    keep = std::min(keep, body.size());
    if (keep > 0) sendRaw(r, std::string(body.substr(0, keep)));
    closeGracefully(r);
}

// ---------------------------------------------------------------------------------------------
// gzip

std::string gzipEncode(std::string_view data) {
    gzipWriter w;
    std::string out;
    deflateInto(w.z, data, Z_FINISH, out);
    return out;
}

std::vector<std::string> gzipPieces(const std::vector<std::string>& pieces) {
    // An empty list still yields a valid gzip stream, one that decodes to nothing.
    if (pieces.empty()) return {gzipEncode({})};
    gzipWriter w;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string piece;
        // All pieces belong to one gzip stream. The sync flush pushes out everything fed so far,
        // so a client can decode each piece on arrival, and only the last piece carries the
        // trailer. Sent alone or out of order, the pieces would not decode.
        deflateInto(w.z, pieces[i], i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH, piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string gzipCorrupt(std::string_view data) {
    gzipWriter w;
    std::string out;
    // Only the first half of the data goes in, and the flush makes it decodable. A client
    // therefore gets real output first and meets the error in mid-stream; for 10 bytes it can read
    // 5.
    deflateInto(w.z, data.substr(0, data.size() / 2), Z_FULL_FLUSH, out);
    // The stream is now byte-aligned: 0xff starts a final block of the reserved type 3.
    out += "\xff\xff\xff\xff\x00\x13\x37";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Canned answers

void answer(responder& r, int status, std::string_view contentType, std::string_view body,
            const std::vector<header>& extraHeaders, bool gzip, bool chunked) {
    std::vector<header> h;
    if (!contentType.empty()) h.push_back({"Content-Type", std::string(contentType)});
    if (gzip) h.push_back({"Content-Encoding", "gzip"});
    h.insert(h.end(), extraHeaders.begin(), extraHeaders.end());
    // Compression comes before framing, so both Content-Length and the chunk size count the
    // compressed bytes.
    std::string payload = gzip ? gzipEncode(body) : std::string(body);
    if (chunked) {
        h.push_back({"Transfer-Encoding", "chunked"});
        sendHead(r, status, h);
        // The payload is sent as a single chunk. For an empty one sendChunk adds nothing and
        // endChunks alone forms a valid empty body.
        sendChunk(r, payload);
        endChunks(r);
    } else {
        sendBody(r, status, std::move(h), std::move(payload));
    }
}

void answerRedirect(responder& r, int status, std::string_view location) {
    std::string body = "Redirecting to " + std::string(location) + "\n";
    sendBody(r, status,
             {{"Location", std::string(location)}, {"Content-Type", "text/plain; charset=utf-8"}},
             std::move(body));
}

std::string modelListJson(const std::vector<std::string>& ids, const modelListOptions& o) {
    std::string s = "{\"object\":\"list\",\"data\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) s += ',';
        s += "{\"id\":" + jsonString(ids[i]) + ",\"object\":\"model\"";
        // The extra members are pasted in unescaped, so they must be JSON member text without a
        // leading comma, such as "\"owned_by\":\"me\"". The same holds for the list's extras
        // below.
        if (!o.extraModelMembers.empty()) s += "," + o.extraModelMembers;
        s += '}';
    }
    s += ']';
    if (!o.extraListMembers.empty()) s += "," + o.extraListMembers;
    s += '}';
    return s;
}

void answerModelList(responder& r, const std::vector<std::string>& ids, const modelListOptions& o) {
    answer(r, 200, "application/json", modelListJson(ids, o), {}, o.gzip, o.chunked);
}

// Builds one string per server-sent event: the role, the words, the finish reason, then usage and
// the [DONE] marker if asked for. Three tokens with usage and done give 1 + 3 + 1 + 1 + 1 = 7
// events. Keeping them apart lets answerChatStream delay, compress or chunk each one separately.
std::vector<std::string> chatStreamEvents(const chatStreamOptions& o) {
    static const char* const words[] = {"Hello", " there", ",",       " this", " is",
                                        " a",    " mock",  " answer", "."};
    const std::string prefix = "{\"id\":" + jsonString(o.id) +
                               ",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                               "\"model\":" +
                               jsonString(o.model) + ",\"system_fingerprint\":\"fp_mock\",";
    // `delta` and `finish` are inserted as raw JSON, which is why callers pass "null" bare but
    // "\"stop\"" with its quotes.
    auto choice = [&](std::string_view delta, std::string_view finish) {
        return prefix + "\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
               ",\"logprobs\":null,\"finish_reason\":" + std::string(finish) + "}]}";
    };
    auto event = [&](std::string_view payload) {
        // The first line end closes the data line; the second makes the blank line that tells the
        // client the event is complete.
        return "data: " + std::string(payload) + o.lineEnd + o.lineEnd;
    };
    std::vector<std::string> ev;
    ev.push_back(event(choice("{\"role\":\"assistant\",\"content\":\"\"}", "null")));
    for (int i = 0; i < o.tokens; ++i) {
        // The nine words repeat in a cycle, so token 9 is "Hello" again.
        std::string word = words[std::size_t(i) % std::size(words)];
        ev.push_back(event(choice("{\"content\":" + jsonString(word) + "}", "null")));
    }
    ev.push_back(event(choice("{}", "\"stop\"")));
    // The usage event has an empty choices array, so clients must not assume a first choice. Its
    // numbers come from the options and need not match the words sent; only the total is worked
    // out, so 12 and 8 give 20.
    if (o.usage) {
        const auto& u = *o.usage;
        ev.push_back(event(
            prefix +
            "\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(u.promptTokens) +
            ",\"completion_tokens\":" + std::to_string(u.completionTokens) +
            ",\"total_tokens\":" + std::to_string(u.promptTokens + u.completionTokens) + "}}"));
    }
    if (o.done) ev.push_back(event("[DONE]"));
    return ev;
}

std::string chatStreamBody(const chatStreamOptions& o) {
    std::string s;
    for (const auto& e : chatStreamEvents(o))
        s += e;
    return s;
}

void answerChatStream(responder& r, const chatStreamOptions& o) {
    auto pieces = chatStreamEvents(o);
    // The events are compressed before the headers are built, because the Content-Length case
    // below has to add up the compressed sizes.
    if (o.gzip) pieces = gzipPieces(pieces);
    std::vector<header> h;
    if (!o.contentType.empty()) h.push_back({"Content-Type", o.contentType});
    h.push_back({"Cache-Control", "no-cache"});
    if (o.gzip) h.push_back({"Content-Encoding", "gzip"});
    switch (o.frame) {
        case framing::chunked:
            h.push_back({"Transfer-Encoding", "chunked"});
            break;
        case framing::closeDelimited:
            h.push_back({"Connection", "close"});
            break;
        case framing::contentLength: {
            std::size_t total = 0;
            for (const auto& p : pieces)
                total += p.size();
            h.push_back({"Content-Length", std::to_string(total)});
            break;
        }
    }
    sendHead(r, 200, h);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause falls between pieces, not before the first: five pieces with a 20 ms delay
        // take about 80 ms, and the head goes out at once with the first piece.
        if (i > 0 && o.delay > 0ms) pause(r, o.delay);
        if (o.frame == framing::chunked) {
            sendChunk(r, pieces[i]);
        } else {
            sendRaw(r, pieces[i]);
        }
    }
    // Stalling here leaves out the closing chunk or the close, so with those framings the client
    // cannot tell that the body is over. With Content-Length every promised byte has already been
    // sent and only the connection stays open.
    if (o.holdOpen) return stall(r);
    if (o.frame == framing::chunked) endChunks(r);
    if (o.frame == framing::closeDelimited) closeGracefully(r);
}

namespace {

std::string_view pathOf(std::string_view target) {
    // Without a '?' find returns npos and substr keeps the whole target. The result is a view into
    // `target`.
    return target.substr(0, target.find('?'));
}

// The string value of the first "model" member in a JSON text, found by a plain scan (enough
// for the request bodies tests send; no escapes inside the value).
std::optional<std::string> modelOf(std::string_view body) {
    auto k = body.find("\"model\"");
    if (k == std::string_view::npos) return std::nullopt;
    // 7 is the length of "\"model\"" with its quotes. In {"model": "m1"} the match is at 1, the
    // colon at 8, and the value's quotes at 10 and 13, so two characters are taken from 11. Only
    // the first match is tried: if no colon and string follow it, the result is nullopt.
    auto p = k + 7;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
        ++p;
    if (p >= body.size() || body[p] != ':') return std::nullopt;
    ++p;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
        ++p;
    if (p >= body.size() || body[p] != '"') return std::nullopt;
    auto e = body.find('"', p + 1);
    if (e == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(p + 1, e - p - 1));
}

void jsonError(responder& r, int status, std::string_view message) {
    answer(r, status, "application/json",
           "{\"error\":{\"message\":" + jsonString(message) +
               ",\"type\":\"invalid_request_error\",\"code\":null}}");
}

}  // namespace

handler openAiHandler(openAiOptions o) {
    // The lambda owns its options, so the handler can outlive the caller's copy.
    return [o = std::move(o)](const request& rq, responder& r) {
        auto path = pathOf(rq.target);
        if (rq.method == "GET" && path == "/v1/models") return answerModelList(r, o.models, o.list);
        if (rq.method == "POST" && path == "/v1/chat/completions") {
            auto model = modelOf(rq.body);
            if (!model) return jsonError(r, 400, "missing model");
            // An empty model list means that any name is accepted.
            if (!o.models.empty() &&
                std::find(o.models.begin(), o.models.end(), *model) == o.models.end())
                return jsonError(r, 404, "The model `" + *model + "` does not exist");
            // The stream options are copied because the captured ones serve later requests as
            // well. The reply then names the model that was asked for. The answer is an event
            // stream whatever the request body says about streaming.
            auto s = o.stream;
            s.model = *model;
            return answerChatStream(r, s);
        }
        jsonError(r, 404, "Unknown request URL: " + rq.method + " " + std::string(path));
    };
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

// State shared by one connection's reader and player. Both run on the server thread, so it needs
// no lock, but values may change across every co_await. Each coroutine holds a shared pointer, so
// the state lives until both have ended.
struct connState {
    int id = 0;
    tcp::socket sock;
    asio::steady_timer wake;     // cancelled when a request is queued, a gate opens, ...
    asio::steady_timer sleeper;  // pauses; cancelled when the client goes away
    std::string in;              // bytes received but not yet part of a complete request
    std::deque<request> queue;   // complete requests not yet answered
    // Counts complete requests; its value after counting becomes the request's index, so the first
    // is 1.
    int received = 0;
    bool badRequest = false;  // unparsable bytes arrived (after the queued requests)
    bool peerGone = false;    // the reader saw an end of stream or an error
    bool closed = false;      // our socket is closed

    explicit connState(tcp::socket s)
        : sock(std::move(s)), wake(sock.get_executor()), sleeper(sock.get_executor()) {}
};

using connPtr = std::shared_ptr<connState>;

}  // namespace

// Holds the listener, its thread and all that is recorded. `io` is declared first so that it is
// destroyed last, after the acceptor and the sockets that use it. The fields fall into two groups,
// one touched only by the server thread and one guarded by `mu`.
struct server {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::future<void> finished;
    std::uint16_t boundPort = 0;
    std::string host;

    // Server thread only.
    std::set<connPtr> conns;
    // Names are only ever added, so an opened gate stays open for the server's lifetime.
    std::set<std::string> gates;
    bool stopping = false;
    int nextId = 0;

    // Shared with the test thread, under `mu`.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    handler onRequest;
    snapshot rec;
    // Set by the first call to stop() so that later calls return at once. It is separate from
    // `stopping`, which the coroutines read without a lock.
    bool stopped = false;
};

namespace {

connectionRecord* recordOf(server& s, int id) {
    // The caller must hold `mu` and must not keep the pointer after releasing it, since the vector
    // can grow or be cleared. The search runs from the newest record, and nullptr is normal once
    // clearRecords has dropped the entry.
    for (auto it = s.rec.connections.rbegin(); it != s.rec.connections.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

void setEnd(server& s, const connState& c, connEnd why) {
    std::lock_guard lk(s.mu);
    // The first reason wins: once the end is no longer `open`, later calls leave it alone.
    if (auto* r = recordOf(s, c.id); r && r->end == connEnd::open) r->end = why;
    s.changed.notify_all();
}

void wakeOne(connState& c) {
    // Cancelling wakes a wait that is pending now and is not remembered for later. Waiters
    // therefore test their condition in a loop; since everything shares one thread, no change can
    // slip in between the test and the wait.
    c.wake.cancel();
}

void wakeAll(connState& c) {
    c.wake.cancel();
    c.sleeper.cancel();
}

// Closes our socket once; `hard` sends a reset instead of a FIN.
void closeConn(server& s, const connPtr& c, connEnd why, bool hard = false) {
    // This guard makes repeated calls harmless and keeps the count of open connections from
    // dropping twice.
    if (c->closed) return;
    boost::system::error_code ec;
    // Lingering for zero seconds makes close() drop unsent data and send a reset.
    if (hard) c->sock.set_option(asio::socket_base::linger(true, 0), ec);
    // Closing also aborts a pending read or write. Those completions run later on this same
    // thread, when `closed` is already true, so they do not record our own close as a reset by the
    // client.
    c->sock.close(ec);
    c->closed = true;
    wakeAll(*c);
    // `c` must not refer to the set's own element, because this erase would destroy it while it is
    // still used below.
    s.conns.erase(c);
    std::lock_guard lk(s.mu);
    if (auto* r = recordOf(s, c->id); r && r->end == connEnd::open) r->end = why;
    --s.rec.stats.open;
    s.changed.notify_all();
}

asio::awaitable<void> waitWake(connState& c) {
    // The expiry is never reached, so only a cancel ends the wait. as_tuple hands the cancellation
    // back as a value; otherwise it would be thrown into the coroutine.
    c.wake.expires_at(asio::steady_timer::time_point::max());
    co_await c.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleepFor(connState& c, millis d) {
    // A cancel ends the sleep early without telling the caller, which must check the connection's
    // flags afterwards.
    c.sleeper.expires_after(d);
    co_await c.sleeper.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> readLoop(server& s, connPtr c) {
    std::vector<char> buf(65536);
    while (true) {
        // A read stays pending even while a script is playing, which is how a departing client is
        // noticed during a pause, gate or stall.
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // When our side has closed the socket, the error is only our own abort and says
            // nothing about the client.
            if (!c->closed) {
                setEnd(s, *c, ec == asio::error::eof ? connEnd::peerClosed : connEnd::peerReset);
            }
            c->peerGone = true;
            wakeAll(*c);
            co_return;
        }
        if (c->badRequest) continue;  // drain until the client closes
        c->in.append(buf.data(), n);
        // One read can bring several requests or part of one. Each complete request is cut off the
        // front, and the remainder waits in `in` to be parsed again with the next bytes.
        while (!c->in.empty()) {
            auto pr = parseRequest(c->in);
            if (pr.status == parseStatus::incomplete) break;
            if (pr.status == parseStatus::bad) {
                c->badRequest = true;
                c->in.clear();
                {
                    std::lock_guard lk(s.mu);
                    ++s.rec.stats.badRequests;
                    s.changed.notify_all();
                }
                wakeOne(*c);
                break;
            }
            c->in.erase(0, pr.consumed);
            pr.req.connection = c->id;
            pr.req.index = ++c->received;
            {
                std::lock_guard lk(s.mu);
                // Recorded before it is queued, so a test can see a request that has not been
                // answered yet, for instance one behind a closed gate.
                s.rec.requests.push_back(pr.req);
                if (auto* r = recordOf(s, c->id)) ++r->requests;
                s.changed.notify_all();
            }
            c->queue.push_back(std::move(pr.req));
            wakeOne(*c);
        }
    }
}

// Plays a script. Returns true when the connection can take the next request.
asio::awaitable<bool> play(server& s, connPtr c, const std::vector<step>& steps) {
    // `steps` is a reference held across suspensions, so the caller must keep the responder alive
    // until play() returns.
    for (const auto& st : steps) {
        if (s.stopping || c->closed) co_return false;
        switch (st.kind) {
            case stepKind::bytes: {
                // Completes once all bytes are handed to the socket, not when the client has read
                // them. A client that stops reading can hold the script here.
                auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(st.data),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (!c->closed) setEnd(s, *c, connEnd::peerReset);
                    co_return false;
                }
                break;
            }
            case stepKind::pause:
                if (st.delay > 0ms) co_await sleepFor(*c, st.delay);
                // The sleep may have been cut short because the client left. A server stop is
                // caught by the check before the next step or by the final return.
                if (c->peerGone) co_return false;
                break;
            case stepKind::gate:
                // The same timer is cancelled for queued requests and for other gates, so every
                // wake has to look at this gate again.
                while (!s.gates.contains(st.data) && !c->peerGone && !s.stopping && !c->closed)
                    co_await waitWake(*c);
                if (c->peerGone) co_return false;
                break;
            case stepKind::stall:
                while (!c->peerGone && !s.stopping && !c->closed)
                    co_await waitWake(*c);
                co_return false;
            case stepKind::closeHard:
                closeConn(s, c, connEnd::server, true);
                co_return false;
            case stepKind::closeSoft: {
                boost::system::error_code ec;
                // Ends only the sending side: the client sees the end of the stream after the last
                // byte, and we can still read.
                c->sock.shutdown(tcp::socket::shutdown_send, ec);
                // Recorded before the wait below, so tests learn of the close without waiting for
                // the client's side.
                setEnd(s, *c, connEnd::server);
                // Let the client read everything and close its side; the reader keeps
                // draining meanwhile so that late bytes do not turn our close into a reset.
                auto until = std::chrono::steady_clock::now() + 2s;
                // The reader cancels the sleeper when the client closes, which normally ends this
                // long before the two seconds are up. The limit covers a client that never closes.
                while (!c->peerGone && !s.stopping && !c->closed &&
                       std::chrono::steady_clock::now() < until) {
                    co_await sleepFor(*c, std::chrono::duration_cast<millis>(
                                              until - std::chrono::steady_clock::now()));
                }
                closeConn(s, c, connEnd::server);
                co_return false;
            }
        }
    }
    co_return !s.stopping && !c->closed;
}

bool wantsClose(const request& rq) {
    // All Connection headers and all their tokens count, so "keep-alive, Close" asks for a close.
    for (const auto& h : rq.headers)
        if (equalFold(h.name, "Connection"))
            for (auto t : tokens(h.value))
                if (equalFold(t, "close")) return true;
    return false;
}

asio::awaitable<void> serveLoop(server& s, connPtr c) {
    while (true) {
        // Waits for a request or for a reason to end. Requests already queued come first: they are
        // still played when bad bytes or the client's end of stream arrived after them.
        while (c->queue.empty() && !c->badRequest && !c->peerGone && !s.stopping && !c->closed)
            co_await waitWake(*c);
        if (s.stopping || c->closed) break;
        if (c->queue.empty()) {
            if (c->badRequest) {
                responder r;
                sendBody(r, 400, {{"Connection", "close"}}, "");
                closeGracefully(r);
                co_await play(s, c, r.steps);
            }
            break;
        }
        request rq = std::move(c->queue.front());
        c->queue.pop_front();
        handler h;
        {
            std::lock_guard lk(s.mu);
            // The handler is copied so that it runs without the lock. It may then call recorded()
            // or setHandler() without deadlock, and a swap does not disturb a call in progress.
            h = s.onRequest;
        }
        responder r;
        if (h) {
            try {
                h(rq, r);
            } catch (...) {
                // A throwing handler gets the connection reset, which a test cannot miss.
                r.steps.clear();
                closeAbruptly(r);
            }
        } else {
            sendBody(r, 404, {{"Content-Type", "text/plain"}}, "no handler\n");
        }
        // The close is placed after the handler's own steps, so a script that already stalls or
        // closes never reaches it.
        if (wantsClose(rq)) closeGracefully(r);
        if (!co_await play(s, c, r.steps)) break;
    }
    // Does nothing if a step has already closed the socket. If the reader noted that the client
    // left, that reason stays in the record.
    closeConn(s, c, s.stopping ? connEnd::stopped : connEnd::server);
}

asio::awaitable<void> acceptLoop(server& s) {
    while (true) {
        auto [ec, sock] = co_await s.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing the acceptor completes the pending accept with an error, so shutdown has to be
        // tested before the error is treated as temporary.
        if (s.stopping || !s.acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: try again shortly.
            asio::steady_timer t(s.io, 10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        // Without this, small writes could be held back and merged, blurring the piece boundaries
        // and delays of a script.
        sock.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<connState>(std::move(sock));
        c->id = ++s.nextId;
        s.conns.insert(c);
        {
            // The record must exist before the coroutines start, since they look it up by id to
            // count requests and note the end.
            std::lock_guard lk(s.mu);
            auto& st = s.rec.stats;
            ++st.accepted;
            ++st.open;
            st.peak = std::max(st.peak, st.open);
            s.rec.connections.push_back({c->id, connEnd::open, 0});
            s.changed.notify_all();
        }
        asio::co_spawn(s.io, readLoop(s, c), asio::detached);
        asio::co_spawn(s.io, serveLoop(s, c), asio::detached);
    }
}

void shutdownAll(server& s) {
    // Set before anything is closed, so that each coroutine finds it true when it wakes and ends.
    s.stopping = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    // Iterates over a copy because closeConn erases from `s.conns`. The copy also keeps each
    // connection alive during its own close.
    auto conns = s.conns;
    for (const auto& c : conns)
        closeConn(s, c, connEnd::stopped);
}

}  // namespace

void serverStopper::operator()(server* s) const {
    if (!s) return;
    // The thread must be joined before the delete: it uses the server's members, and destroying a
    // joinable std::thread ends the program.
    stop(*s);
    delete s;
}

serverHandle startServer(serverOptions o, std::string* error) {
    serverHandle s(new server);
    s->onRequest = std::move(o.onRequest);
    s->host = o.host;
    boost::system::error_code ec;
    // Each step runs only if those before it succeeded, so `ec` still holds the first failure when
    // it is tested below.
    auto addr = asio::ip::make_address(o.host, ec);
    tcp::endpoint ep(addr, o.port);
    if (!ec) s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && addr.is_v6()) s->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // With a requested port of 0 the system picks a free one, and only the bound socket knows
    // which.
    if (!ec) s->boundPort = s->acceptor.local_endpoint(ec).port();
    if (ec) {
        if (error) *error = "mockllm: cannot listen on " + o.host + ": " + ec.message();
        std::lock_guard lk(s->mu);
        // No thread was started, so marking the server as stopped lets the handle's deleter skip
        // the shutdown and just free it.
        s->stopped = true;
        return nullptr;
    }
    // Spawned before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(s->io, acceptLoop(*s), asio::detached);
    std::promise<void> done;
    s->finished = done.get_future();
    // A thread cannot be joined with a time limit, so this promise signals that run() has returned
    // and stop() can wait on it for a bounded time.
    s->thread = std::thread([srv = s.get(), done = std::move(done)]() mutable {
        srv->io.run();
        done.set_value();
    });
    return s;
}

// Must not be called on the server thread, for instance from a handler: it waits for that same
// thread to finish.
void stop(server& s) {
    {
        std::lock_guard lk(s.mu);
        if (s.stopped) return;
        s.stopped = true;
    }
    // The sockets and flags belong to the server thread, so the shutdown is posted there and not
    // run here.
    asio::post(s.io, [&s] { shutdownAll(s); });
    // Every coroutine ends once its socket or timer is gone; a bound keeps a bug from hanging
    // the test suite here.
    if (s.finished.valid() && s.finished.wait_for(5s) != std::future_status::ready) s.io.stop();
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard lk(s.mu);
    s.changed.notify_all();
}

std::uint16_t port(const server& s) {
    return s.boundPort;
}

std::string baseUrl(const server& s) {
    bool v6 = s.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.boundPort);
}

void setHandler(server& s, handler h) {
    // Takes effect with the next request taken from a queue; a script that is already playing goes
    // on unchanged.
    std::lock_guard lk(s.mu);
    s.onRequest = std::move(h);
}

void openGate(server& s, const std::string& name) {
    // The name is copied because the posted work may run after this call returns, so the gate may
    // not be open yet at that moment. Every connection is woken, and each checks whether its own
    // gate is the one.
    asio::post(s.io, [&s, name] {
        s.gates.insert(name);
        for (const auto& c : s.conns)
            wakeOne(*c);
    });
}

snapshot recorded(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec;
}

std::vector<request> requests(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec.requests;
}

counters stats(const server& s) {
    std::lock_guard lk(s.mu);
    return s.rec.stats;
}

bool waitUntil(const server& s, const std::function<bool(const snapshot&)>& done, millis limit) {
    std::unique_lock lk(s.mu);
    // The predicate runs with `mu` held, so it must use the snapshot it is given and not call
    // recorded() or stats(), which would lock again. It is tested before any wait, and false means
    // the limit passed without it holding.
    return s.changed.wait_for(lk, limit, [&] { return done(s.rec); });
}

bool waitRequests(const server& s, std::size_t n, millis limit) {
    // `n` is the total since the start or the last clearRecords, not a number of further requests.
    return waitUntil(
        s, [n](const snapshot& r) { return r.requests.size() >= n; }, limit);
}

void clearRecords(server& s) {
    std::lock_guard lk(s.mu);
    s.rec.requests.clear();
    s.rec.connections.clear();
    // Connections that are still open will each lower this count when they close, so resetting it
    // to 0 would drive it negative. Peak restarts from the same value: with 2 open, both become 2
    // and the other counters 0.
    int open = s.rec.stats.open;
    s.rec.stats = counters{};
    s.rec.stats.open = open;
    s.rec.stats.peak = open;
}

}  // namespace mockllm

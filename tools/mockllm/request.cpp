// mockllm: requests as the server receives them, parsed from the bytes of a connection.
#include "mockllm.hpp"

#include <algorithm>
#include <charconv>

#include "internal.hpp"

namespace mockllm {

namespace {

// Turns the bytes at the front of a connection's buffer into one request, or reports them as
// incomplete or bad. parseRequest splits the head into lines, checks the request line and the
// headers, then picks the body framing and hands chunked bodies to parseChunked. Nothing is kept
// between calls: the server's read loop calls again from the first byte once more bytes have
// arrived, and after a success it erases the consumed count. An unfinished line that has outgrown
// its limit counts as bad instead of incomplete.
constexpr std::size_t maxHead = 65536;
constexpr std::size_t maxBody = std::size_t(256) << 20;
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
    // The tokens are views into the text behind `v`, so that text must outlive them.
    std::vector<std::string_view> out;
    while (true) {
        auto comma = v.find(',');
        // Without a comma the count is npos and substr takes the rest, so the last token is stored
        // before the loop ends. "a, ,b" gives "a" and "b".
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
    auto nl = d.find('\n', pos);
    // `pos` stays put on failure, which lets callers measure the unfinished line from it.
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
    // Each pass handles one chunk. For "4\r\nabcd\r\n0\r\n\r\n" the first pass appends four bytes
    // and moves `pos` to 9; the second reads size 0 and the empty line and sets `end` to 14.
    while (true) {
        std::string_view line;
        std::size_t p = pos;
        if (!takeLine(d, p, line))
            return d.size() - pos > maxChunkLine ? parseStatus::bad : parseStatus::incomplete;
        std::size_t size = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // A size too large for size_t fails here as well, through `ec`.
        if (ec != std::errc() || ptr == line.data()) return parseStatus::bad;
        std::string_view rest(ptr, line.data() + line.size() - ptr);
        rest = trimBlanks(rest);
        // Only blanks or an extension may follow the size: "1a;x=y" reads as 26 with the extension
        // ignored, while "1g" is bad.
        if (!rest.empty() && rest.front() != ';') return parseStatus::bad;
        // Testing `size` alone first keeps the sum from wrapping around.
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
        if (d.size() - p < size) return parseStatus::incomplete;
        body.append(d.substr(p, size));
        p += size;
        // With no byte left, or just a CR, the line end may still be on its way, so the answer is
        // incomplete.
        if (d.size() - p < 2) {
            // "\r\n" or a bare "\n" must follow the data.
            if (d.size() - p == 1 && d[p] != '\r' && d[p] != '\n') return parseStatus::bad;
            if (d.size() - p == 1 && d[p] == '\n') {
                pos = p + 1;
                continue;
            }
            return parseStatus::incomplete;
        }
        if (d[p] == '\n') {
            pos = p + 1;
        } else if (d[p] == '\r' && d[p + 1] == '\n') {
            pos = p + 2;
        } else {
            return parseStatus::bad;
        }
    }
}

}  // namespace

std::optional<std::string> headerValue(const request& rq, std::string_view name) {
    // The first match wins; headerCount tells whether the name is repeated.
    for (const auto& h : rq.headers)
        if (equalFold(h.name, name)) return h.value;
    return std::nullopt;
}

std::size_t headerCount(const request& rq, std::string_view name) {
    return std::size_t(std::count_if(rq.headers.begin(), rq.headers.end(),
                                     [&](const header& h) { return equalFold(h.name, name); }));
}

parseResult parseRequest(std::string_view d) {
    parseResult out;
    std::size_t pos = 0;
    std::vector<std::string_view> lines;
    while (true) {
        std::string_view line;
        if (!takeLine(d, pos, line)) return d.size() > maxHead ? bad() : out;
        // Bounds the sum of the finished lines, where the check above sees only a head whose next
        // LF has not arrived.
        if (pos > maxHead) return bad();
        if (line.empty()) break;
        lines.push_back(line);
    }
    // An empty line before the request line is not skipped but makes the request bad.
    if (lines.empty()) return bad();
    request& rq = out.req;
    // Includes the empty line that ends the head, since `pos` is already past it.
    rq.rawHead = std::string(d.substr(0, pos));

    // Request line: method SP target SP version.
    std::string_view first = lines[0];
    auto sp1 = first.find(' ');
    if (sp1 == std::string_view::npos) return bad();
    auto sp2 = first.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so a doubled space or a missing version is rejected.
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
        // A blank is no token character, so "Host : x" is refused.
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return bad();
        rq.headers.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
    }

    // Body framing: chunked transfer coding, else Content-Length, else none.
    std::vector<std::string_view> codings;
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
                // Repeated lengths must agree: "5, 5" passes as 5, "5, 6" is bad, and the same
                // holds across separate header lines.
                if (length && *length != n) return bad();
                length = n;
            }
        }
    }
    if (!codings.empty()) {
        // Only the last coding is checked. "gzip, chunked" passes and leaves the body compressed,
        // as just the chunk framing is removed.
        if (!equalFold(codings.back(), "chunked")) return bad();
        rq.chunked = true;
        std::size_t end = 0;
        auto st = parseChunked(d, pos, rq.body, end);
        if (st != parseStatus::complete) {
            out.status = st;
            // parseChunked may already have appended some chunks; the next call starts over, so
            // the partial request is dropped.
            out.req = request{};
            return out;
        }
        out.consumed = end;
    } else {
        std::size_t n = length.value_or(0);
        if (d.size() - pos < n) {
            out.req = request{};
            return out;
        }
        rq.body = std::string(d.substr(pos, n));
        // Bytes after the body stay with the caller and can start the next request.
        out.consumed = pos + n;
    }
    out.status = parseStatus::complete;
    return out;
}

namespace detail {

// Looks through every Connection header and each of its tokens, so "keep-alive, Close" counts.
bool wantsClose(const request& rq) {
    for (const auto& h : rq.headers)
        if (equalFold(h.name, "Connection"))
            for (auto t : tokens(h.value))
                if (equalFold(t, "close")) return true;
    return false;
}

}  // namespace detail

}  // namespace mockllm

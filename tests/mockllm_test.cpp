// The fake upstream checked against a plain blocking socket client and zlib, so that it cannot
// silently lie to the tests that use it: request parsing and recording, keep-alive, framings
// of the streamed answer, gzip, the ways a connection ends, and the counters. Then the life of
// a model server it plays (model loads, a changing list, warm-up and health, hangs), in the
// library and through the mockllm tool's options.
#include "mockllm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "child.hpp"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// ---- A minimal blocking HTTP/1.1 client, independent of the server's own parser ----

struct conn {
    // -1 means that no socket is held. Tests that close the descriptor by hand set it back to -1,
    // because the destructor would otherwise close the same number again, which another socket may
    // have taken by then.
    int fd = -1;
    std::string buf;  // bytes read but not consumed
    // Set by fill() when a read fails and not cleared afterwards, so 0 means that no read on this
    // connection has failed so far. readReply() relies on that to tell an orderly end from an
    // error.
    int lastErrno = 0;
    conn() = default;
    // The destructor closes the descriptor, so a copy would close it twice.
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;
    ~conn() {
        if (fd >= 0) ::close(fd);
    }
};

// Connects to the server; reads wait at most 10 s so that a broken server fails the test
// instead of hanging it.
bool dial(conn& c, std::uint16_t port, bool v6 = false) {
    // The socket is stored before connecting, so a failed connect still leaves it to the
    // destructor. The connection passed in must not hold a socket yet, since its descriptor is
    // overwritten here.
    c.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (c.fd < 0) return false;
    // When the limit runs out, recv() fails with EAGAIN, which fill() reports like any other read
    // error.
    timeval tv{10, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (v6) {
        // The braces zero the members that are not set below, such as the scope id.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        return ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Loops because send() may take only part of the bytes. A failed ASSERT leaves this function
// alone, not the test that called it; the test goes on and fails at its next read or check.
void sendAll(conn& c, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of killing the
        // test program with SIGPIPE.
        auto n = ::send(c.fd, s.data(), s.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        s.remove_prefix(std::size_t(n));
    }
}

// Reads more bytes into the buffer: >0 bytes read, 0 end of stream, -1 error (lastErrno).
ssize_t fill(conn& c) {
    // One read may bring the end of one answer together with the start of the next. That is why
    // everything goes into the buffer and the callers cut out what they need.
    char tmp[65536];
    auto n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n > 0) c.buf.append(tmp, std::size_t(n));
    if (n < 0) c.lastErrno = errno;
    return n;
}

// Leaves the bytes in the buffer and gives the marker's offset in `at`, which is npos when the
// stream ends or fails first. The search restarts from the front after each read, so a marker
// split over two reads is found.
bool readUntil(conn& c, std::string_view marker, std::size_t& at) {
    while ((at = c.buf.find(marker)) == std::string::npos)
        if (fill(c) <= 0) return false;
    return true;
}

// Makes sure that at least n bytes are buffered; there may be more. On false, what did arrive is
// still in the buffer for the caller to take.
bool readCount(conn& c, std::size_t n) {
    while (c.buf.size() < n)
        if (fill(c) <= 0) return false;
    return true;
}

// Removes up to n bytes from the front of the buffer. With fewer buffered it returns what there
// is, so callers that need exactly n call readCount() or readUntil() first.
std::string take(conn& c, std::size_t n) {
    std::string s = c.buf.substr(0, n);
    c.buf.erase(0, n);
    return s;
}

// What readReply() could make of an answer. A status of 0 means that not even a whole head
// arrived.
struct reply {
    int status = 0;
    std::string head;
    std::string body;                 // framing removed
    std::vector<std::string> chunks;  // chunk data, when chunked
    bool complete = false;            // the body ended as its framing says
};

// Searches a lower-cased copy of the head, then cuts the value out of the original at the same
// offset, so the case of the value survives. The leading line end in the search text keeps the
// name from matching inside another name or value. The first of several equal headers wins.
std::optional<std::string> field(const reply& r, std::string name) {
    std::string h = r.head;
    for (auto& ch : h)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : name)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    auto p = h.find("\r\n" + name + ": ");
    if (p == std::string::npos) return std::nullopt;
    // Skips the line end (2), the name and the colon with its space (2): for "Location" that is 8
    // + 4 = 12 bytes past the match.
    p += name.size() + 4;
    return r.head.substr(p, r.head.find("\r\n", p) - p);
}

// Reads one answer and leaves later bytes in the buffer, so it can be called again on a kept-alive
// connection. Chunked coding is tried first, then Content-Length, then reading to the end of the
// stream. An answer with neither header therefore blocks until the server closes or the read limit
// runs out.
reply readReply(conn& c) {
    reply r;
    std::size_t at = 0;
    if (!readUntil(c, "\r\n\r\n", at)) return r;
    r.head = take(c, at + 4);
    // The status digits start after the 9 bytes of "HTTP/1.1 ".
    r.status = std::atoi(r.head.c_str() + 9);
    if (field(r, "Transfer-Encoding") == "chunked") {
        while (true) {
            if (!readUntil(c, "\r\n", at)) return r;
            // The size is hexadecimal and stoul() stops at the line end: "1a\r\n" gives 26. The
            // line is taken together with its two end bytes.
            std::size_t size = std::stoul(take(c, at + 2), nullptr, 16);
            if (size == 0) {
                // The last chunk must be followed directly by the empty line, hence the check for
                // offset 0. An answer with trailer fields would count as incomplete here.
                r.complete = readUntil(c, "\r\n", at) && at == 0;
                take(c, 2);
                return r;
            }
            // Waits for the data and the line end behind it, so both calls of take() below get
            // their full length.
            if (!readCount(c, size + 2)) return r;
            r.chunks.push_back(take(c, size));
            r.body += r.chunks.back();
            // A chunk whose data is longer or shorter than its announced size shows up here, and
            // the answer stays incomplete.
            if (take(c, 2) != "\r\n") return r;
        }
    }
    if (auto len = field(r, "Content-Length")) {
        std::size_t n = std::stoul(*len);
        r.complete = readCount(c, n);
        // If the stream ended early, this keeps the part that came while `complete` is already
        // false.
        r.body = take(c, std::min(n, c.buf.size()));
        return r;
    }
    while (fill(c) > 0) {
    }
    // Without any framing the end of the stream is the end of the body. It counts as complete only
    // if no read failed, so a reset or a timeout does not pass for an orderly close.
    r.complete = c.lastErrno == 0;
    r.body = take(c, c.buf.size());
    return r;
}

// Reads until the server ends the stream: 0 for an orderly end, else the errno seen.
int readToEnd(conn& c) {
    // The bytes read on the way stay in the buffer, where ConnectionEnds looks at them afterwards.
    // A server that neither closes nor sends gives EAGAIN after the read limit, which matches
    // neither 0 nor ECONNRESET.
    while (true) {
        auto n = fill(c);
        if (n == 0) return 0;
        if (n < 0) return c.lastErrno;
    }
}

// Inflates a gzip stream; `ok` tells whether it was complete and valid.
std::string gunzip(std::string_view in, bool& ok) {
    z_stream z{};
    // 15 is the largest window size, and adding 16 makes zlib accept a gzip wrapper only, not a
    // zlib one.
    inflateInit2(&z, 15 + 16);
    // The cast is needed because zlib declares the input pointer without const; inflate() only
    // reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    std::string out;
    int ret = Z_OK;
    while (ret == Z_OK) {
        char buf[4096];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        // Appended before looking at the result, so what was decoded ahead of an error or a cut is
        // still returned. The tests of flushed pieces and of the corrupt stream depend on it.
        out.append(buf, sizeof buf - z.avail_out);
        // Stops on input that ends too soon. Input used up with room left in the output means that
        // nothing more is pending; a full output buffer means that there may be more, so another
        // round is needed.
        if (ret == Z_BUF_ERROR || (ret == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
    }
    // zlib reports the end of the stream only after the checksum and the length in the gzip
    // trailer have matched, so a cut or damaged stream gives false.
    ok = ret == Z_STREAM_END;
    inflateEnd(&z);
    return out;
}

// No port is given here; the tests ask mockllm::port() for the one in use. The handle can be empty
// when the server did not start, so it is checked before use.
mockllm::serverHandle serve(mockllm::handler h, std::string host = "127.0.0.1") {
    return mockllm::startServer({.onRequest = std::move(h), .host = std::move(host)});
}

// Joins method, target and body with single spaces. With an empty body the answer still ends in a
// space: "GET /six ".
void echo(const mockllm::request& rq, mockllm::responder& r) {
    mockllm::answer(r, 200, "text/plain", rq.method + " " + rq.target + " " + rq.body);
}

// ---- Timing and the model server's life ----

std::string chatFor(std::string_view model) {
    // The model goes in as it is, so it must not need JSON escaping. The length is counted from
    // the finished body: for "a" that is {"model":"a","stream":true}, 27 bytes.
    std::string body = "{\"model\":\"" + std::string(model) + "\",\"stream\":true}";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string getFor(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Fractions of a millisecond are cut off, so 499.9 ms counts as 499. Rounding thus never helps a
// check that a wait was long enough.
long long msBetween(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Waits for the head of the next answer on all the connections at once and tells when each
// arrived; the bytes stay in the buffers for readReply. Nothing for a connection that ended or
// stayed silent for `limit`.
std::vector<std::optional<steady::time_point>> headTimes(const std::vector<conn*>& cs,
                                                         mockllm::millis limit) {
    std::vector<std::optional<steady::time_point>> at(cs.size());
    // Marks connections that ended or failed. They are left out of later polls, which would
    // otherwise return at once for them again and again.
    std::vector<bool> over(cs.size());
    // One deadline covers all the connections together; it does not start anew when something
    // arrives.
    auto end = steady::now() + limit;
    while (true) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < cs.size(); ++i) {
            // The buffer is checked before polling, because a head read earlier would not wake
            // poll(). A head completed by the reads at the bottom of the loop gets its time here
            // on the next round.
            if (!at[i] && cs[i]->buf.find("\r\n\r\n") != std::string::npos) at[i] = steady::now();
            if (at[i] || over[i]) continue;
            fds.push_back({cs[i]->fd, POLLIN, 0});
            // Connections already settled are left out of `fds`, so its positions differ from
            // those in `cs`; this maps them back.
            which.push_back(i);
        }
        auto left = msBetween(steady::now(), end);
        if (fds.empty() || left <= 0) return at;
        // A timeout or an interrupted poll is not judged here: the next round checks the deadline
        // and either returns or polls again.
        if (::poll(fds.data(), fds.size(), int(left)) <= 0) continue;
        // Hang-ups and errors count as events too; reading then gives 0 or -1, which settles the
        // connection without a time.
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents != 0 && fill(*cs[which[k]]) <= 0) over[which[k]] = true;
    }
}

std::optional<steady::time_point> headTime(conn& c) {
    return headTimes({&c}, 10s)[0];
}

// True when nothing at all (no byte, no end of stream) arrives on the connection for `d`.
bool quietFor(conn& c, mockllm::millis d) {
    // Data, an end of stream and an error all make poll() return 1, so only a full timeout counts
    // as quiet. Nothing is read, and bytes already in the buffer are not considered. With 0 ms it
    // just looks at the present state.
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, int(d.count())) == 0;
}

// Reads whatever arrives during `d`.
void readFor(conn& c, mockllm::millis d) {
    // Bytes pile up in the buffer for a later readReply(). An end of stream or an error returns
    // early, so the call may last less than `d`.
    auto end = steady::now() + d;
    for (auto left = msBetween(steady::now(), end); left > 0;
         left = msBetween(steady::now(), end)) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0 || fill(c) <= 0) return;
    }
}

// One request on a connection of its own.
reply ask(std::uint16_t port, const std::string& req) {
    // The connection closes on return. If connecting fails, the caller gets the default answer
    // with status 0, which fails its status check.
    conn c;
    if (!dial(c, port)) return {};
    sendAll(c, req);
    return readReply(c);
}

// Compared byte for byte with the 503 answers given during the warm-up, from the health path and
// for completions alike, both in the library and in the tool.
const std::string loadingBody =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";

// ---- The mockllm executable ----

struct tool {
    childProcess proc;
    // 0 until startTool() has read the real port from the child's output.
    std::uint16_t port = 0;
    tool() = default;
    // A copy would reap the same child a second time.
    tool(const tool&) = delete;
    tool& operator=(const tool&) = delete;
    // Runs also when a failed ASSERT leaves the test before stopTool().
    ~tool() { reap(proc); }
};

// Starts mockllm on a free loopback port with `args` and reads the port it listens on.
void startTool(tool& t, const std::vector<std::string>& args) {
    // The ASSERTs below leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // without that, a test would go on with port 0.
    std::vector<std::string> argv{MOCKLLM_EXE, "-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    t.proc = spawnChild(argv, {});
    const std::string ready = "mockllm listening on http://127.0.0.1:";
    // Waits for the end of the line, not just for its start, so that the port is not parsed from
    // half of its digits.
    ASSERT_TRUE(waitForStdout(t.proc, "\n", 10s)) << t.proc.err;
    auto at = t.proc.out.find(ready);
    ASSERT_NE(at, std::string::npos) << t.proc.out;
    t.port = std::uint16_t(std::atoi(t.proc.out.c_str() + at + ready.size()));
    ASSERT_NE(t.port, 0) << t.proc.out;
}

// SIGTERM must lead to an exit with status 0, not to a death by signal. The child's standard error
// is shown if it does not.
void stopTool(tool& t) {
    sendSignal(t.proc, SIGTERM);
    EXPECT_EQ(waitExit(t.proc, 10s), std::optional<int>(0)) << t.proc.err;
}

// A file removed when the test ends, however it ends.
struct tempFile {
    std::filesystem::path path;
    // The process id keeps test programs that run at the same time apart. Two objects with the
    // same name in one process would share the file.
    explicit tempFile(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    }
    ~tempFile() {
        // The overload with an error code does not throw, which matters in a destructor, and a
        // file that the test has already removed is no problem.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the text is in the file before the next request is sent.
    void write(std::string_view text) const { std::ofstream(path, std::ios::trunc) << text; }
};

}  // namespace

// Feeds each input to parseRequest() in one piece and, for the complete ones, also cut at each
// earlier byte. A server that parses again after each read needs this: a prefix called bad would
// refuse a slow client, and one called complete would lose part of its request.
TEST(MockLlm, ParserTable) {
    using mockllm::parseStatus;
    struct row {
        const char* name;
        std::string in;
        parseStatus want;
        std::string body = "";
        // Bytes of the next request must stay unconsumed, or a client that sends several requests
        // at once would lose some.
        std::string rest = "";  // what a complete parse leaves unconsumed
    };
    // Head for the chunked rows, which append only the body.
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Some rows need a second look. Chunk size A is hexadecimal, so ten bytes follow, and the
    // extension and the trailer leave no trace in the body. The overrun row announces 1 byte and
    // sends 2, so the line end is not where it must be. The overlong head has no end at all, yet
    // it is bad rather than incomplete: otherwise a parser would go on buffering without limit.
    const std::vector<row> rows = {
        {"length body, pipelined rest left",
         "POST /v1/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n",
         parseStatus::complete, "hello", "GET / HTTP/1.1\r\n"},
        {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\nX", parseStatus::complete, "", "X"},
        {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n", parseStatus::complete},
        {"chunked with extension and trailer",
         chunked + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\nnext",
         parseStatus::complete, "abc0123456789", "next"},
        {"chunked wins over length",
         "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         parseStatus::complete},
        {"head cut", "GET / HTTP/1.1\r\nHost: h\r\n", parseStatus::incomplete},
        {"body cut", "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello", parseStatus::incomplete},
        {"chunk cut", chunked + "5\r\nab", parseStatus::incomplete},
        {"last chunk without end", chunked + "0\r\n", parseStatus::incomplete},
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", parseStatus::bad},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", parseStatus::bad},
        {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", parseStatus::bad},
        {"two-part request line", "GET /\r\n\r\n", parseStatus::bad},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n", parseStatus::bad},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         parseStatus::bad},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", parseStatus::bad},
        {"unknown coding last", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         parseStatus::bad},
        {"chunk size not hex", chunked + "zz\r\n", parseStatus::bad},
        {"chunk data overrun", chunked + "1\r\nab\r\n", parseStatus::bad},
        {"head too long", "GET / HTTP/1.1\r\nA: " + std::string(70000, 'a'), parseStatus::bad},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = mockllm::parseRequest(r.in);
        EXPECT_EQ(got.status, r.want);
        // Body, consumed bytes and raw head are checked for complete requests only.
        if (r.want != parseStatus::complete) continue;
        EXPECT_EQ(got.req.body, r.body);
        // For the "no body" row the input has 28 bytes and the rest is "X", so 27 must have been
        // consumed.
        EXPECT_EQ(got.consumed, r.in.size() - r.rest.size());
        bool crlf = r.in.find('\r') != std::string::npos;
        // The head includes its closing empty line, which is 4 bytes long with CRLF and 2 with
        // bare LF.
        auto headEnd = r.in.find(crlf ? "\r\n\r\n" : "\n\n") + (crlf ? 4 : 2);
        EXPECT_EQ(got.req.rawHead, r.in.substr(0, headEnd));
        // Every proper prefix of a complete request is incomplete, never bad nor complete.
        for (std::size_t n = 0; n < got.consumed; ++n)
            ASSERT_EQ(mockllm::parseRequest(r.in.substr(0, n)).status, parseStatus::incomplete)
                << "cut at " << n;
    }
}

// Sends two requests over one connection, the first with a length and the second chunked, and
// compares what the server recorded with the very bytes sent.
TEST(MockLlm, KeepAliveRecordsRawHeadsAndBodies) {
    auto srv = serve(echo);
    ASSERT_TRUE(srv);
    // The spacing around X-Odd, the repeated name and the lower-case user-agent are deliberate:
    // the raw head must keep them exactly, while the parsed list trims only the outer blanks of a
    // value.
    const std::string head1 =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:1\r\nuser-agent: t/1\r\n"
        "X-Odd:   spaced  value \t\r\nX-Odd: second\r\nContent-Length: 7\r\n\r\n";
    const std::string head2 =
        "PUT /two?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    conn c;
    ASSERT_TRUE(dial(c, mockllm::port(*srv)));
    // The body has 7 bytes, as the Content-Length in head1 says.
    sendAll(c, head1 + "{\"a\":1}");
    auto r1 = readReply(c);
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, "POST /v1/chat/completions {\"a\":1}");
    // Chunks of 4 and 2 bytes, which the server must join to "abcdef" both in its echo and in its
    // record.
    sendAll(c, head2 + "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
    auto r2 = readReply(c);
    EXPECT_EQ(r2.body, "PUT /two?q=1 abcdef");

    auto reqs = mockllm::requests(*srv);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].rawHead, head1);
    EXPECT_EQ(reqs[1].rawHead, head2);
    // Both numbers count from 1. The same connection number on the second request shows that it
    // came over the connection of the first.
    EXPECT_EQ(reqs[0].connection, 1);
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_EQ(reqs[0].index, 1);
    EXPECT_EQ(reqs[1].index, 2);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    // Order, case of the names and repeated fields are kept as sent; the two blanks inside "spaced
    // value" stay as well.
    const std::vector<mockllm::header> want = {{"Host", "127.0.0.1:1"},
                                               {"user-agent", "t/1"},
                                               {"X-Odd", "spaced  value"},
                                               {"X-Odd", "second"},
                                               {"Content-Length", "7"}};
    EXPECT_EQ(reqs[0].headers, want);
    // Lookups ignore the case of the name, although the stored names keep theirs.
    EXPECT_EQ(mockllm::headerValue(reqs[0], "USER-AGENT"), "t/1");
    EXPECT_EQ(mockllm::headerCount(reqs[0], "x-odd"), 2u);
    EXPECT_FALSE(mockllm::headerValue(reqs[0], "Accept"));
    EXPECT_FALSE(reqs[0].chunked);
    EXPECT_TRUE(reqs[1].chunked);
    EXPECT_EQ(reqs[1].body, "abcdef");
    auto st = mockllm::stats(*srv);
    EXPECT_EQ(st.accepted, 1);
    // The client still holds the connection and the server has not closed it after two answers.
    EXPECT_EQ(st.open, 1);
}

// Plays each configuration through a real connection and compares the received body with the
// library's own rendering of the same options. The events are then inspected separately, so an
// error shared by the sender and the rendering does not go unnoticed.
TEST(MockLlm, ChatStreamBytesAsConfigured) {
    struct row {
        const char* name;
        mockllm::chatStreamOptions o;
    };
    const std::vector<row> rows = {
        {"chunked", {.tokens = 5, .delay = 5ms, .usage = mockllm::usageCounts{7, 5}}},
        {"length", {.tokens = 3, .usage = std::nullopt, .frame = mockllm::framing::contentLength}},
        {"close", {.tokens = 2, .frame = mockllm::framing::closeDelimited, .lineEnd = "\r\n"}},
        {"gzip chunked", {.tokens = 4, .usage = mockllm::usageCounts{1, 2}, .gzip = true}},
        {"no end marker", {.tokens = 1, .done = false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto& o = r.o;
        // Capturing the options by reference is fine because the server is declared inside the
        // loop body and is gone before the row is.
        auto srv = serve([&](const mockllm::request&, mockllm::responder& rs) {
            mockllm::answerChatStream(rs, o);
        });
        ASSERT_TRUE(srv);
        conn c;
        ASSERT_TRUE(dial(c, mockllm::port(*srv)));
        sendAll(c, "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        auto rep = readReply(c);
        EXPECT_EQ(rep.status, 200);
        // For the close-delimited row this means that the stream ended without a read error; for
        // the others, that the announced framing was fulfilled.
        EXPECT_TRUE(rep.complete);
        EXPECT_EQ(field(rep, "Content-Type"), "text/event-stream");
        std::string body = rep.body;
        if (o.gzip) {
            EXPECT_EQ(field(rep, "Content-Encoding"), "gzip");
            bool ok = false;
            body = gunzip(rep.body, ok);
            EXPECT_TRUE(ok);
        }
        auto events = mockllm::chatStreamEvents(o);
        EXPECT_EQ(body, mockllm::chatStreamBody(o));
        if (o.frame == mockllm::framing::chunked) {
            // One chunk per event, in order.
            auto pieces = o.gzip ? mockllm::gzipPieces(events) : events;
            EXPECT_EQ(rep.chunks, pieces);
        }
        // Independent checks of the shape: role, tokens, finish, usage, end marker.
        std::size_t want = std::size_t(o.tokens) + 2 + (o.usage ? 1 : 0) + (o.done ? 1 : 0);
        ASSERT_EQ(events.size(), want);
        // An event ends with an empty line in the configured style, so this is 4 bytes long with
        // CRLF.
        const std::string blank = o.lineEnd + o.lineEnd;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            ASSERT_TRUE(e.starts_with("data: ")) << e;
            ASSERT_TRUE(e.ends_with(blank)) << e;
            // Drops the 6 bytes of "data: " and the closing empty line.
            auto payload = e.substr(6, e.size() - 6 - blank.size());
            EXPECT_EQ(payload.find('\n'), std::string::npos);
            if (o.done && i + 1 == events.size()) {
                EXPECT_EQ(payload, "[DONE]");
                // The end marker is not JSON, so the size and content checks below do not apply to
                // it.
                continue;
            }
            // Keeps the size of each JSON payload between 150 and 250 bytes, for the role, finish
            // and usage events as well as for the tokens.
            EXPECT_GE(payload.size(), 150u) << payload;
            EXPECT_LE(payload.size(), 250u) << payload;
            EXPECT_NE(payload.find("\"object\":\"chat.completion.chunk\""), std::string::npos);
        }
        EXPECT_NE(events[0].find("\"role\":\"assistant\""), std::string::npos);
        // The role event is number 0 and the tokens are 1 to `tokens`, so with 5 tokens the finish
        // event is number 6 and the usage event, if there is one, number 7.
        EXPECT_NE(events[std::size_t(o.tokens) + 1].find("\"finish_reason\":\"stop\""),
                  std::string::npos);
        if (o.usage) {
            std::string u =
                "\"usage\":{\"prompt_tokens\":" + std::to_string(o.usage->promptTokens) +
                ",\"completion_tokens\":" + std::to_string(o.usage->completionTokens);
            EXPECT_NE(events[std::size_t(o.tokens) + 2].find(u), std::string::npos);
        } else {
            // The word must not occur anywhere, not even as a null member.
            EXPECT_EQ(body.find("usage"), std::string::npos);
        }
        if (!o.done) {
            EXPECT_EQ(body.find("[DONE]"), std::string::npos);
        }
    }
}

// Checks the library's gzip output with zlib from three sides: a whole answer, a stream cut after
// any of its pieces, and a stream made to break halfway.
TEST(MockLlm, GzipDecodesWithZlib) {
    auto srv = serve([](const mockllm::request&, mockllm::responder& r) {
        // The extra members are JSON text that is inserted into each model entry as it stands. The
        // second model id contains a quote, which must come out escaped in the list.
        mockllm::modelListOptions o{.extraModelMembers = "\"owned_by\":\"me\"", .gzip = true};
        mockllm::answerModelList(r, {"a", "b\"c"}, o);
    });
    ASSERT_TRUE(srv);
    conn c;
    ASSERT_TRUE(dial(c, mockllm::port(*srv)));
    sendAll(c, "GET /v1/models HTTP/1.1\r\nHost: h\r\n\r\n");
    auto rep = readReply(c);
    EXPECT_EQ(field(rep, "Content-Encoding"), "gzip");
    bool ok = false;
    EXPECT_EQ(gunzip(rep.body, ok),
              "{\"object\":\"list\",\"data\":[{\"id\":\"a\",\"object\":\"model\",\"owned_by\":"
              "\"me\"},{\"id\":\"b\\\"c\",\"object\":\"model\",\"owned_by\":\"me\"}]}");
    EXPECT_TRUE(ok);

    // Flushed pieces: every prefix of the pieces decodes to the same prefix of the input.
    const std::vector<std::string> parts = {"data: one\n\n", std::string(5000, 'x'), "tail"};
    auto pieces = mockllm::gzipPieces(parts);
    ASSERT_EQ(pieces.size(), parts.size());
    std::string sent, plain;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        sent += pieces[i];
        plain += parts[i];
        // Decodes from the start each time. A piece that was not flushed would leave its text
        // missing here until a later piece came.
        EXPECT_EQ(gunzip(sent, ok), plain);
        // The stream's end and its checksum come with the last piece, so the stream counts as
        // complete only then.
        EXPECT_EQ(ok, i + 1 == parts.size());
    }

    // A corrupt stream decodes its first half, then fails.
    std::string data(10000, 'q');
    // Fills the text with a pattern that repeats every 26 letters, starting a, h, o, v, c. In a
    // constant text, decoded bytes from a wrong place would look right.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i * 7 % 26);
    auto out = gunzip(mockllm::gzipCorrupt(data), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, data.substr(0, 5000));
}

// Each script ends the connection in its own way. The client's view (errno) and the server's
// record must both match.
TEST(MockLlm, ConnectionEnds) {
    struct row {
        const char* name;
        std::function<void(mockllm::responder&)> script;
        // What readToEnd() must return: 0 for an orderly end of the stream.
        int wantErrno;
        mockllm::connEnd wantEnd;
    };
    const std::vector<row> rows = {
        {"abrupt close is a reset",
         [](auto& r) {
             mockllm::sendHead(r, 200, {{"Transfer-Encoding", "chunked"}});
             mockllm::sendChunk(r, "part");
             mockllm::closeAbruptly(r);
         },
         ECONNRESET, mockllm::connEnd::server},
        {"graceful close is an end of stream",
         [](auto& r) {
             mockllm::sendHead(r, 200, {{"Transfer-Encoding", "chunked"}});
             mockllm::sendChunk(r, "part");
             mockllm::closeGracefully(r);
         },
         0, mockllm::connEnd::server},
        {"truncated body", [](auto& r) { mockllm::sendTruncated(r, 200, {}, "0123456789", 4); }, 0,
         mockllm::connEnd::server},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto srv = serve([&](const mockllm::request&, mockllm::responder& rs) { r.script(rs); });
        ASSERT_TRUE(srv);
        conn c;
        ASSERT_TRUE(dial(c, mockllm::port(*srv)));
        sendAll(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        // An orderly end and a reset differ only in the result of the last read, so the client
        // reads up to that point before it closes.
        EXPECT_EQ(readToEnd(c), r.wantErrno);
        ::close(c.fd);
        c.fd = -1;
        // The received bytes are checked only after an orderly end, because TCP does not promise
        // that data sent just before a reset reaches the reader.
        if (r.wantErrno == 0) {
            auto at = c.buf.find("\r\n\r\n");
            ASSERT_NE(at, std::string::npos);
            auto rest = c.buf.substr(at + 4);
            // Either the one chunk without the closing zero chunk, or the first 4 of the 10 bytes.
            EXPECT_TRUE(rest == "4\r\npart\r\n" || rest == "0123") << rest;
            // The head must still promise the full 10 bytes, or the body would not count as cut.
            if (rest == "0123") {
                EXPECT_NE(c.buf.find("Content-Length: 10\r\n"), std::string::npos);
            }
        }
        // The server may note the end a little later than the client sees it, so the record is
        // read only once no connection is open.
        ASSERT_TRUE(mockllm::waitUntil(
            *srv, [](const mockllm::snapshot& s) { return s.stats.open == 0; }, 5s));
        EXPECT_EQ(mockllm::recorded(*srv).connections.at(0).end, r.wantEnd);
    }
}

// Follows four connections through different fates: two stall until their client leaves, one is
// held at a gate, and one sends garbage. Counters and recorded ends are compared on the way and
// again after the server stops.
TEST(MockLlm, CountersGatesAndClientEnds) {
    auto srv = serve([](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target == "/gate") {
            // The head goes out at once and promises the 2 bytes that follow when the gate opens.
            mockllm::sendHead(r, 200, {{"Content-Length", "2"}});
            mockllm::waitGate(r, "go");
            mockllm::sendRaw(r, "ok");
            return;
        }
        mockllm::stall(r);
    });
    ASSERT_TRUE(srv);
    conn a, b, g, bad;
    // One at a time, so that the connection numbers follow a, b, g.
    int n = 0;
    for (auto* c : {&a, &b, &g}) {
        ASSERT_TRUE(dial(*c, mockllm::port(*srv)));
        // Waiting for the count before the next connect fixes the order of acceptance, and with it
        // the positions in rec.connections below.
        ++n;
        ASSERT_TRUE(mockllm::waitUntil(
            *srv, [n](const mockllm::snapshot& s) { return s.stats.accepted == n; }, 5s));
    }
    sendAll(a, "GET /stall HTTP/1.1\r\nHost: h\r\n\r\n");
    sendAll(b, "GET /stall HTTP/1.1\r\nHost: h\r\n\r\n");
    sendAll(g, "GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
    // The clients must not close before their requests have been read, and the peak is compared
    // while all three connections are open.
    ASSERT_TRUE(mockllm::waitRequests(*srv, 3, 5s));
    auto st = mockllm::stats(*srv);
    EXPECT_EQ(st.accepted, 3);
    EXPECT_EQ(st.open, 3);
    EXPECT_EQ(st.peak, 3);

    mockllm::openGate(*srv, "go");
    auto rep = readReply(g);
    EXPECT_EQ(rep.body, "ok");
    EXPECT_TRUE(rep.complete);

    // The client closing or resetting a stalled connection is seen and ends it.
    ::close(a.fd);
    a.fd = -1;
    // With lingering on and a time of 0, close() sends a reset instead of an orderly end. So a
    // must be recorded as closed by the peer and b as reset by it.
    linger hard{1, 0};
    ::setsockopt(b.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(b.fd);
    b.fd = -1;
    // Only g is left.
    ASSERT_TRUE(mockllm::waitUntil(
        *srv, [](const mockllm::snapshot& s) { return s.stats.open == 1; }, 5s));
    auto rec = mockllm::recorded(*srv);
    ASSERT_EQ(rec.connections.size(), 3u);
    EXPECT_EQ(rec.connections[0].end, mockllm::connEnd::peerClosed);
    EXPECT_EQ(rec.connections[1].end, mockllm::connEnd::peerReset);
    EXPECT_EQ(rec.connections[2].end, mockllm::connEnd::open);
    EXPECT_EQ(rec.stats.peak, 3);

    // Unparsable bytes get a 400 and a closed connection.
    ASSERT_TRUE(dial(bad, mockllm::port(*srv)));
    // A connection counts as accepted whether or not its bytes can be parsed; the totals at the
    // end rely on this.
    sendAll(bad, "NOT HTTP\r\n\r\n");
    auto r400 = readReply(bad);
    EXPECT_EQ(r400.status, 400);
    EXPECT_EQ(readToEnd(bad), 0);
    EXPECT_EQ(mockllm::stats(*srv).badRequests, 1);

    mockllm::stop(*srv);
    // Stopping ends the idle connection in an orderly way, not with a reset.
    EXPECT_EQ(readToEnd(g), 0);
    // The record can still be read after the stop.
    rec = mockllm::recorded(*srv);
    EXPECT_EQ(rec.stats.open, 0);
    EXPECT_EQ(rec.connections[2].end, mockllm::connEnd::stopped);
    // Four connections (a, b, g and the bad one) but three requests, as the unparsable bytes are
    // not recorded as a request.
    EXPECT_EQ(rec.stats.accepted, 4);
    EXPECT_EQ(rec.requests.size(), 3u);
}

// Sends known and unknown models and paths over one connection, then swaps the handler under that
// same connection. The IPv6 part comes last because it may be skipped, which leaves the test.
TEST(MockLlm, OpenAiHandlerRedirectsAndIpv6) {
    auto srv =
        mockllm::startServer({.onRequest = mockllm::openAiHandler({.models = {"m1", "m2"}})});
    ASSERT_TRUE(srv);
    struct row {
        std::string req;
        int status;
        std::string contains;
    };
    // The body in the second row ends with a newline, which makes it 15 bytes instead of 14: white
    // space after the JSON must not disturb the reading of the model.
    const std::vector<row> rows = {
        {"GET /v1/models HTTP/1.1\r\nHost: h\r\n\r\n", 200,
         "{\"object\":\"list\",\"data\":[{\"id\":\"m1\",\"object\":\"model\"},"},
        {"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"model\":\"m2\"}\n",
         200, "\"model\":\"m2\""},
        {"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 14\r\n\r\n{\"model\":\"zz\"}", 404,
         "`zz` does not exist"},
        {"GET /other HTTP/1.1\r\n\r\n", 404, "Unknown request URL"},
    };
    conn c;
    ASSERT_TRUE(dial(c, mockllm::port(*srv)));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.req);
        sendAll(c, r.req);
        auto rep = readReply(c);
        EXPECT_EQ(rep.status, r.status);
        EXPECT_NE(rep.body.find(r.contains), std::string::npos) << rep.body;
    }

    // The new handler must apply to the next request on a connection that is already open.
    mockllm::setHandler(*srv, [](const mockllm::request&, mockllm::responder& r) {
        mockllm::answerRedirect(r, 308, "/v1/elsewhere");
    });
    sendAll(c, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    auto rep = readReply(c);
    EXPECT_EQ(rep.status, 308);
    // The first 35 bytes reach two letters into the first header line, so this also fixes Location
    // as the first header.
    EXPECT_EQ(rep.head.substr(0, 35), "HTTP/1.1 308 Permanent Redirect\r\nLo");
    EXPECT_EQ(field(rep, "Location"), "/v1/elsewhere");
    // Neither the 404 answers nor the redirect closed the connection.
    EXPECT_EQ(mockllm::stats(*srv).accepted, 1);

    std::string err;
    auto v6 = mockllm::startServer({.onRequest = echo, .host = "::1"}, &err);
    // A machine without an IPv6 loopback address skips the rest; the checks above have already
    // run.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << err;
    EXPECT_EQ(mockllm::baseUrl(*v6), "http://[::1]:" + std::to_string(mockllm::port(*v6)));
    conn c6;
    ASSERT_TRUE(dial(c6, mockllm::port(*v6), true));
    sendAll(c6, "GET /six HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readReply(c6).body, "GET /six ");
}

// ---- The model server's life ----

TEST(MockLlm, ModelIdsFromTextTable) {
    struct row {
        const char* text;
        std::vector<std::string> want;
    };
    const std::vector<row> rows = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a,b", {"a", "b"}},
        {" a , b \r\n\tc\t\r\n", {"a", "b", "c"}},
        {"\n\n,,\n , \n", {}},
        {"# the models\na\n  # b is gone\nc # not a comment", {"a", "c # not a comment"}},
        {"x:7b,y/z\nx:7b", {"x:7b", "y/z", "x:7b"}},
    };
    for (const auto& r : rows) {
        // Printed in escaped form so that line ends and tabs are visible in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
        EXPECT_EQ(mockllm::modelIdsFromText(r.text), r.want);
    }
}

TEST(MockLlm, ModelLoadHoldsTheFirstAnswersOfEachModel) {
    // Long enough for a request sent 300 ms into the load to be told apart from one that starts a
    // load of its own.
    constexpr long long loadMs = 500;
    auto srv = serve(mockllm::openAiHandler(
        {.models = {"a", "b"}, .stream = {.tokens = 2}, .loadDelay = mockllm::millis(loadMs)}));
    ASSERT_TRUE(srv);
    conn first, joiner, lister;
    // All the clients connect before the clock starts, so connecting does not count towards the
    // measured times.
    ASSERT_TRUE(dial(first, mockllm::port(*srv)));
    ASSERT_TRUE(dial(joiner, mockllm::port(*srv)));
    ASSERT_TRUE(dial(lister, mockllm::port(*srv)));

    // The first request starts the load of "a"; one that comes during it waits for the same end.
    auto t0 = steady::now();
    sendAll(first, chatFor("a"));
    std::this_thread::sleep_for(300ms);
    auto t1 = steady::now();
    sendAll(joiner, chatFor("a"));
    auto heads = headTimes({&first, &joiner}, 10s);
    ASSERT_TRUE(heads[0] && heads[1]);
    EXPECT_GE(msBetween(t0, *heads[0]), loadMs);
    EXPECT_GE(msBetween(t0, *heads[1]), loadMs);
    // Joining the running load leaves about 200 ms of the 500 to wait. A second load would take at
    // least 500 ms from t1.
    EXPECT_LT(msBetween(t1, *heads[1]), loadMs) << "the second request started a load of its own";
    for (auto* c : {&first, &joiner}) {
        auto rep = readReply(*c);
        EXPECT_EQ(rep.status, 200);
        EXPECT_TRUE(rep.complete);
        EXPECT_EQ(rep.body, mockllm::chatStreamBody({.model = "a", .tokens = 2}));
    }

    // "a" is loaded and answers at once, and so does the model list, while "b" loads in turn.
    auto t2 = steady::now();
    sendAll(first, chatFor("a"));
    // The load of another model must hold up neither the loaded one nor the list.
    sendAll(joiner, chatFor("b"));
    sendAll(lister, getFor("/v1/models"));
    heads = headTimes({&first, &joiner, &lister}, 10s);
    ASSERT_TRUE(heads[0] && heads[1] && heads[2]);
    EXPECT_LT(msBetween(t2, *heads[0]), loadMs);
    EXPECT_GE(msBetween(t2, *heads[1]), loadMs);
    EXPECT_LT(msBetween(t2, *heads[2]), loadMs);
    EXPECT_EQ(readReply(first).body, mockllm::chatStreamBody({.model = "a", .tokens = 2}));
    EXPECT_EQ(readReply(joiner).body, mockllm::chatStreamBody({.model = "b", .tokens = 2}));
    EXPECT_EQ(readReply(lister).body, mockllm::modelListJson({"a", "b"}));
}

// A client closes its connection during the load, and a late request shows by its waiting time
// whether that load went on or was thrown away.
TEST(MockLlm, ModelLoadWhenItsClientsLeave) {
    constexpr long long loadMs = 600;
    struct row {
        const char* name;
        bool abandon;
        bool anotherWaits;  // a second client waits for the load while the first one leaves
        bool newLoad;       // a request after the first client left starts a load of its own
    };
    const std::vector<row> rows = {
        {"the load completes without its client", false, false, false},
        {"abandoned when its only client leaves", true, false, true},
        {"kept while another client waits", true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto srv = serve(mockllm::openAiHandler({.stream = {.tokens = 1},
                                                 .loadDelay = mockllm::millis(loadMs),
                                                 .abandonLoad = r.abandon}));
        ASSERT_TRUE(srv);
        conn leaver, waiter, late;
        for (auto* c : {&leaver, &waiter, &late})
            ASSERT_TRUE(dial(*c, mockllm::port(*srv)));
        // Gives a known starting point of three open connections, so that the drop to two below
        // can only come from the client that leaves.
        ASSERT_TRUE(mockllm::waitUntil(
            *srv, [](const mockllm::snapshot& s) { return s.stats.open == 3; }, 5s));
        auto t0 = steady::now();
        sendAll(leaver, chatFor("mock-model"));
        if (r.anotherWaits) sendAll(waiter, chatFor("mock-model"));
        // The load starts with a request, so the client must not leave before the server has read
        // it.
        ASSERT_TRUE(mockllm::waitRequests(*srv, r.anotherWaits ? 2 : 1, 5s));
        ::close(leaver.fd);
        leaver.fd = -1;
        // The server closes its side only after it has dealt with the client's leaving.
        ASSERT_TRUE(mockllm::waitUntil(
            *srv, [](const mockllm::snapshot& s) { return s.stats.open == 2; }, 5s));

        // The late request arrives 350 ms into a load of 600 ms. If the load went on, about 250 ms
        // are left to wait; a new one takes at least 600 ms from t1.
        std::this_thread::sleep_until(t0 + 350ms);
        auto t1 = steady::now();
        sendAll(late, chatFor("mock-model"));
        // The late client is always at position 0, and the waiting one, if there is one, at
        // position 1 of `heads`.
        std::vector<conn*> cs{&late};
        if (r.anotherWaits) cs.push_back(&waiter);
        auto heads = headTimes(cs, 10s);
        ASSERT_TRUE(heads[0]);
        if (r.newLoad) {
            EXPECT_GE(msBetween(t1, *heads[0]), loadMs);
        } else {
            // The upper bound alone would also accept an answer that did not wait for the load at
            // all, so the time since t0 is checked too.
            EXPECT_GE(msBetween(t0, *heads[0]), loadMs);
            EXPECT_LT(msBetween(t1, *heads[0]), loadMs) << "the load started again";
        }
        if (r.anotherWaits) {
            ASSERT_TRUE(heads[1]);
            EXPECT_GE(msBetween(t0, *heads[1]), loadMs);
            EXPECT_EQ(readReply(waiter).status, 200);
        }
        auto rep = readReply(late);
        EXPECT_EQ(rep.status, 200);
        EXPECT_TRUE(rep.complete);
    }
}

// Changes the shared list between requests on one connection. The model list and the check of a
// completion's model must both follow it at once, and leaving the list must make a model forget
// that it was loaded.
TEST(MockLlm, ModelListChangesWhileServing) {
    constexpr long long loadMs = 300;
    // Held by the test and the handler together, so set() takes effect without touching the
    // server.
    auto live = std::make_shared<mockllm::liveModels>(std::vector<std::string>{"a"});
    // With a live list given, the fixed `models` are ignored; the 404 for "never-listed" below
    // proves it.
    auto srv = serve(mockllm::openAiHandler({.models = {"never-listed"},
                                             .stream = {.tokens = 1},
                                             .live = live,
                                             .loadDelay = mockllm::millis(loadMs)}));
    ASSERT_TRUE(srv);
    conn c;
    ASSERT_TRUE(dial(c, mockllm::port(*srv)));
    auto list = [&] {
        sendAll(c, getFor("/v1/models"));
        return readReply(c).body;
    };
    // The chat's status, and whether its head waited for a load.
    auto chat = [&](std::string_view model) {
        auto t = steady::now();
        sendAll(c, chatFor(model));
        // The arrival of the head is timed first; readReply() then takes the same answer from the
        // buffer.
        auto head = headTime(c);
        auto rep = readReply(c);
        EXPECT_TRUE(rep.complete);
        // Without a head in time the second value is false and the status 0, so the comparisons
        // fail instead of reading an empty time.
        return std::pair{rep.status, head && msBetween(t, *head) >= loadMs};
    };

    EXPECT_EQ(list(), mockllm::modelListJson({"a"}));
    EXPECT_EQ(chat("b").first, 404);
    EXPECT_EQ(chat("never-listed").first, 404);

    live->set({"a", "b"});
    EXPECT_EQ(list(), mockllm::modelListJson({"a", "b"}));
    // The earlier request for "b" got a 404 and must not have started its load: the full delay
    // still applies here.
    EXPECT_EQ(chat("b"), std::pair(200, true));
    EXPECT_EQ(chat("a"), std::pair(200, true));

    live->set({"b"});
    EXPECT_EQ(list(), mockllm::modelListJson({"b"}));
    EXPECT_EQ(chat("a").first, 404);

    // An empty list accepts no model.
    live->set({});
    EXPECT_EQ(list(), mockllm::modelListJson({}));
    EXPECT_EQ(chat("b").first, 404);

    // A model that left the list loads again when it comes back.
    live->set({"a"});
    // "a" was loaded before it left the list, so waiting again shows that its state was dropped.
    EXPECT_EQ(chat("a"), std::pair(200, true));
    EXPECT_EQ(list(), mockllm::modelListJson({"a"}));
}

// Each row sends one series of requests right after the start and, if it has a warm-up, a second
// one after it. During the warm-up the model list answers normally while completions and the
// health path give 503.
TEST(MockLlm, WarmUpAndHealthPath) {
    constexpr auto warmup = 800ms;
    struct call {
        std::string req;
        int status;
        std::string body;  // compared when not empty
    };
    struct row {
        const char* name;
        mockllm::openAiOptions o;
        std::vector<call> warming;  // right after the start
        std::vector<call> warm;     // once the warm-up is over
    };
    // Used for the handler and for the expected body alike, so the two cannot drift apart.
    const mockllm::chatStreamOptions stream{.tokens = 1};
    const call healthOk{getFor("/health"), 200, R"({"status":"ok"})"};
    const call healthLoading{getFor("/health"), 503, loadingBody};
    // The body is left empty and therefore not compared; only the status counts.
    const call noHealth{getFor("/health"), 404, ""};
    const call models{getFor("/v1/models"), 200, mockllm::modelListJson({"mock-model"})};
    const call chatOk{chatFor("mock-model"), 200, mockllm::chatStreamBody(stream)};
    const call chatLoading{chatFor("mock-model"), 503, loadingBody};
    const std::vector<row> rows = {
        {"health path and warm-up",
         {.stream = stream, .healthPath = "/health", .warmup = warmup},
         {healthLoading, models, chatLoading},
         {healthOk, models, chatOk}},
        {"health path without a warm-up",
         {.stream = stream, .healthPath = "/health"},
         {healthOk, chatOk},
         {}},
        {"warm-up without a health path",
         {.stream = stream, .warmup = warmup},
         {noHealth, models, chatLoading},
         {noHealth, chatOk}},
        {"health on a path of its own, GET only",
         {.stream = stream, .healthPath = "/ready"},
         {{getFor("/ready"), 200, R"({"status":"ok"})"},
          {"POST /ready HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, ""},
          noHealth},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto srv = serve(mockllm::openAiHandler(r.o));
        auto started = steady::now();  // the warm-up counts from before this
        ASSERT_TRUE(srv);
        conn c;
        ASSERT_TRUE(dial(c, mockllm::port(*srv)));
        auto check = [&](const std::vector<call>& calls) {
            for (const auto& k : calls) {
                SCOPED_TRACE(k.req);
                sendAll(c, k.req);
                auto rep = readReply(c);
                EXPECT_EQ(rep.status, k.status);
                EXPECT_TRUE(rep.complete);
                if (!k.body.empty()) {
                    EXPECT_EQ(rep.body, k.body);
                }
            }
        };
        // This series has to finish within the 800 ms of the warm-up, so it should stay short.
        check(r.warming);
        // Rows without a warm-up have nothing more to check and need not sleep.
        if (r.warm.empty()) continue;
        // `started` was read after the warm-up began, so waking at this time cannot be too early.
        std::this_thread::sleep_until(started + warmup);
        check(r.warm);
    }
}

TEST(MockLlm, HangHoldsEveryAnswerUntilItEnds) {
    // Twelve tokens at 40 ms spread the stream over about 480 ms. That is less than the 150 + 400
    // ms it is watched while hung, so the missing end marker really shows that it stopped.
    const mockllm::chatStreamOptions stream{.tokens = 12, .delay = 40ms};
    auto srv = mockllm::startServer(
        {.onRequest = mockllm::openAiHandler({.stream = stream}), .hang = true});
    ASSERT_TRUE(srv);

    // Hung from the start: the connection is accepted and the request read, but not answered.
    conn early;
    ASSERT_TRUE(dial(early, mockllm::port(*srv)));
    sendAll(early, getFor("/v1/models"));
    // A hung server still reads and records requests.
    ASSERT_TRUE(mockllm::waitRequests(*srv, 1, 5s));
    EXPECT_TRUE(quietFor(early, 400ms));
    mockllm::setHang(*srv, false);
    auto rep = readReply(early);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, mockllm::modelListJson({"mock-model"}));

    // Hung in the middle of a stream: it stops, and goes on where it stopped.
    conn streaming, waiting, leaving;
    ASSERT_TRUE(dial(streaming, mockllm::port(*srv)));
    sendAll(streaming, chatFor("mock-model"));
    std::size_t at = 0;
    // Waits for the first event so that the hang falls into the running stream. The bytes stay in
    // the buffer, and the whole answer can be compared at the end.
    ASSERT_TRUE(readUntil(streaming, "\"role\"", at));
    mockllm::setHang(*srv, true);
    ASSERT_TRUE(dial(waiting, mockllm::port(*srv)));
    sendAll(waiting, getFor("/v1/models"));
    ASSERT_TRUE(dial(leaving, mockllm::port(*srv)));
    sendAll(leaving, getFor("/v1/models"));
    // Counts from the start of the server: the early request and the three of this part.
    ASSERT_TRUE(mockllm::waitRequests(*srv, 4, 5s));
    readFor(streaming, 150ms);  // a write and a pause under way may still land
    EXPECT_TRUE(quietFor(streaming, 400ms));
    // The request has been waiting for the whole time the stream was watched, so a look without
    // any delay is enough.
    EXPECT_TRUE(quietFor(waiting, 0ms));
    // Unhung, the whole stream would have been over by now.
    EXPECT_EQ(streaming.buf.find("[DONE]"), std::string::npos);

    // A client that leaves during the hang ends its connection as usual.
    ::close(leaving.fd);
    leaving.fd = -1;
    // The early, the streaming and the waiting connection remain.
    ASSERT_TRUE(mockllm::waitUntil(
        *srv, [](const mockllm::snapshot& s) { return s.stats.open == 3; }, 5s));
    // The leaving client connected last, after the waiting one, so its record is at the back.
    EXPECT_EQ(mockllm::recorded(*srv).connections.back().end, mockllm::connEnd::peerClosed);

    mockllm::setHang(*srv, false);
    auto rest = readReply(streaming);
    EXPECT_TRUE(rest.complete);
    // Equality with the full body shows that the hang neither lost nor repeated an event.
    EXPECT_EQ(rest.body, mockllm::chatStreamBody(stream));
    rep = readReply(waiting);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(mockllm::stats(*srv).accepted, 4);
}

// onEnd must report true when the script ran to its end, even if that end was a close or a reset
// made by the script itself, and false when the client left while steps were still to come.
TEST(MockLlm, OnEndTellsWhetherTheScriptWasPlayedThrough) {
    // How the client behaves before it closes its side.
    enum class client { readsTheAnswer, readsToTheEnd, leavesAfterTheHead, leavesAfterTheRequest };
    struct row {
        const char* name;
        std::function<void(mockllm::responder&)> script;
        client does;
        bool want;
    };
    const std::vector<row> rows = {
        {"played through", [](auto& r) { mockllm::sendBody(r, 200, {}, "ok"); },
         client::readsTheAnswer, true},
        {"ending with a close", [](auto& r) { mockllm::sendTruncated(r, 200, {}, "0123", 2); },
         client::readsToTheEnd, true},
        {"ending with a reset",
         [](auto& r) {
             mockllm::sendHead(r, 200, {{"Content-Length", "9"}});
             mockllm::closeAbruptly(r);
         },
         client::readsToTheEnd, true},
        {"client gone during a pause",
         [](auto& r) {
             mockllm::sendHead(r, 200, {{"Content-Length", "2"}});
             // Far longer than the 5 s the test waits for the result, so the result can only come
             // from the client's leaving.
             mockllm::pause(r, 10s);
             mockllm::sendRaw(r, "ok");
         },
         client::leavesAfterTheHead, false},
        {"stalled", [](auto& r) { mockllm::stall(r); }, client::leavesAfterTheRequest, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Shared because a std::function must be copyable and a promise is not. The callback may
        // run only once per request: a second set_value() would throw.
        auto ended = std::make_shared<std::promise<bool>>();
        auto srv = serve([&r, ended](const mockllm::request&, mockllm::responder& rs) {
            r.script(rs);
            // Set after the script's calls, so the end must not be reported before the handler
            // returns.
            rs.onEnd = [ended](bool finished) { ended->set_value(finished); };
        });
        ASSERT_TRUE(srv);
        conn c;
        ASSERT_TRUE(dial(c, mockllm::port(*srv)));
        sendAll(c, getFor("/"));
        // Without this a client that leaves at once could be gone before its request was read, and
        // onEnd would have nothing to report.
        ASSERT_TRUE(mockllm::waitRequests(*srv, 1, 5s));
        std::size_t at = 0;
        // A client that leaves after the request has no branch here; it goes straight to the close
        // below.
        if (r.does == client::readsTheAnswer) {
            EXPECT_EQ(readReply(c).status, 200);
        } else if (r.does == client::readsToTheEnd) {
            readToEnd(c);
        } else if (r.does == client::leavesAfterTheHead) {
            ASSERT_TRUE(readUntil(c, "\r\n\r\n", at));
        }
        ::close(c.fd);
        c.fd = -1;
        auto result = ended->get_future();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), r.want);
    }
}

// ---- The same through the mockllm tool ----

TEST(MockllmTool, LoadDelayOptions) {
    constexpr long long loadMs = 600;
    struct row {
        const char* name;
        std::vector<std::string> args;
        bool newLoad;  // a request after the first client left starts a load of its own
    };
    // The rows also cover the ways to write an option: one or two dashes, and the value as the
    // next argument or after an equals sign.
    const std::vector<row> rows = {
        {"the load completes without its client", {"-load-delay", "600"}, false},
        {"-abandon-load", {"-load-delay=600", "--abandon-load"}, true},
    };
    // Must agree with the "-tokens 1" added to the arguments below.
    const std::string body =
        mockllm::chatStreamBody({.model = "mock-model", .tokens = 1, .usage = std::nullopt});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tool t;
        auto args = r.args;
        args.insert(args.end(), {"-tokens", "1"});
        ASSERT_NO_FATAL_FAILURE(startTool(t, args));
        conn leaver, late, again;
        ASSERT_TRUE(dial(leaver, t.port));
        ASSERT_TRUE(dial(late, t.port));
        auto t0 = steady::now();
        sendAll(leaver, chatFor("mock-model"));
        // The server's counters cannot be asked in another process, so a fixed pause gives the
        // tool time to read the request before the client leaves.
        std::this_thread::sleep_for(100ms);
        ::close(leaver.fd);
        leaver.fd = -1;

        // 350 ms into the 600: a load that went on has about 250 ms left, a new one takes the full
        // time from t1.
        std::this_thread::sleep_until(t0 + 350ms);
        auto t1 = steady::now();
        sendAll(late, chatFor("mock-model"));
        auto head = headTime(late);
        ASSERT_TRUE(head);
        if (r.newLoad) {
            EXPECT_GE(msBetween(t1, *head), loadMs);
        } else {
            EXPECT_GE(msBetween(t0, *head), loadMs);
            EXPECT_LT(msBetween(t1, *head), loadMs) << "the load started again";
        }
        auto rep = readReply(late);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, body);

        // Loaded now: the next completion does not wait.
        ASSERT_TRUE(dial(again, t.port));
        // Taken after connecting, so only the answer itself is timed.
        auto t2 = steady::now();
        sendAll(again, chatFor("mock-model"));
        head = headTime(again);
        ASSERT_TRUE(head);
        EXPECT_LT(msBetween(t2, *head), loadMs);
        EXPECT_EQ(readReply(again).body, body);
        stopTool(t);
    }
}

// Rewrites the file between requests to a running tool and expects the list and the completions to
// follow without a restart.
TEST(MockllmTool, ModelsFileIsReadAtEveryRequest) {
    // Declared before the tool, so it is destroyed after it and the file outlives the process.
    tempFile file("mockllm-models");
    // The file must exist before the start, because the tool refuses to start with a file it
    // cannot read.
    file.write("a\n");
    tool t;
    ASSERT_NO_FATAL_FAILURE(startTool(t, {"-models-file", file.path.string(), "-tokens", "1"}));
    struct row {
        const char* text;  // written before the requests; nullptr: the file is removed
        std::vector<std::string> listed;
        const char* model;  // asked for a completion
        int status;
    };
    // The order of the rows matters: the removed file must leave the list of the row before it. An
    // empty file is different: it is readable and lists no model, so "a" is refused.
    const std::vector<row> rows = {
        {"a\n", {"a"}, "b", 404},
        {"a\n# b comes next\nb, c\r\n", {"a", "b", "c"}, "c", 200},
        {nullptr, {"a", "b", "c"}, "b", 200},  // unreadable: the last list stays
        {"", {}, "a", 404},
        {"d", {"d"}, "d", 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(removed)");
        if (r.text) {
            file.write(r.text);
        } else {
            std::filesystem::remove(file.path);
        }
        auto list = ask(t.port, getFor("/v1/models"));
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, mockllm::modelListJson(r.listed));
        EXPECT_EQ(ask(t.port, chatFor(r.model)).status, r.status);
    }
    stopTool(t);
}

TEST(MockllmTool, WarmUpAndHealthOptions) {
    constexpr long long warmMs = 1500;
    // Taken before the process exists, so the warm-up cannot have started earlier and the lower
    // bound at the end holds.
    auto spawned = steady::now();
    tool t;
    ASSERT_NO_FATAL_FAILURE(startTool(t, {"-health", "/health", "-warmup", "1500"}));
    // The four requests up to the completion must fit into the 1500 ms of the warm-up, including
    // the time the tool took to start.
    auto health = ask(t.port, getFor("/health"));
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, loadingBody);
    EXPECT_EQ(ask(t.port, getFor("/v1/models")).status, 200);
    EXPECT_EQ(ask(t.port, chatFor("mock-model")).status, 503);

    std::optional<steady::time_point> okAt;
    // Asks again every 50 ms, for 10 s at most, and any status other than 200 or 503 ends the
    // test.
    for (auto end = steady::now() + 10s; !okAt && steady::now() < end;) {
        health = ask(t.port, getFor("/health"));
        if (health.status == 200) {
            okAt = steady::now();
        } else {
            ASSERT_EQ(health.status, 503);
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(okAt) << "still warming up after 10 s";
    EXPECT_GE(msBetween(spawned, *okAt), warmMs);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    // Completions must work as soon as the health path says so.
    EXPECT_EQ(ask(t.port, chatFor("mock-model")).status, 200);
    stopTool(t);
}

// SIGUSR1 switches the hang off and on again. The test waits for the line the tool prints about
// each change, because a signal is handled at some later moment and the next check would otherwise
// race with it.
TEST(MockllmTool, HangOptionAndSigusr1) {
    tool t;
    ASSERT_NO_FATAL_FAILURE(startTool(t, {"-hang"}));
    conn c;
    ASSERT_TRUE(dial(c, t.port));
    sendAll(c, getFor("/v1/models"));
    EXPECT_TRUE(quietFor(c, 400ms));

    sendSignal(t.proc, SIGUSR1);
    ASSERT_TRUE(waitForStdout(t.proc, "mockllm answers again\n", 5s)) << t.proc.out;
    // The request sent during the hang was kept and is answered now.
    auto rep = readReply(c);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, mockllm::modelListJson({"mock-model"}));

    sendSignal(t.proc, SIGUSR1);
    ASSERT_TRUE(waitForStdout(t.proc, "mockllm hangs\n", 5s)) << t.proc.out;
    // Uses the connection that has just been served, so the hang must also hold connections that
    // were open before it began.
    sendAll(c, chatFor("mock-model"));
    EXPECT_TRUE(quietFor(c, 400ms));

    // Stopping is not held up by the hang.
    stopTool(t);
    // The held request gets an orderly end of the stream instead of an answer.
    EXPECT_EQ(readToEnd(c), 0);
}

// Runs the tool once per case with arguments that must make it exit by itself: status 0 for the
// help text and 2 for a usage error. A tool that started serving instead would run into the 10 s
// limit.
TEST(MockllmTool, ServerLifeOptionErrors) {
    struct testCase {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> needles;  // in standard output for 0, standard error otherwise
    };
    // The blanks in the help texts are part of the check, so the column of the descriptions is
    // fixed too. A delay of 0 is valid by itself but counts as no delay for -abandon-load. 600001
    // is the first value above the range.
    const std::vector<testCase> cases = {
        {{"-help"},
         0,
         {"  -models-file PATH  ", "  -load-delay MS     ", "  -abandon-load      ",
          "  -health PATH       ", "  -warmup MS         ", "  -hang              ", "SIGUSR1"}},
        {{"-load-delay", "-1"}, 2, {"-load-delay must be 0 to 600000 ms"}},
        {{"-load-delay=600001"}, 2, {"-load-delay must be 0 to 600000 ms"}},
        {{"-load-delay", "1s"}, 2, {"-load-delay must be 0 to 600000 ms"}},
        {{"-load-delay"}, 2, {"missing value for -load-delay"}},
        {{"-warmup", "1.5"}, 2, {"-warmup must be 0 to 600000 ms"}},
        {{"-warmup="}, 2, {"-warmup must be 0 to 600000 ms"}},
        {{"-health", "health"}, 2, {"-health must be a path starting with /"}},
        {{"-health="}, 2, {"-health must be a path starting with /"}},
        {{"-hang=1"}, 2, {"-hang takes no value"}},
        {{"-abandon-load"}, 2, {"-abandon-load needs -load-delay"}},
        {{"-load-delay", "0", "-abandon-load"}, 2, {"-abandon-load needs -load-delay"}},
        {{"-abandon-load=yes", "-load-delay", "5"}, 2, {"-abandon-load takes no value"}},
        {{"-models-file="}, 2, {"-models-file needs a path"}},
        {{"-models", "a", "-models-file", "/dev/null"},
         2,
         {"-models and -models-file cannot be used together"}},
        {{"-models-file", "/nonexistent-mockllm-dir/models"},
         2,
         {"cannot read -models-file /nonexistent-mockllm-dir/models: No such file or directory"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::PrintToString(tc.args));
        std::vector<std::string> argv{MOCKLLM_EXE};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto c = spawnChild(argv, {});
        auto status = waitExit(c, 10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, tc.status) << c.err;
        // Help goes to standard output and errors to standard error; looking in one of them only
        // also checks that the text went to the right place.
        const auto& text = tc.status == 0 ? c.out : c.err;
        for (const auto& needle : tc.needles)
            EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
        reap(c);
    }
}

// The direct reader: plain clients of the fake upstream, the latency baseline without the
// connector in between.
#include "e2e_peers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal.hpp"

namespace e2e {

namespace {

// Posts the same request over and over on kept-alive connections and times each stamped event from
// its send time to the read that completed it. One thread serves each connection and fills a
// result of its own, which readDirect merges after the threads have ended. Both timestamps come
// from the same monotonic clock, so their difference is the latency. The answer's length is taken
// from the expected shape, not from its headers.
void readDirectStream(int port, const streamShape& shape, int64_t until, directResult& out) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        out.failure = "could not connect to the upstream";
        return;
    }
    recvTimeout(fd, 5000 * msNs);
    const std::string body = R"({"model":"bench-model","stream":true})";
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in;
    in.reserve(shape.body.size() + 4096);
    char buf[65536];
    // The time limit is checked only between answers, so a stream begun before it is still read to
    // its end.
    while (monoNs() < until) {
        if (!sendAll(fd, request)) {
            out.failure = "could not post to the upstream";
            break;
        }
        in.clear();
        size_t bodyAt = npos;
        size_t seen = 0;  // events already timed
        bool ok = true;
        // The body's start is unknown until the blank line after the headers has arrived; from
        // then on the expected size decides when the answer is complete.
        while (bodyAt == npos || in.size() < bodyAt + shape.body.size()) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            // Taken once per read, so events that arrive together share one arrival time.
            const int64_t arrived = monoNs();
            in.append(buf, size_t(n));
            if (bodyAt == npos) {
                size_t h = in.find("\r\n\r\n");
                if (h == npos) continue;
                bodyAt = h + 4;
            }
            const size_t within =
                eventsWithin(shape, std::min(in.size() - bodyAt, shape.body.size()));
            for (; seen < within; ++seen) {
                if (shape.tsAt[seen] == npos) continue;
                int64_t ts = readTs(in.data() + bodyAt + shape.tsAt[seen]);
                if (ts <= 0)
                    ++out.faults;
                else
                    out.latenciesNs.push_back(arrived - ts);
            }
        }
        if (!ok) {
            out.failure = "upstream answer cut short";
            break;
        }
        // Bytes beyond the expected body are a fault as well; the send times are allowed to
        // differ.
        if (in.size() != bodyAt + shape.body.size() ||
            !chunkMatches(shape, 0, std::string_view(in).substr(bodyAt), true))
            ++out.faults;
        ++out.streams;
    }
    ::close(fd);
}

}  // namespace

directResult readDirect(int port, const streamShape& shape, int streams, int64_t durationNs) {
    const int64_t until = monoNs() + durationNs;
    // Sized before the threads start and never resized, so each thread can write to its own
    // element without a lock.
    std::vector<directResult> parts(static_cast<size_t>(streams));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&, i] { readDirectStream(port, shape, until, parts[size_t(i)]); });
    for (auto& t : threads)
        t.join();
    directResult all;
    for (auto& p : parts) {
        if (all.failure.empty()) all.failure = p.failure;
        all.streams += p.streams;
        all.faults += p.faults;
        all.latenciesNs.insert(all.latenciesNs.end(), p.latenciesNs.begin(), p.latenciesNs.end());
    }
    return all;
}

}  // namespace e2e

// Cheap fake peers for the end-to-end benchmark of the real executable: a local upstream that
// answers chat completions with event streams (as fast as it can, or one event every few
// milliseconds with its send time inside), a proxy that drives the connector over its WebSocket
// link and checks every relayed byte, a direct reader of the upstream for the latency baseline,
// and the connector as a child process with its CPU time and memory read from /proc. The proxy
// can speak TLS (wss) with a certificate made for the run, and measure what sealing bytes costs
// OpenSSL in this process.
//
// Plain blocking sockets and threads: the peers do little per byte (large writes, a memcmp per
// chunk) so that the connector, not they, sets the figures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/wire.hpp"
#include "hubws.hpp"
#include "procfs.hpp"

struct ssl_ctx_st;

using namespace connector;

namespace e2e {

// Monotonic clock in nanoseconds, the clock of every timestamp the peers write and compare.
int64_t monoNs();

// The event stream one chat completion answers with: `events` chat.completion.chunk events of
// 150-250 bytes, one usage event, "data: [DONE]". Every event but the last carries a "ts" member
// of 19 decimal digits: zeros here, the send time (monotonic ns) on the wire when paced.
struct streamShape {
    std::string body;
    std::vector<size_t> eventEnds;  // offset just past each event's blank line
    std::vector<size_t> tsAt;       // offset of each event's ts digits; npos for [DONE]
    std::string tsMask;             // 1 where body bytes are ts digits, else 0
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
};
streamShape makeStream(int events);

constexpr size_t tsDigits = 19;

// The send time written into one event's ts digits; -1 when they are not 19 digits.
int64_t readTs(const char* digits);

// Number of events of `shape` that end within the first `received` bytes.
size_t eventsWithin(const streamShape& shape, size_t received);

// A 64-byte request id numbered `n`.
std::string requestId(long n);

// True when a relayed chunk's bytes match the stream from offset `from` on (ts digits may
// differ when paced).
bool chunkMatches(const streamShape& s, size_t from, std::string_view data, bool paced);

// ---- fake upstream ----

enum class pace { fast, fixedRate };

struct upstreamOptions {
    pace mode = pace::fast;
    int events = 1000;
    int64_t intervalNs = 5'000'000;  // between two events of one stream when fixedRate
    // fixedRate with lanes > 0: the streams keep one timetable, a grid of intervalNs from the
    // upstream's start, each stream in one of `lanes` evenly spaced lanes (in the order the
    // streams begin), so no two streams' events are due together. Otherwise each stream's
    // events are due from its own start, and how often streams collide depends on when they
    // happened to begin.
    int lanes = 0;
};

// GET /v1/models -> {"data":[{"id":"bench-model"}]}; POST /v1/chat/completions -> 200
// text/event-stream with `shape`; HTTP/1.1 keep-alive, one thread per connection.
struct fakeUpstream {
    upstreamOptions opts;
    streamShape shape;
    std::string fastAnswer;  // status line, headers and body, written in large writes
    std::string head;        // status line and headers of a paced answer
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<long> streams{0};
    std::atomic<long> pacedStreams{0};  // lane of the next paced stream, modulo lanes
    int64_t epochNs = 0;                // start of the lanes' grid
    std::mutex mu;
    std::vector<int> connFds;  // -1 once that connection's thread closed it
    std::vector<std::thread> connThreads;
    std::thread acceptor;
};

// nullptr when no loopback port could be opened.
std::unique_ptr<fakeUpstream> startUpstream(upstreamOptions o);
void stopUpstream(fakeUpstream& u);

// ---- fake proxy ----

struct listener {
    int fd = -1;
    int port = 0;
    ssl_ctx_st* tls = nullptr;  // set: links accepted on it speak TLS with this server context
};
listener listenLoopback();
void closeListener(listener& l);

struct linkTls;  // the TLS side of a link, when it speaks TLS

// One accepted WebSocket link, seen from the proxy's end.
struct proxyLink {
    int fd = -1;
    std::shared_ptr<linkTls> tls;
    int64_t received = 0;       // bytes of frames received since the upgrade (plaintext under TLS)
    hubws::frameParser frames;  // received bytes not taken yet
    std::string payload;        // the last frame's payload
    std::string partial;        // data message being reassembled
    bool inMessage = false;
    int64_t lastRecvNs = 0;  // time of the read that completed the last message
    long pongs = 0;
};

// Accepts one connection within `limitNs`, completes the TLS handshake when the listener has a
// context, answers its upgrade (checking the key and the bearer token). Empty on success, else
// what went wrong.
std::string acceptLink(const listener& l, const std::string& bearer, int64_t limitNs,
                       proxyLink& link);
void closeLink(proxyLink& link);

enum class readStatus { message, timeout, closed, bad };

// Next data message (unmasked, reassembled) into `out`; pings are answered, pongs counted.
readStatus readMessage(proxyLink& link, int64_t deadlineNs, std::string& out);

bool sendText(proxyLink& link, const std::string& payload);
bool sendPing(proxyLink& link, const std::string& payload);

// Reads the hello: kind, version 1, the one model, capacity. Empty on success.
std::string readHello(proxyLink& link, int capacity, int64_t limitNs);

// How the proxy drives the link: `inFlight` requests at once, a new one as soon as one ends,
// for `windowNs`; then up to `drainNs` for the last ones to end.
struct relayPlan {
    int inFlight = 1;
    int64_t windowNs = 0;
    int64_t drainNs = 0;
    const streamShape* shape = nullptr;
    bool paced = false;                   // ts digits vary; collect per-event latencies
    std::function<void()> atWindowStart;  // e.g. read the connector's CPU time
    std::function<void()> atWindowEnd;
};

struct relayResult {
    std::string failure;  // non-empty: the run stopped early, why
    int64_t windowBytes = 0;
    int64_t windowEvents = 0;
    int64_t windowNs = 0;
    int64_t totalBytes = 0;
    long streamsDone = 0;    // ended with done, every byte as sent
    long refusals = 0;       // error before any byte: a new request overtook the end of an old one
    long errorMessages = 0;  // error after some bytes: the stream broke off
    long faults = 0;         // wrong bytes, unknown ids, bad done, undecodable messages
    std::string firstFault;
    std::vector<int64_t> latenciesNs;  // paced: receive time minus ts, per event
};

relayResult driveRelay(proxyLink& link, const relayPlan& plan);

// ---- TLS on the proxy's end ----

// A server context with a fresh P-256 key and a self-signed certificate for 127.0.0.1 (CN and
// subjectAltName IP), TLS 1.2 and up; the certificate's PEM is in `certFile`, which a client
// names as SSL_CERT_FILE to trust it.
struct tlsServer {
    ssl_ctx_st* ctx = nullptr;
    std::string certFile;
    std::string error;  // non-empty: no context, why
};
tlsServer makeTlsServer();
void freeTlsServer(tlsServer& t);  // frees the context, removes the certificate file

// What a TLS link negotiated and the records it has received so far.
struct tlsFacts {
    std::string cipher;   // standard name, e.g. TLS_AES_256_GCM_SHA384
    std::string version;  // e.g. TLSv1.3
    long records = 0;     // application data records received
};
// Empty figures for a plain link.
tlsFacts linkTlsFacts(const proxyLink& link);

// CPU time (this thread's) that OpenSSL spends sealing `totalBytes` in records of `recordBytes`
// plaintext bytes with the AEAD of TLS cipher suite `cipher` under protocol `version`, the way a
// TLS record layer does (a nonce per record, the record header as additional data, a 16-byte
// tag), in milliseconds per MB (10^6 bytes) of plaintext.
struct sealCost {
    double msPerMB = 0;
    std::string error;  // non-empty: the cipher has no reference here, or OpenSSL failed
};
sealCost measureSealing(const std::string& cipher, const std::string& version, size_t recordBytes,
                        size_t totalBytes);

// ---- direct reader ----

struct directResult {
    std::string failure;
    long streams = 0;
    long faults = 0;
    std::vector<int64_t> latenciesNs;
};

// `streams` plain clients, each posting to the upstream again and again for `durationNs` and
// timing every event from its ts to its arrival.
directResult readDirect(int port, const streamShape& shape, int streams, int64_t durationNs);

// ---- the connector ----

struct child {
    pid_t pid = -1;
    std::string errPath;  // its standard error goes here
};

// Runs `exe -concurrency n` with PROXY_URL, SUPPLIER_KEY and UPSTREAM_URL pointing at the peers.
// `extraEnv` adds "NAME=value" entries to its environment; `wss` makes the proxy's URL wss://.
child spawnConnector(const std::string& exe, int proxyPort, const std::string& key,
                     int upstreamPort, int concurrency,
                     const std::vector<std::string>& extraEnv = {}, bool wss = false);

// SIGTERM, then up to 5 s for it to exit (SIGKILL after that). The exit status, or -1 when it
// had to be killed.
int stopConnector(child& c);

// The tail of its standard error, for failure messages.
std::string stderrTail(const child& c);

// utime + stime of a running process, seconds.
double cpuSeconds(pid_t pid);

// The CPU time of a running process to the nanosecond: the sum of what the scheduler ran each of
// its threads (/proc/PID/task/TID/schedstat), the total that utime and stime are cut from, without
// their ticks of 10 ms. A thread that ended is no longer counted, so `tids` lists the threads
// summed, and `ticks` holds utime + stime (seconds) for when two readings did not sum the same.
struct cpuReading {
    int64_t ns = -1;  // -1: no schedstat (the kernel keeps none), only `ticks`
    std::vector<pid_t> tids;
    double ticks = 0;
};
cpuReading readCpu(pid_t pid);
// Seconds of CPU between two readings of one process: from the scheduler when both summed the
// same threads, else from utime + stime.
double cpuBetween(const cpuReading& from, const cpuReading& to);

using procfs::statusKiB;

// q-quantile (0..1) of the values; sorts them.
int64_t quantile(std::vector<int64_t>& v, double q);

}  // namespace e2e

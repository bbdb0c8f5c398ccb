// End-to-end figures of the real executable between a local fake upstream and a local fake
// proxy (both in this process, see e2e_peers.hpp), side by side with the same figures of the
// floor, a minimal relay in C (one thread, epoll, fixed buffers, no TLS, no JSON reader) that
// serves as the yardstick:
//
//   build/connector_bench --benchmark_filter=E2E
//   E2E_TLS=1 build/connector_bench --benchmark_filter=Paced
//
// E2E_SECONDS (default 6) sets the measuring window of each run; E2E_CONNECTOR runs another
// build of the executable instead of the one built with this benchmark. E2E_FLOOR=path runs
// another floor, E2E_FLOOR=0 none. The floor is built with this benchmark when its source is
// found (CMake's CONNECTOR_FLOOR_SOURCE); the line "e2e_floor:" above the results names the one
// in use, or says why there is none and the ratios are skipped.
//
// Each benchmark measures the connector first, then the floor against the same fake upstream
// and the same load. The connector's counters carry no prefix, the floor's the same names with
// "floor_", and a ratio connector/floor sums up each benchmark (above 1: the connector costs
// more). Absolute figures move from run to run on a shared machine; the ratios of one run move
// far less. Each subject is started anew for every run and stopped with SIGTERM at its end (it
// must exit with status 0).
//
// - BM_E2E_Relay/C: C requests in flight against an upstream that writes its whole answer at
//   once (1000 events of 150-250 bytes, a usage event, [DONE]); a new request starts as soon as
//   one ends. Counters: relayed events and event-stream MB (10^6 bytes) per second, CPU time
//   (utime + stime from /proc) per relayed MB and as a share of one core, peak RSS (VmHWM),
//   private memory (RssAnon) once the hello is in and before any request (idle_anon_KiB) and its
//   growth by the end of the window per stream in flight (anon_per_stream_KiB); cpu_ratio is
//   cpu_ms_per_MB over the floor's. Every relayed byte is compared with what the upstream sent.
// - BM_E2E_FixedRateLatency: 8 streams of one event every 5 ms, each event carrying its send
//   time. The streams keep one timetable with their events 625 us apart, so each event finds
//   the relay idle: left to when each stream happened to begin, events of several streams
//   collided in some runs and not in others, and the p50 of one run was up to three times
//   another's. First 8 plain clients read the upstream directly (the baseline), then each
//   subject relays the same load; added latency = relayed path minus direct path, at p50 and
//   p99; added_p50_ratio is the connector's added p50 over the floor's.
// - BM_E2E_Paced/S/R: S streams of R events a second each, the way a model server writes tokens
//   (32/50 and 8/200: 1600 events a second either way, offered_events_per_s). Each event (150-250
//   bytes, as in Relay) goes out in an upstream write of its own when it is due, carrying its send
//   time, on one timetable as in FixedRateLatency: the events of all streams are 1/(S*R) s apart,
//   625 us for both. Each stream lasts the window and a second more, so the load holds through
//   the window (one that ends early starts again). The direct readers first, then each subject,
//   every relayed byte checked. Counters: cpu_us_per_event, the subject's CPU time in the window
//   (utime + stime) over the events relayed in it, and the same as cpu_s_per_100k_events; the CPU
//   time is summed to the nanosecond from the scheduler's figures of each thread
//   (/proc/PID/task/TID/schedstat, what utime and stime are cut from), since at a tenth of a core
//   ticks of 10 ms would move it by several percent over a window of a few seconds. Then
//   events_per_s relayed, and added latency at p50 and p99 as in FixedRateLatency. cpu_ratio,
//   added_p50_ratio and added_p99_ratio are the connector's figures over the floor's. Run them
//   alone with --benchmark_filter=Paced, with E2E_TLS=1 for the link over wss.
// - BM_E2E_StartToHello: from starting the executable to its hello arriving at the proxy
//   (model discovery against the local upstream included); median of 15 starts, the connector's
//   and the floor's taking turns; hello_ratio is the connector's median over the floor's.
//
// A ratio is left out when the floor's figure is not above zero. A fault of the floor's run goes
// into the label beside the connector's ("floor: ..."); it does not cancel the connector's figures.
//
// E2E_METRICS=1 runs every connector with METRICS_ADDR on a loopback port and scrapes its /metrics
// once a second for as long as it runs (the Relay benchmarks report the scrapes that succeeded), to
// compare the cost of the monitoring endpoint with a run without it. The floor has no such
// endpoint.
//
// E2E_CONNECTOR_ENV="NAME=value NAME=value" adds those entries to every connector's environment
// (not the floor's): E2E_CONNECTOR_ENV=UPSTREAM_CHECK_INTERVAL=1s compares the cost of the model
// server's checks with a run without them.
//
// E2E_TLS=1 has the fake proxy speak TLS (1.2 and up): it makes a P-256 key and a self-signed
// certificate for 127.0.0.1 once per run, and the connector dials wss:// with SSL_CERT_FILE
// naming that certificate (the line "e2e_tls:" above the results). The floor has no TLS: it is
// still measured over plain ws, its figures are the plain floor's. The connector's figures of
// every benchmark then carry tls=1, and the label names the cipher suite its link negotiated. The
// Relay benchmarks add the floor plus cryptography: the CPU that OpenSSL spends in this process
// to seal the bytes the connector's link carried in the window, with that suite's AEAD (AES-GCM
// or ChaCha20-Poly1305; others are a fault) in records of the average size the proxy received
// (tls_record_bytes). seal_ms_per_link_MB is that cost per MB the link carried,
// link_MB_per_relayed_MB how many the link carries per relayed MB (base64 and the JSON envelope),
// crypto_ms_per_MB their product, per relayed MB; floor_crypto_cpu_ms_per_MB is the floor's
// cpu_ms_per_MB plus crypto_ms_per_MB, and tls_cpu_ratio the connector's cpu_ms_per_MB over it
// (cpu_ratio still compares with the plain floor). The Paced benchmarks add the same reference
// per event: message_bytes is what the link carried per event relayed in the window (one chunk
// message: frame header, JSON envelope, base64 data), crypto_us_per_event what sealing one record
// of that size costs (64 MiB sealed, as above), floor_crypto_cpu_us_per_event the floor's
// cpu_us_per_event plus that, and tls_cpu_ratio the connector's cpu_us_per_event over it;
// tls_record_bytes is the average record the proxy received, for comparison.
//
// Figures depend on what else runs on the machine: the subjects, the peers and anything else
// share the same cores.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_peers.hpp"

#ifndef CONNECTOR_EXE
#define CONNECTOR_EXE "build/connector"
#endif
#ifndef CONNECTOR_FLOOR_EXE
#define CONNECTOR_FLOOR_EXE ""  // not built: no floor unless E2E_FLOOR names one
#endif

namespace {

using namespace e2e;

constexpr int64_t msNs = 1'000'000;
constexpr int64_t sNs = 1'000'000'000;
const std::string supplierKey = "bench-supplier-key";
const char* const builtFloor = CONNECTOR_FLOOR_EXE;

std::string connectorExe() {
    const char* v = std::getenv("E2E_CONNECTOR");
    return v && *v ? v : CONNECTOR_EXE;
}

int64_t windowNs() {
    const char* v = std::getenv("E2E_SECONDS");
    double s = v ? std::atof(v) : 0;
    return s > 0 ? int64_t(s * double(sNs)) : 6 * sNs;
}

// CPU time of this process (the fake peers), seconds.
double peersCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool tlsOn() {
    const char* v = std::getenv("E2E_TLS");
    return v && *v && std::string(v) != "0";
}

// The fake proxy's TLS server when E2E_TLS is set: made once for the whole run; its certificate
// file goes when the run ends.
const tlsServer& hubTls() {
    static struct holder {
        tlsServer t = makeTlsServer();
        ~holder() { freeTlsServer(t); }
    } h;
    return h.t;
}

bool metricsOn() {
    const char* v = std::getenv("E2E_METRICS");
    return v && *v && std::string(v) != "0";
}

// The connector's extra environment: METRICS_ADDR on a port that was free a moment ago when
// E2E_METRICS is set (its port in `port`), else nothing.
std::vector<std::string> metricsEnv(int& port) {
    port = 0;
    if (!metricsOn()) return {};
    listener l = listenLoopback();
    port = l.port;
    closeListener(l);
    return {"METRICS_ADDR=127.0.0.1:" + std::to_string(port)};
}

// What the end-to-end benchmarks run: the connector, and the floor beside it when there is one.
struct subject {
    std::string name;    // in messages
    std::string exe;     // the executable
    std::string prefix;  // of its counters: none for the connector, "floor_" for the floor
    bool hasMetrics;     // the connector: has the monitoring endpoint (scraped when E2E_METRICS
                         // is set) and takes E2E_CONNECTOR_ENV
    bool tls = false;    // links over wss (the connector when E2E_TLS is set)
};

// The environment added to subject `who`: for the connector, METRICS_ADDR when E2E_METRICS is set
// (its port in `metricsPort`), SSL_CERT_FILE naming the proxy's certificate when it links over
// wss, and the entries of E2E_CONNECTOR_ENV.
std::vector<std::string> subjectEnv(const subject& who, int& metricsPort) {
    metricsPort = 0;
    if (!who.hasMetrics) return {};
    std::vector<std::string> env = metricsEnv(metricsPort);
    if (who.tls) env.push_back("SSL_CERT_FILE=" + hubTls().certFile);
    if (const char* v = std::getenv("E2E_CONNECTOR_ENV")) {
        std::string all = v;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(' ', at);
            if (end == std::string::npos) end = all.size();
            if (end > at) env.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    }
    return env;
}

// GET /metrics once; true on a whole 200 answer.
bool scrapeOnce(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string rq = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) == ssize_t(rq.size())) {
            char buf[16384];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                got.append(buf, size_t(n));
        }
    }
    close(fd);
    return got.starts_with("HTTP/1.1 200 ") && got.find("connector_link_up 1") != got.npos;
}

// Scrapes /metrics once a second, like a Prometheus server, until stopped.
struct scraper {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
};

void startScraper(scraper& s, int port) {
    s.thread = std::thread([&s, port] {
        while (!s.stop) {
            (scrapeOnce(port) ? s.ok : s.failed)++;
            for (int i = 0; i < 20 && !s.stop; ++i)
                usleep(50'000);
        }
    });
}

void stopScraper(scraper& s) {
    s.stop = true;
    if (s.thread.joinable()) s.thread.join();
}

subject connectorSubject() {
    return {"connector", connectorExe(), "", true, tlsOn()};
}

// The floor: E2E_FLOOR=path runs that build, E2E_FLOOR=0 leaves it out; by default the one built
// with this benchmark, if it was. `why` says why there is none.
std::optional<subject> floorSubject(std::string* why = nullptr) {
    const char* v = std::getenv("E2E_FLOOR");
    const std::string exe = v && *v ? v : builtFloor;
    if (!exe.empty() && exe != "0") return subject{"floor", exe, "floor_", false};
    if (why)
        *why = std::string(exe.empty() ? "not built, its source was not found (CMake's "
                                         "CONNECTOR_FLOOR_SOURCE)"
                                       : "left out (E2E_FLOOR=0)") +
               "; connector/floor ratios skipped";
    return std::nullopt;
}

// The floor the ratios compare with, on one line above the results.
[[maybe_unused]] const bool floorNoted = [] {
    std::string why;
    auto floor = floorSubject(&why);
    benchmark::AddCustomContext("e2e_floor", floor ? floor->exe : why);
    return true;
}();

// With E2E_TLS, how the connector links, on one line above the results.
[[maybe_unused]] const bool tlsNoted = [] {
    if (!tlsOn()) return false;
    const tlsServer& t = hubTls();
    benchmark::AddCustomContext(
        "e2e_tls", t.error.empty() ? "the connector links over wss (certificate for 127.0.0.1 "
                                     "made for this run: " +
                                         t.certFile + "), the floor over plain ws"
                                   : "no TLS server: " + t.error);
    return true;
}();

// The label's note of what a wss link negotiated; empty for a plain one.
std::string tlsNote(const tlsFacts& f) {
    return f.cipher.empty() ? std::string() : "wss " + f.cipher + " " + f.version;
}

// `num / den` as the ratio counter `name`; left out when `den` is not above zero.
void setRatio(benchmark::State& state, const char* name, double num, double den) {
    if (den > 0) state.counters[name] = num / den;
}

// A subject started against `upstreamPort`, its link accepted and its hello read.
struct session {
    listener proxy;
    child proc;
    proxyLink link;
    int metricsPort = 0;
    scraper scrapes;
};

// Empty when `who` can link as it should, else why not.
std::string linkReady(const subject& who) {
    if (who.tls && !hubTls().error.empty()) return "no TLS server: " + hubTls().error;
    return {};
}

std::string openSession(const subject& who, int upstreamPort, int concurrency, session& s) {
    if (std::string err = linkReady(who); !err.empty()) return err;
    s.proxy = listenLoopback();
    if (s.proxy.fd < 0) return "no loopback port for the proxy";
    if (who.tls) s.proxy.tls = hubTls().ctx;
    std::vector<std::string> env = subjectEnv(who, s.metricsPort);
    s.proc =
        spawnConnector(who.exe, s.proxy.port, supplierKey, upstreamPort, concurrency, env, who.tls);
    if (s.proc.pid <= 0) return "could not start " + who.exe;
    std::string err = acceptLink(s.proxy, supplierKey, 10 * sNs, s.link);
    if (err.empty()) err = readHello(s.link, concurrency, 10 * sNs);
    if (!err.empty()) err += "; " + who.name + "'s standard error: " + stderrTail(s.proc);
    if (err.empty() && s.metricsPort) startScraper(s.scrapes, s.metricsPort);
    return err;
}

// Stops the subject; empty when it exited with status 0.
std::string closeSession(const subject& who, session& s) {
    stopScraper(s.scrapes);
    int status = stopConnector(s.proc);
    closeLink(s.link);
    closeListener(s.proxy);
    std::remove(s.proc.errPath.c_str());
    if (status == 0) return {};
    return status < 0 ? who.name + " did not exit within 5 s of SIGTERM"
                      : who.name + " exited with status " + std::to_string(status);
}

// One subject's relay run: started, driven for the measuring window, stopped.
struct relayRun {
    std::string setup;  // non-empty: it could not be started, no figures
    relayResult r;
    double secs = 0;             // the measuring window
    double cpuSeconds = 0;       // the subject's CPU time in the window
    double cpuExactSeconds = 0;  // the same to the nanosecond (readCpu)
    double peersSeconds = 0;     // this process's (the fake peers) in the window
    long idleAnonKiB = -1;       // RssAnon after the hello, before any request
    long endAnonKiB = -1;        // RssAnon at the end of the window
    long peakRssKiB = -1;        // VmHWM after the last stream
    bool metrics = false;
    int scrapesOk = 0, scrapesFailed = 0;
    int64_t linkBytes = 0;  // frame bytes the proxy received in the window (plaintext under TLS)
    long tlsRecords = 0;    // TLS records the proxy received in the window
    tlsFacts tls;           // what the link negotiated; empty when it is plain
    std::string exit;       // empty when it stopped with status 0
};

relayRun runRelay(const subject& who, fakeUpstream& up, int inFlight, bool paced, int64_t drainNs) {
    relayRun run;
    session s;
    run.setup = openSession(who, up.port, inFlight, s);
    if (!run.setup.empty()) {
        closeSession(who, s);
        return run;
    }
    const pid_t pid = s.proc.pid;
    run.idleAnonKiB = statusKiB(pid, "RssAnon:");
    double cpu0 = 0, cpu1 = 0, peers0 = 0, peers1 = 0;
    cpuReading exact0, exact1;
    int64_t link0 = 0;
    long records0 = 0;
    relayPlan plan{.inFlight = inFlight,
                   .windowNs = windowNs(),
                   .drainNs = drainNs,
                   .shape = &up.shape,
                   .paced = paced,
                   .atWindowStart =
                       [&] {
                           cpu0 = cpuSeconds(pid);
                           exact0 = readCpu(pid);
                           peers0 = peersCpuSeconds();
                           link0 = s.link.received;
                           records0 = linkTlsFacts(s.link).records;
                       },
                   .atWindowEnd =
                       [&] {
                           cpu1 = cpuSeconds(pid);
                           exact1 = readCpu(pid);
                           peers1 = peersCpuSeconds();
                           run.endAnonKiB = statusKiB(pid, "RssAnon:");
                           run.linkBytes = s.link.received - link0;
                           run.tlsRecords = linkTlsFacts(s.link).records - records0;
                       }};
    run.r = driveRelay(s.link, plan);
    run.peakRssKiB = statusKiB(pid, "VmHWM:");
    run.secs = double(run.r.windowNs) / double(sNs);
    run.cpuSeconds = cpu1 - cpu0;
    run.cpuExactSeconds = cpuBetween(exact0, exact1);
    run.peersSeconds = peers1 - peers0;
    run.metrics = s.metricsPort != 0;
    run.scrapesOk = s.scrapes.ok;
    run.scrapesFailed = s.scrapes.failed;
    run.tls = linkTlsFacts(s.link);
    run.exit = closeSession(who, s);
    return run;
}

double cpuMsPerMB(const relayRun& run) {
    const double mb = double(run.r.windowBytes) / 1e6;
    return mb > 0 ? run.cpuSeconds * 1e3 / mb : 0;
}

// What went wrong in one subject's run, for the label; empty when nothing did.
std::string faultNote(const subject& who, const relayRun& run) {
    std::string note = run.setup;
    if (!run.r.failure.empty()) note += run.r.failure + "; ";
    if (run.r.faults)
        note += std::to_string(run.r.faults) + " faults, first: " + run.r.firstFault + "; ";
    note += run.exit;
    return note.empty() || who.prefix.empty() ? note : who.name + ": " + note;
}

// The label: the faults, then what a wss link negotiated.
void labelFaults(benchmark::State& state, const std::vector<std::string>& notes,
                 const std::string& tls = {}) {
    std::string label;
    for (const std::string& n : notes)
        if (!n.empty()) label += (label.empty() ? "" : " | ") + n;
    if (!label.empty()) label = "FAULT: " + label;
    if (!tls.empty()) label += (label.empty() ? "" : " | ") + tls;
    if (!label.empty()) state.SetLabel(label);
}

void relayCounters(benchmark::State& state, const subject& who, const relayRun& run, int inFlight) {
    auto set = [&](const char* name, double v) { state.counters[who.prefix + name] = v; };
    const double secs = run.secs > 0 ? run.secs : 1;
    set("events_per_s", double(run.r.windowEvents) / secs);
    set("MB_per_s", double(run.r.windowBytes) / 1e6 / secs);
    set("cpu_ms_per_MB", cpuMsPerMB(run));
    set("cpu_share", run.cpuSeconds / secs);
    set("peak_rss_MiB", double(run.peakRssKiB) / 1024);
    set("idle_anon_KiB", double(run.idleAnonKiB));
    set("anon_per_stream_KiB", double(run.endAnonKiB - run.idleAnonKiB) / inFlight);
    set("streams", double(run.r.streamsDone));
    set("peers_cpu_share", run.peersSeconds / secs);
    set("refusals", double(run.r.refusals));
    set("faults", double(run.r.faults));
    if (run.metrics) {
        set("scrapes", double(run.scrapesOk));
        set("scrapes_failed", double(run.scrapesFailed));
    }
}

// The floor plus cryptography: what the floor would cost if it also sealed, with OpenSSL, every
// byte the connector's link carried. Sealing is timed in this process (this thread's CPU time,
// 64 MiB) with the AEAD of the cipher suite the link negotiated, in records of the average size
// the proxy received in the window: the connector hands a whole message (frames of up to 4096
// payload bytes, wsFramePayload) to one TLS write, which OpenSSL cuts into records of up to
// 16 KiB, so the frame size would understate the records. The link carries more bytes than are
// relayed (base64, the JSON envelope, frame headers): the cost per link MB is scaled by the link's
// bytes over the relayed ones in the window. The handshake and the few records the proxy sends
// (requests, pings) are left out.
struct cryptoReference {
    double msPerMB = 0;          // per relayed MB
    double sealMsPerLinkMB = 0;  // per MB the link carried
    double recordBytes = 0;      // average plaintext bytes per record received
    double linkPerRelayed = 0;   // link bytes over relayed bytes
    std::string error;           // non-empty: no reference, why
};

cryptoReference measureCrypto(const relayRun& run) {
    cryptoReference c;
    if (run.r.windowBytes <= 0 || run.linkBytes <= 0 || run.tlsRecords <= 0) {
        c.error = "no TLS records in the window";
        return c;
    }
    c.recordBytes = double(run.linkBytes) / double(run.tlsRecords);
    c.linkPerRelayed = double(run.linkBytes) / double(run.r.windowBytes);
    const sealCost seal = measureSealing(run.tls.cipher, run.tls.version,
                                         size_t(std::lround(c.recordBytes)), size_t(64) << 20);
    c.error = seal.error;
    c.sealMsPerLinkMB = seal.msPerMB;
    c.msPerMB = seal.msPerMB * c.linkPerRelayed;
    return c;
}

void cryptoCounters(benchmark::State& state, const cryptoReference& c) {
    state.counters["tls"] = 1;
    if (!c.error.empty()) return;
    state.counters["tls_record_bytes"] = c.recordBytes;
    state.counters["link_MB_per_relayed_MB"] = c.linkPerRelayed;
    state.counters["seal_ms_per_link_MB"] = c.sealMsPerLinkMB;
    state.counters["crypto_ms_per_MB"] = c.msPerMB;
}

void BM_E2E_Relay(benchmark::State& state) {
    const int inFlight = int(state.range(0));
    auto up = startUpstream({.mode = pace::fast, .events = 1000});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return;
    }
    const subject connector = connectorSubject();
    const std::optional<subject> floor = floorSubject();
    std::vector<std::string> notes;
    std::string tls;
    for (auto _ : state) {
        relayRun run = runRelay(connector, *up, inFlight, false, 10 * sNs);
        if (!run.setup.empty()) {
            state.SkipWithError(run.setup.c_str());
            break;
        }
        state.SetIterationTime(run.secs);
        relayCounters(state, connector, run, inFlight);
        notes.push_back(faultNote(connector, run));
        std::optional<cryptoReference> crypto;
        if (connector.tls) {
            tls = tlsNote(run.tls);
            crypto = measureCrypto(run);
            cryptoCounters(state, *crypto);
            if (!crypto->error.empty()) notes.push_back("crypto reference: " + crypto->error);
        }
        if (!floor) continue;
        relayRun base = runRelay(*floor, *up, inFlight, false, 10 * sNs);
        notes.push_back(faultNote(*floor, base));
        if (!base.setup.empty()) continue;
        relayCounters(state, *floor, base, inFlight);
        setRatio(state, "cpu_ratio", cpuMsPerMB(run), cpuMsPerMB(base));
        if (crypto && crypto->error.empty()) {
            const double floorCrypto = cpuMsPerMB(base) + crypto->msPerMB;
            state.counters["floor_crypto_cpu_ms_per_MB"] = floorCrypto;
            setRatio(state, "tls_cpu_ratio", cpuMsPerMB(run), floorCrypto);
        }
    }
    stopUpstream(*up);
    labelFaults(state, notes, tls);
}
BENCHMARK(BM_E2E_Relay)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Added latency of one subject's run over the direct readers', in microseconds.
struct latencyFigures {
    double via50 = 0, via99 = 0, added50 = 0, added99 = 0;
};

// The direct readers' p50 and p99, the baseline of the added latency.
void directCounters(benchmark::State& state, directResult& direct) {
    state.counters["direct_p50_us"] = double(quantile(direct.latenciesNs, 0.5)) / 1e3;
    state.counters["direct_p99_us"] = double(quantile(direct.latenciesNs, 0.99)) / 1e3;
}

// Latency through the subject (via) and what it adds to the direct path, p50 and p99.
latencyFigures addedLatency(benchmark::State& state, const subject& who, relayRun& run,
                            directResult& direct) {
    auto set = [&](const char* name, double v) { state.counters[who.prefix + name] = v; };
    latencyFigures f;
    f.via50 = double(quantile(run.r.latenciesNs, 0.5)) / 1e3;
    f.via99 = double(quantile(run.r.latenciesNs, 0.99)) / 1e3;
    f.added50 = f.via50 - double(quantile(direct.latenciesNs, 0.5)) / 1e3;
    f.added99 = f.via99 - double(quantile(direct.latenciesNs, 0.99)) / 1e3;
    set("via_p50_us", f.via50);
    set("via_p99_us", f.via99);
    set("added_p50_us", f.added50);
    set("added_p99_us", f.added99);
    set("events", double(run.r.latenciesNs.size()));
    return f;
}

latencyFigures latencyCounters(benchmark::State& state, const subject& who, relayRun& run,
                               directResult& direct) {
    auto set = [&](const char* name, double v) { state.counters[who.prefix + name] = v; };
    const latencyFigures f = addedLatency(state, who, run, direct);
    const double secs = run.secs > 0 ? run.secs : 1;
    set("events_per_s", double(run.r.windowEvents) / secs);
    set("cpu_share", run.cpuSeconds / secs);
    set("peers_cpu_share", run.peersSeconds / secs);
    set("refusals", double(run.r.refusals));
    set("faults", double(run.r.faults + direct.faults));
    return f;
}

// An upstream of `streams` paced streams of `events` events, one every `intervalNs` on one
// timetable, and the direct readers' baseline against it (into `direct`); null, with the
// benchmark skipped and why, when either fails.
std::unique_ptr<fakeUpstream> startPaced(benchmark::State& state, int streams, int events,
                                         int64_t intervalNs, directResult& direct) {
    auto up = startUpstream(
        {.mode = pace::fixedRate, .events = events, .intervalNs = intervalNs, .lanes = streams});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return nullptr;
    }
    direct = readDirect(up->port, up->shape, streams, windowNs());
    if (!direct.failure.empty() || direct.latenciesNs.empty()) {
        stopUpstream(*up);
        state.SkipWithError(("direct reader: " + direct.failure).c_str());
        return nullptr;
    }
    return up;
}

void BM_E2E_FixedRateLatency(benchmark::State& state) {
    constexpr int streams = 8;
    constexpr int events = 400;  // 2 s per stream at one event every 5 ms
    constexpr int64_t drainNs = events * 5 * msNs + 5 * sNs;
    directResult direct;
    auto up = startPaced(state, streams, events, 5 * msNs, direct);
    if (!up) return;
    const subject connector = connectorSubject();
    const std::optional<subject> floor = floorSubject();
    std::vector<std::string> notes;
    std::string tls;
    for (auto _ : state) {
        relayRun run = runRelay(connector, *up, streams, true, drainNs);
        if (!run.setup.empty()) {
            state.SkipWithError(run.setup.c_str());
            break;
        }
        state.SetIterationTime(run.secs);
        if (connector.tls) {
            state.counters["tls"] = 1;
            tls = tlsNote(run.tls);
        }
        directCounters(state, direct);
        const latencyFigures mine = latencyCounters(state, connector, run, direct);
        notes.push_back(faultNote(connector, run));
        if (!floor) continue;
        relayRun base = runRelay(*floor, *up, streams, true, drainNs);
        notes.push_back(faultNote(*floor, base));
        if (!base.setup.empty()) continue;
        const latencyFigures theirs = latencyCounters(state, *floor, base, direct);
        setRatio(state, "added_p50_ratio", mine.added50, theirs.added50);
    }
    stopUpstream(*up);
    labelFaults(state, notes, tls);
}
BENCHMARK(BM_E2E_FixedRateLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time per relayed event in microseconds, to the nanosecond (readCpu).
double cpuUsPerEvent(const relayRun& run) {
    return run.r.windowEvents > 0 ? run.cpuExactSeconds * 1e6 / double(run.r.windowEvents) : 0;
}

struct pacedFigures {
    double cpuUsPerEvent = 0;
    latencyFigures latency;
};

pacedFigures pacedCounters(benchmark::State& state, const subject& who, relayRun& run,
                           directResult& direct) {
    auto set = [&](const char* name, double v) { state.counters[who.prefix + name] = v; };
    pacedFigures f;
    f.cpuUsPerEvent = cpuUsPerEvent(run);
    f.latency = addedLatency(state, who, run, direct);
    const double secs = run.secs > 0 ? run.secs : 1;
    set("cpu_us_per_event", f.cpuUsPerEvent);
    set("cpu_s_per_100k_events", f.cpuUsPerEvent / 10);
    set("cpu_share", run.cpuExactSeconds / secs);
    set("events_per_s", double(run.r.windowEvents) / secs);
    set("peers_cpu_share", run.peersSeconds / secs);
    set("refusals", double(run.r.refusals));
    set("faults", double(run.r.faults + direct.faults));
    return f;
}

// The floor plus cryptography for paced streams: what sealing one event's message costs OpenSSL
// in this process, in one record of that message's size, by the method of cryptoReference (the
// AEAD the link negotiated, 64 MiB sealed). A paced message is small and goes out on its own, so
// one record per message is what a floor with TLS would send: the size is the link's bytes in
// the window per event relayed in it (frame header, the JSON envelope and the base64 data),
// whatever records the connector happened to cut them into (tls_record_bytes, for comparison).
struct pacedCrypto {
    double messageBytes = 0;  // link bytes per relayed event
    double recordBytes = 0;   // average plaintext bytes per record received
    double usPerEvent = 0;    // sealing one record of messageBytes
    std::string error;        // non-empty: no reference, why
};

pacedCrypto measurePacedCrypto(const relayRun& run) {
    pacedCrypto c;
    if (run.r.windowEvents <= 0 || run.linkBytes <= 0 || run.tlsRecords <= 0) {
        c.error = "no TLS records in the window";
        return c;
    }
    c.messageBytes = double(run.linkBytes) / double(run.r.windowEvents);
    c.recordBytes = double(run.linkBytes) / double(run.tlsRecords);
    const sealCost seal = measureSealing(run.tls.cipher, run.tls.version,
                                         size_t(std::lround(c.messageBytes)), size_t(64) << 20);
    c.error = seal.error;
    c.usPerEvent = seal.msPerMB * c.messageBytes / 1e3;
    return c;
}

void pacedCryptoCounters(benchmark::State& state, const pacedCrypto& c) {
    state.counters["tls"] = 1;
    if (!c.error.empty()) return;
    state.counters["message_bytes"] = c.messageBytes;
    state.counters["tls_record_bytes"] = c.recordBytes;
    state.counters["crypto_us_per_event"] = c.usPerEvent;
}

void BM_E2E_Paced(benchmark::State& state) {
    const int streams = int(state.range(0));
    const int perSecond = int(state.range(1));
    const int64_t intervalNs = sNs / perSecond;
    // Each stream lasts the window and a second more, so that all of them run through the whole
    // window (a stream that ends early is started again, in the next lane of the timetable).
    const int64_t streamNs = windowNs() + sNs;
    const int events = int((streamNs + intervalNs - 1) / intervalNs);
    const int64_t drainNs = streamNs + 5 * sNs;
    directResult direct;
    auto up = startPaced(state, streams, events, intervalNs, direct);
    if (!up) return;
    const subject connector = connectorSubject();
    const std::optional<subject> floor = floorSubject();
    std::vector<std::string> notes;
    std::string tls;
    for (auto _ : state) {
        relayRun run = runRelay(connector, *up, streams, true, drainNs);
        if (!run.setup.empty()) {
            state.SkipWithError(run.setup.c_str());
            break;
        }
        state.SetIterationTime(run.secs);
        state.counters["offered_events_per_s"] = double(streams * perSecond);
        directCounters(state, direct);
        const pacedFigures mine = pacedCounters(state, connector, run, direct);
        notes.push_back(faultNote(connector, run));
        std::optional<pacedCrypto> crypto;
        if (connector.tls) {
            tls = tlsNote(run.tls);
            crypto = measurePacedCrypto(run);
            pacedCryptoCounters(state, *crypto);
            if (!crypto->error.empty()) notes.push_back("crypto reference: " + crypto->error);
        }
        if (!floor) continue;
        relayRun base = runRelay(*floor, *up, streams, true, drainNs);
        notes.push_back(faultNote(*floor, base));
        if (!base.setup.empty()) continue;
        const pacedFigures theirs = pacedCounters(state, *floor, base, direct);
        setRatio(state, "cpu_ratio", mine.cpuUsPerEvent, theirs.cpuUsPerEvent);
        setRatio(state, "added_p50_ratio", mine.latency.added50, theirs.latency.added50);
        setRatio(state, "added_p99_ratio", mine.latency.added99, theirs.latency.added99);
        if (crypto && crypto->error.empty()) {
            const double floorCrypto = theirs.cpuUsPerEvent + crypto->usPerEvent;
            state.counters["floor_crypto_cpu_us_per_event"] = floorCrypto;
            setRatio(state, "tls_cpu_ratio", mine.cpuUsPerEvent, floorCrypto);
        }
    }
    stopUpstream(*up);
    labelFaults(state, notes, tls);
}
BENCHMARK(BM_E2E_Paced)
    ->Args({32, 50})
    ->Args({8, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Start-to-hello times of one subject.
struct helloRun {
    std::vector<int64_t> times, dials;
    std::string problem;
    tlsFacts tls;  // what the first link negotiated; empty when plain
};

// Starts the subject once and times its hello into `run`; false (and run.problem) on a fault.
bool startOnce(const subject& who, const fakeUpstream& up, helloRun& run) {
    session s;
    s.proxy = listenLoopback();
    if (who.tls) s.proxy.tls = hubTls().ctx;
    std::vector<std::string> env = subjectEnv(who, s.metricsPort);
    const int64_t t0 = monoNs();
    s.proc = spawnConnector(who.exe, s.proxy.port, supplierKey, up.port, 4, env, who.tls);
    if (s.proc.pid <= 0) {
        run.problem = "could not start " + who.exe;
        closeSession(who, s);
    } else {
        std::string err = acceptLink(s.proxy, supplierKey, 10 * sNs, s.link);
        const int64_t dialed = monoNs();
        if (err.empty()) err = readHello(s.link, 4, 10 * sNs);
        const int64_t t1 = monoNs();
        run.dials.push_back(dialed - t0);
        if (err.empty() && run.tls.cipher.empty()) run.tls = linkTlsFacts(s.link);
        if (!err.empty())
            run.problem = err + "; " + who.name + "'s standard error: " + stderrTail(s.proc);
        std::string exit = closeSession(who, s);
        if (run.problem.empty()) run.problem = exit;
        run.times.push_back(t1 - t0);
    }
    if (!run.problem.empty() && !who.prefix.empty()) run.problem = who.name + ": " + run.problem;
    return run.problem.empty();
}

// Sets the subject's counters; the median in milliseconds.
double helloCounters(benchmark::State& state, const subject& who, helloRun& run) {
    auto set = [&](const char* name, double v) { state.counters[who.prefix + name] = v; };
    const double median = double(quantile(run.times, 0.5)) / 1e6;
    set("median_ms", median);
    set("min_ms", double(*std::min_element(run.times.begin(), run.times.end())) / 1e6);
    set("max_ms", double(*std::max_element(run.times.begin(), run.times.end())) / 1e6);
    set("to_dial_median_ms", double(quantile(run.dials, 0.5)) / 1e6);
    return median;
}

void BM_E2E_StartToHello(benchmark::State& state) {
    constexpr int starts = 15;
    auto up = startUpstream({.mode = pace::fast, .events = 10});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return;
    }
    const subject connector = connectorSubject();
    const std::optional<subject> floor = floorSubject();
    std::string problem;
    std::vector<std::string> notes;
    std::string tls;
    for (auto _ : state) {
        // The two alternate, start by start: a stretch of the machine's own noise then slows
        // both alike instead of one subject's whole series.
        helloRun run, base;
        bool floorOk = floor.has_value() && linkReady(*floor).empty();
        problem = linkReady(connector);
        for (int i = 0; i < starts && problem.empty(); ++i) {
            if (!startOnce(connector, *up, run)) problem = run.problem;
            if (floorOk && !startOnce(*floor, *up, base)) {
                notes.push_back(base.problem);
                floorOk = false;
            }
        }
        if (!problem.empty()) break;
        const double median = helloCounters(state, connector, run);
        state.SetIterationTime(median / 1e3);
        if (connector.tls) {
            state.counters["tls"] = 1;
            tls = tlsNote(run.tls);
        }
        if (floorOk) setRatio(state, "hello_ratio", median, helloCounters(state, *floor, base));
    }
    stopUpstream(*up);
    labelFaults(state, notes, tls);
    if (!problem.empty()) state.SkipWithError(problem.c_str());
}
BENCHMARK(BM_E2E_StartToHello)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// End-to-end figures of the real executable between a local fake upstream and a local fake
// proxy (both in this process, see e2e_peers.hpp):
//
//   build/connector_bench --benchmark_filter=E2E
//
// E2E_SECONDS (default 6) sets the measuring window of each run; E2E_CONNECTOR runs another
// build of the executable instead of the one built with this benchmark. The connector is started
// anew for every benchmark and stopped with SIGTERM at its end (it must exit with status 0).
//
// - BM_E2E_Relay/C: C requests in flight against an upstream that writes its whole answer at
//   once (1000 events of 150-250 bytes, a usage event, [DONE]); a new request starts as soon as
//   one ends. Counters: relayed events and event-stream MB (10^6 bytes) per second, the
//   connector's CPU time (utime + stime from /proc) per relayed MB and as a share of one core,
//   its peak RSS (VmHWM). Every relayed byte is compared with what the upstream sent.
// - BM_E2E_FixedRateLatency: 8 streams of one event every 5 ms, each event carrying its send
//   time. First 8 plain clients read the upstream directly (the baseline), then the connector
//   relays the same load; added latency = connector path minus direct path, at p50 and p99.
// - BM_E2E_StartToHello: from starting the executable to its hello arriving at the proxy
//   (model discovery against the local upstream included); median of 7 starts.
//
// E2E_METRICS=1 runs every connector with METRICS_ADDR on a loopback port and scrapes its /metrics
// once a second for as long as it runs (the Relay benchmarks report the scrapes that succeeded), to
// compare the cost of the monitoring endpoint with a run without it.
//
// Figures depend on what else runs on the machine: the connector, the peers and anything else
// share the same cores.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e_peers.hpp"

#ifndef CONNECTOR_EXE
#define CONNECTOR_EXE "build/connector"
#endif

namespace {

using namespace e2e;

constexpr int64_t msNs = 1'000'000;
constexpr int64_t sNs = 1'000'000'000;
const std::string supplierKey = "bench-supplier-key";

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

// A connector started against `upstreamPort`, its link accepted and its hello read.
struct session {
    listener proxy;
    child proc;
    proxyLink link;
    int metricsPort = 0;
    scraper scrapes;
};

std::string openSession(int upstreamPort, int concurrency, session& s) {
    s.proxy = listenLoopback();
    if (s.proxy.fd < 0) return "no loopback port for the proxy";
    s.proc = spawnConnector(connectorExe(), s.proxy.port, supplierKey, upstreamPort, concurrency,
                            metricsEnv(s.metricsPort));
    if (s.proc.pid <= 0) return "could not start " + connectorExe();
    std::string err = acceptLink(s.proxy, supplierKey, 10 * sNs, s.link);
    if (err.empty()) err = readHello(s.link, concurrency, 10 * sNs);
    if (!err.empty()) err += "; connector's standard error: " + stderrTail(s.proc);
    if (err.empty() && s.metricsPort) startScraper(s.scrapes, s.metricsPort);
    return err;
}

// Stops the connector; empty when it exited with status 0.
std::string closeSession(session& s) {
    stopScraper(s.scrapes);
    int status = stopConnector(s.proc);
    closeLink(s.link);
    closeListener(s.proxy);
    std::remove(s.proc.errPath.c_str());
    if (status == 0) return {};
    return status < 0 ? "connector did not exit within 5 s of SIGTERM"
                      : "connector exited with status " + std::to_string(status);
}

void noteFaults(benchmark::State& state, const relayResult& r, const std::string& more) {
    std::string note;
    if (!r.failure.empty()) note += r.failure + "; ";
    if (r.faults) note += std::to_string(r.faults) + " faults, first: " + r.firstFault + "; ";
    note += more;
    if (!note.empty()) state.SetLabel("FAULT: " + note);
}

void BM_E2E_Relay(benchmark::State& state) {
    const int inFlight = int(state.range(0));
    auto up = startUpstream({.mode = pace::fast, .events = 1000});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return;
    }
    session s;
    if (std::string err = openSession(up->port, inFlight, s); !err.empty()) {
        closeSession(s);
        stopUpstream(*up);
        state.SkipWithError(err.c_str());
        return;
    }
    relayResult r;
    for (auto _ : state) {
        double cpu0 = 0, cpu1 = 0, peers0 = 0, peers1 = 0;
        const pid_t pid = s.proc.pid;
        relayPlan plan{.inFlight = inFlight,
                       .windowNs = windowNs(),
                       .drainNs = 10 * sNs,
                       .shape = &up->shape,
                       .paced = false,
                       .atWindowStart =
                           [&] {
                               cpu0 = cpuSeconds(pid);
                               peers0 = peersCpuSeconds();
                           },
                       .atWindowEnd =
                           [&] {
                               cpu1 = cpuSeconds(pid);
                               peers1 = peersCpuSeconds();
                           }};
        r = driveRelay(s.link, plan);
        const long rss = statusKiB(pid, "VmHWM:");
        const double secs = double(r.windowNs) / double(sNs);
        const double mb = double(r.windowBytes) / 1e6;
        state.SetIterationTime(secs);
        state.counters["events_per_s"] = double(r.windowEvents) / secs;
        state.counters["MB_per_s"] = mb / secs;
        state.counters["cpu_ms_per_MB"] = mb > 0 ? (cpu1 - cpu0) * 1e3 / mb : 0;
        state.counters["cpu_share"] = (cpu1 - cpu0) / secs;
        state.counters["peak_rss_MiB"] = double(rss) / 1024;
        state.counters["streams"] = double(r.streamsDone);
        state.counters["peers_cpu_share"] = (peers1 - peers0) / secs;
        state.counters["refusals"] = double(r.refusals);
        state.counters["faults"] = double(r.faults);
        if (s.metricsPort) {
            state.counters["scrapes"] = double(s.scrapes.ok);
            state.counters["scrapes_failed"] = double(s.scrapes.failed);
        }
    }
    std::string exit = closeSession(s);
    stopUpstream(*up);
    noteFaults(state, r, exit);
}
BENCHMARK(BM_E2E_Relay)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_E2E_FixedRateLatency(benchmark::State& state) {
    constexpr int streams = 8;
    constexpr int events = 400;  // 2 s per stream at one event every 5 ms
    auto up = startUpstream({.mode = pace::fixedRate, .events = events, .intervalNs = 5 * msNs});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return;
    }
    directResult direct = readDirect(up->port, up->shape, streams, windowNs());
    if (!direct.failure.empty() || direct.latenciesNs.empty()) {
        stopUpstream(*up);
        state.SkipWithError(("direct reader: " + direct.failure).c_str());
        return;
    }
    session s;
    if (std::string err = openSession(up->port, streams, s); !err.empty()) {
        closeSession(s);
        stopUpstream(*up);
        state.SkipWithError(err.c_str());
        return;
    }
    relayResult r;
    for (auto _ : state) {
        double cpu0 = 0, cpu1 = 0, peers0 = 0, peers1 = 0;
        const pid_t pid = s.proc.pid;
        relayPlan plan{.inFlight = streams,
                       .windowNs = windowNs(),
                       .drainNs = events * 5 * msNs + 5 * sNs,
                       .shape = &up->shape,
                       .paced = true,
                       .atWindowStart =
                           [&] {
                               cpu0 = cpuSeconds(pid);
                               peers0 = peersCpuSeconds();
                           },
                       .atWindowEnd =
                           [&] {
                               cpu1 = cpuSeconds(pid);
                               peers1 = peersCpuSeconds();
                           }};
        r = driveRelay(s.link, plan);
        const double secs = double(r.windowNs) / double(sNs);
        state.SetIterationTime(secs);
        const double d50 = double(quantile(direct.latenciesNs, 0.5)) / 1e3;
        const double d99 = double(quantile(direct.latenciesNs, 0.99)) / 1e3;
        const double v50 = double(quantile(r.latenciesNs, 0.5)) / 1e3;
        const double v99 = double(quantile(r.latenciesNs, 0.99)) / 1e3;
        state.counters["direct_p50_us"] = d50;
        state.counters["direct_p99_us"] = d99;
        state.counters["via_p50_us"] = v50;
        state.counters["via_p99_us"] = v99;
        state.counters["added_p50_us"] = v50 - d50;
        state.counters["added_p99_us"] = v99 - d99;
        state.counters["events"] = double(r.latenciesNs.size());
        state.counters["events_per_s"] = double(r.windowEvents) / secs;
        state.counters["cpu_share"] = (cpu1 - cpu0) / secs;
        state.counters["peers_cpu_share"] = (peers1 - peers0) / secs;
        state.counters["refusals"] = double(r.refusals);
        state.counters["faults"] = double(r.faults + direct.faults);
    }
    std::string exit = closeSession(s);
    stopUpstream(*up);
    noteFaults(state, r, exit);
}
BENCHMARK(BM_E2E_FixedRateLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_E2E_StartToHello(benchmark::State& state) {
    constexpr int starts = 7;
    auto up = startUpstream({.mode = pace::fast, .events = 10});
    if (!up) {
        state.SkipWithError("no loopback port for the upstream");
        return;
    }
    std::vector<int64_t> times, dials;
    std::string problem;
    for (auto _ : state) {
        for (int i = 0; i < starts && problem.empty(); ++i) {
            session s;
            s.proxy = listenLoopback();
            const int64_t t0 = monoNs();
            s.proc = spawnConnector(connectorExe(), s.proxy.port, supplierKey, up->port, 4,
                                    metricsEnv(s.metricsPort));
            std::string err = acceptLink(s.proxy, supplierKey, 10 * sNs, s.link);
            const int64_t dialed = monoNs();
            if (err.empty()) err = readHello(s.link, 4, 10 * sNs);
            const int64_t t1 = monoNs();
            dials.push_back(dialed - t0);
            if (!err.empty()) problem = err + "; connector's standard error: " + stderrTail(s.proc);
            std::string exit = closeSession(s);
            if (problem.empty()) problem = exit;
            times.push_back(t1 - t0);
        }
        if (!problem.empty()) break;
        int64_t lo = *std::min_element(times.begin(), times.end());
        int64_t hi = *std::max_element(times.begin(), times.end());
        const double median = double(quantile(times, 0.5)) / 1e6;
        state.SetIterationTime(median / 1e3);
        state.counters["median_ms"] = median;
        state.counters["min_ms"] = double(lo) / 1e6;
        state.counters["max_ms"] = double(hi) / 1e6;
        state.counters["to_dial_median_ms"] = double(quantile(dials, 0.5)) / 1e6;
    }
    stopUpstream(*up);
    if (!problem.empty()) state.SkipWithError(problem.c_str());
}
BENCHMARK(BM_E2E_StartToHello)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

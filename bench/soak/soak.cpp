// Soak: the real executable for minutes (or days) at full concurrency between a local paced
// upstream and a local proxy that cancels requests at random and drops the link at random.
//
//   build/connector_soak                 # 5 minutes, 32 in flight
//   SOAK_SECONDS=3600 build/connector_soak
//
// Settings (environment): SOAK_SECONDS (300) total time; SOAK_CONCURRENCY (32) requests in
// flight, also the connector's -concurrency; SOAK_CANCEL (0.15) share of requests the proxy
// cancels at a random moment of their stream; SOAK_LINK_MIN / SOAK_LINK_MAX (15 / 75) range of
// a link's life in seconds before the proxy drops it (closed or reset at random; a link that
// lived over 60 s resets the connector's backoff, shorter ones make it grow); SOAK_EVENTS (200)
// events per stream, one every SOAK_INTERVAL_MS (2) ms; SOAK_SAMPLE_SECONDS (10) between two
// report lines; SOAK_SEED (time) for the random choices; SOAK_CONNECTOR another executable.
//
// Every relayed byte is compared with what the upstream sent and every done's usage with the
// stream's. Each report line shows the connector's resident memory (VmRSS) and peak (VmHWM),
// its open descriptors, its upstream connections as the upstream sees them, its CPU share since
// the last line, and the request outcomes so far. At the end the connector gets SIGTERM (with
// requests running, or in its reconnect wait) and must exit with status 0.
//
// Exit status 0 when there was no fault, every link came back, the connector stopped cleanly,
// resident memory stayed within 1 MiB of its level at the end of the warm-up (the first fifth
// of the run, at least 30 s), and the open descriptors never exceeded those at the first hello
// plus one upstream connection per request in flight and the two the pool keeps idle; 1
// otherwise.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "e2e_peers.hpp"

#ifndef CONNECTOR_EXE
#define CONNECTOR_EXE "build/connector"
#endif

namespace {

using namespace e2e;
using procfs::openFds;

constexpr int64_t msNs = 1'000'000;
constexpr int64_t sNs = 1'000'000'000;
const std::string supplierKey = "soak-supplier-key";

double setting(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return end && *end == 0 && d >= 0 ? d : fallback;
}

int upstreamConnections(fakeUpstream& u) {
    std::lock_guard lock(u.mu);
    return int(std::count_if(u.connFds.begin(), u.connFds.end(), [](int fd) { return fd >= 0; }));
}

struct outcomes {
    long sent = 0;
    long done = 0;             // every byte as sent, the right usage
    long cancelled = 0;        // error after the proxy's cancel
    long doneAfterCancel = 0;  // the done was already on its way when the cancel came
    long refused = 0;          // error before any byte without a cancel: a slot not yet free
    long lost = 0;             // still running when the link was dropped
    long faults = 0;
    std::string firstFault;
};

struct sample {
    double t = 0;
    long rss = 0;
    long hwm = 0;
    int fds = 0;
};

struct running {
    size_t received = 0;
    int64_t cancelAt = 0;  // 0: not to be cancelled
    bool cancelSent = false;
};

}  // namespace

int main() {
    const double seconds = setting("SOAK_SECONDS", 300);
    const int concurrency = std::max(1, int(setting("SOAK_CONCURRENCY", 32)));
    const double cancelShare = setting("SOAK_CANCEL", 0.15);
    const double linkMin = setting("SOAK_LINK_MIN", 15);
    const double linkMax = std::max(linkMin, setting("SOAK_LINK_MAX", 75));
    const int events = std::max(1, int(setting("SOAK_EVENTS", 200)));
    const int64_t intervalNs = int64_t(setting("SOAK_INTERVAL_MS", 2) * double(msNs));
    const int64_t sampleNs =
        std::max<int64_t>(sNs, int64_t(setting("SOAK_SAMPLE_SECONDS", 10) * double(sNs)));
    const unsigned seed = unsigned(setting("SOAK_SEED", double(monoNs() % 1000000)));
    const char* exeSetting = std::getenv("SOAK_CONNECTOR");
    const std::string exe = exeSetting && *exeSetting ? exeSetting : CONNECTOR_EXE;
    std::mt19937_64 rng(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };

    auto up = startUpstream({.mode = pace::fixedRate, .events = events, .intervalNs = intervalNs});
    listener proxy = listenLoopback();
    if (!up || proxy.fd < 0) {
        std::fprintf(stderr, "soak: no loopback port\n");
        return 1;
    }
    const streamShape& shape = up->shape;
    const int64_t streamNs = int64_t(events) * intervalNs;
    std::printf(
        "soak: %.0f s, %d in flight, %d events per stream every %.1f ms, cancel %.0f %%, "
        "links live %.0f-%.0f s, seed %u\n",
        seconds, concurrency, events, double(intervalNs) / double(msNs), cancelShare * 100, linkMin,
        linkMax, seed);
    std::printf("%7s %8s %8s %4s %5s %5s %6s %9s %9s %8s %7s %6s %6s\n", "t_s", "rss_KiB",
                "hwm_KiB", "fds", "up_cx", "cpu%", "links", "sent", "done", "cancel", "refused",
                "lost", "faults");
    std::fflush(stdout);

    child proc = spawnConnector(exe, proxy.port, supplierKey, up->port, concurrency);
    if (proc.pid <= 0) {
        std::fprintf(stderr, "soak: could not start %s\n", exe.c_str());
        return 1;
    }

    outcomes out;
    std::vector<sample> samples;
    std::string failure;
    long links = 0;
    int helloFds = 0;  // at the first hello: the link, the upstream pool's first connection, ...
    int64_t downNs = 0;
    const int64_t start = monoNs();
    const int64_t end = start + int64_t(seconds * double(sNs));
    int64_t nextSample = start + sampleNs;
    double lastCpu = cpuSeconds(proc.pid);
    int64_t lastCpuAt = start;
    auto fault = [&](std::string what) {
        if (out.faults++ == 0) out.firstFault = std::move(what);
    };
    auto takeSample = [&](int64_t now) {
        sample s{double(now - start) / double(sNs), statusKiB(proc.pid, "VmRSS:"),
                 statusKiB(proc.pid, "VmHWM:"), openFds(proc.pid)};
        const double cpu = cpuSeconds(proc.pid);
        const double share = (cpu - lastCpu) / (double(now - lastCpuAt) / double(sNs));
        lastCpu = cpu;
        lastCpuAt = now;
        samples.push_back(s);
        std::printf("%7.0f %8ld %8ld %4d %5d %5.1f %6ld %9ld %9ld %8ld %7ld %6ld %6ld\n", s.t,
                    s.rss, s.hwm, s.fds, upstreamConnections(*up), share * 100, links, out.sent,
                    out.done, out.cancelled + out.doneAfterCancel, out.refused, out.lost,
                    out.faults);
        std::fflush(stdout);
        nextSample += sampleNs;
    };

    // SIGTERM; empty when the connector exits with status 0 in time.
    auto stopAt = [&]() -> std::string {
        const int status = stopConnector(proc);
        if (status == 0) return {};
        return status < 0 ? "the connector did not exit within 5 s of SIGTERM"
                          : "the connector exited with status " + std::to_string(status);
    };

    message req;
    req.type = "request";
    req.body = R"({"model":"bench-model","stream":true,"stream_options":{"include_usage":true},)"
               R"("messages":[{"role":"user","content":"Tell me a long story about soaking."}]})";
    message cancel;
    cancel.type = "cancel";
    std::string encoded;
    std::string text;
    message m;
    long nextId = 0;

    while (failure.empty()) {
        // Wait for the connector to dial again, reporting meanwhile.
        const int64_t downSince = monoNs();
        for (;;) {
            int64_t now = monoNs();
            if (now >= nextSample) takeSample(now);
            if (now >= end) break;
            if (now - downSince > 45 * sNs) {
                failure = "the connector did not dial again within 45 s";
                break;
            }
            pollfd p{proxy.fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<int64_t>(1, (nextSample - now) / msNs))) > 0) break;
        }
        if (!failure.empty()) break;
        if (monoNs() >= end) {
            // The run ends during a reconnect wait: SIGTERM in the backoff.
            failure = stopAt();
            break;
        }
        proxyLink link;
        failure = acceptLink(proxy, supplierKey, 10 * sNs, link);
        if (failure.empty()) failure = readHello(link, concurrency, 10 * sNs);
        if (!failure.empty()) break;
        ++links;
        if (links > 1) downNs += monoNs() - downSince;
        if (links == 1) helloFds = openFds(proc.pid);

        std::unordered_map<std::string, running> live;
        const int64_t linkEnd =
            std::min(end, monoNs() + int64_t(uniform(linkMin, linkMax) * double(sNs)));
        int64_t nextPing = monoNs() + 20 * sNs;
        auto startOne = [&] {
            req.id = requestId(nextId++);
            running r;
            if (uniform(0, 1) < cancelShare)
                r.cancelAt = monoNs() + int64_t(uniform(0, 1.1) * double(streamNs));
            live.emplace(req.id, r);
            encodeMessage(req, encoded);
            ++out.sent;
            return sendText(link, encoded);
        };
        for (int i = 0; i < concurrency && failure.empty(); ++i)
            if (!startOne()) failure = "could not send a request";
        while (failure.empty()) {
            int64_t now = monoNs();
            if (now >= linkEnd) break;
            if (now >= nextSample) takeSample(now);
            if (now >= nextPing) {
                if (!sendPing(link, "soak")) failure = "could not send a ping";
                nextPing = now + 20 * sNs;
            }
            int64_t wake = std::min({linkEnd, nextSample, nextPing});
            for (auto& [id, r] : live) {
                if (!r.cancelAt || r.cancelSent) continue;
                if (r.cancelAt <= now) {
                    cancel.id = id;
                    encodeMessage(cancel, encoded);
                    if (!sendText(link, encoded)) failure = "could not send a cancel";
                    r.cancelSent = true;
                } else {
                    wake = std::min(wake, r.cancelAt);
                }
            }
            readStatus rs = readMessage(link, wake, text);
            if (rs == readStatus::timeout) continue;
            if (rs != readStatus::message) {
                failure = rs == readStatus::closed ? "the connector closed the link"
                                                   : "malformed frame from the connector";
                break;
            }
            if (!decodeMessage(text, m)) {
                fault("undecodable message");
                continue;
            }
            auto it = live.find(m.id);
            if (it == live.end()) {
                fault("message for an unknown or ended id: " + m.type);
                continue;
            }
            running& r = it->second;
            if (m.type == "chunk") {
                if (m.data.empty() || !chunkMatches(shape, r.received, m.data, true)) {
                    fault("relayed bytes differ from the upstream's at offset " +
                          std::to_string(r.received));
                    r.received = shape.body.size() + 1;
                } else {
                    r.received += m.data.size();
                }
                continue;
            }
            if (m.type == "done") {
                if (r.received != shape.body.size())
                    fault("done after " + std::to_string(r.received) + " bytes");
                else if (m.status != 200 || !m.use || m.use->prompt != shape.promptTokens ||
                         m.use->completion != shape.completionTokens)
                    fault("done with the wrong status or usage: " + text);
                else if (r.cancelSent)
                    ++out.doneAfterCancel;
                else
                    ++out.done;
            } else if (m.type == "error" && r.cancelSent) {
                ++out.cancelled;
            } else if (m.type == "error" && r.received == 0 && m.status == 0) {
                ++out.refused;
            } else {
                fault("unexpected " + m.type + ": " + text.substr(0, 200));
            }
            live.erase(it);
            if (!startOne()) failure = "could not send a request";
        }
        if (!failure.empty()) break;
        if (monoNs() >= end) {
            // The end of the run: SIGTERM with requests running.
            failure = stopAt();
            closeLink(link);
            break;
        }
        out.lost += long(live.size());
        if (uniform(0, 1) < 0.5) {
            linger l{1, 0};
            ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        closeLink(link);
    }
    if (proc.pid > 0) {
        if (!failure.empty()) failure += "; connector's standard error: " + stderrTail(proc);
        stopConnector(proc);
    }
    std::remove(proc.errPath.c_str());
    closeListener(proxy);
    stopUpstream(*up);

    // Growth after the warm-up: the first fifth of the run, at least 30 s.
    const double warmUp = std::max(30.0, seconds / 5);
    const sample* base = nullptr;
    long maxRss = 0;
    int minFds = 1 << 30, maxFds = 0;
    for (auto& s : samples) {
        if (s.t < warmUp) continue;
        if (!base) base = &s;
        maxRss = std::max(maxRss, s.rss);
        minFds = std::min(minFds, s.fds);
        maxFds = std::max(maxFds, s.fds);
    }
    bool grew = false;
    std::printf(
        "\nrequests: %ld sent, %ld done, %ld cancelled (+%ld done before the cancel "
        "landed), %ld refused, %ld lost with a dropped link, %ld faults\n",
        out.sent, out.done, out.cancelled, out.doneAfterCancel, out.refused, out.lost, out.faults);
    std::printf("links: %ld, %.1f s without a link in all (reconnect backoff)\n", links,
                double(downNs) / double(sNs));
    if (base) {
        const sample& last = samples.back();
        // Beyond the first hello's descriptors: a connection per request in flight and the two
        // the upstream pool keeps idle.
        grew = maxRss > base->rss + 1024 || maxFds > helloFds + concurrency + 2;
        std::printf(
            "after warm-up (%.0f s): RSS %ld KiB at %.0f s, at most %ld, last %ld "
            "(%+ld KiB); peak %ld KiB; descriptors %d-%d (%d at the first hello)\n",
            warmUp, base->rss, base->t, maxRss, last.rss, last.rss - base->rss, last.hwm, minFds,
            maxFds, helloFds);
    } else {
        std::printf("run too short for a warm-up of %.0f s: no growth verdict\n", warmUp);
    }
    if (out.faults) std::printf("first fault: %s\n", out.firstFault.c_str());
    if (!failure.empty()) std::printf("FAILED: %s\n", failure.c_str());
    if (grew) std::printf("FAILED: memory or descriptors grew after the warm-up\n");
    const bool ok = failure.empty() && out.faults == 0 && !grew;
    std::printf("%s\n", ok ? "soak: ok" : "soak: FAILED");
    return ok ? 0 : 1;
}

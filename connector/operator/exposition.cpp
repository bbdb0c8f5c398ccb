/*
 * Renders the connector's counters and the process's own figures as Prometheus text.
 * readProcessStats takes a snapshot from the kernel, and writeExposition appends it after the
 * registry's figures, one metric family at a time. Small helpers append to the same string, so the
 * output order is simply the order of the calls. Nothing is kept between two scrapes.
 */
#include "operator/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace connector {

namespace {

// 24 characters hold any 64-bit integer (20 at most, sign included), so to_chars cannot run out of
// room and its error is not looked at.
void appendNumber(std::string& out, uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendNumber(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// The shortest text that reads back as `v`.
void appendNumber(std::string& out, double v) {
    // to_chars ignores the locale, so the decimal separator is a point everywhere: 0.5 gives "0.5"
    // and 5.0 gives "5". The shortest form of a double needs at most 24 characters.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Goes once before the samples of a family. `help` is written as it stands, so it must hold no
// line feed or backslash.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// T has to be uint64_t, int64_t or double. A plain int would fit all three appendNumber overloads
// equally and not compile, which is why callers wrap their 0 or 1 in int64_t.
template <class T>
void sample(std::string& out, std::string_view name, T v) {
    out += name;
    out += ' ';
    appendNumber(out, v);
    out += '\n';
}

template <class T>
void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            T v) {
    head(out, name, type, help);
    sample(out, name, v);
}

// h.counts holds one count per bucket and needs one entry more than h.bounds, for the values above
// the last bound. The format wants running totals: bounds 1 and 5 with counts 2, 3 and 1 come out
// as le="1" 2, le="5" 5 and le="+Inf" 6. h.count has to equal that last total.
void writeHistogram(std::string& out, std::string_view name, std::string_view help,
                    const histogram& h) {
    head(out, name, "histogram", help);
    uint64_t cumulative = 0;
    // Runs one past the bounds on purpose; the extra round writes the +Inf bucket.
    for (size_t i = 0; i <= h.bounds.size(); ++i) {
        cumulative += h.counts[i];
        out += name;
        out += "_bucket{le=\"";
        if (i < h.bounds.size())
            appendNumber(out, h.bounds[i]);
        else
            out += "+Inf";
        out += "\"} ";
        appendNumber(out, cumulative);
        out += '\n';
    }
    out += name;
    out += "_sum ";
    appendNumber(out, h.sum);
    out += '\n';
    out += name;
    out += "_count ";
    appendNumber(out, h.count);
    out += '\n';
}

// Fields of /proc/self/stat after the command name (field 3 is index 0).
std::vector<std::string_view> statFields(std::string_view text) {
    // The fields are views into `text`, whose buffer must outlive them.
    std::vector<std::string_view> f;
    // The command name may itself contain spaces and parentheses, so counting starts after the
    // last ')': "7 (a) b) S 1" yields "S" and "1". Without a ')' the list is empty and the caller
    // leaves its figures at 0.
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return f;
    size_t at = close + 1;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) f.push_back(text.substr(at, end - at));
        at = end;
    }
    return f;
}

// Gives 0 for text that is no number or does not fit, since from_chars then leaves `v` alone.
int64_t toInt(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

double seconds(const timespec& t) {
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

// Each source is read on its own, so one that fails leaves only its own figures at 0.
processStats readProcessStats() {
    processStats p;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        p.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit
    // it.
    if (FILE* f = std::fopen("/proc/self/stat", "re")) {
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        // The views point into `buf`, so they are used up before this block ends. The length comes
        // from fread; no terminator is needed.
        auto fields = statFields(std::string_view(buf, n));
        // starttime is field 22, vsize 23, rss 24 (index 19, 20, 21 here).
        if (fields.size() > 21) {
            const double ticks = double(sysconf(_SC_CLK_TCK));
            // starttime counts clock ticks since boot. Wall time less time since boot gives the
            // moment of boot, to which the ticks are added: at 1000000 s with 5000 s of uptime,
            // 120000 ticks at 100 per second give 995000 + 1200 = 996200.
            timespec real{}, boot{};
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_BOOTTIME, &boot);
            if (ticks > 0)
                p.startTime = seconds(real) - seconds(boot) + double(toInt(fields[19])) / ticks;
            p.virtualBytes = toInt(fields[20]);
            // rss is in pages: 2560 pages of 4096 bytes are 10485760 bytes.
            p.residentBytes = toInt(fields[21]) * int64_t(sysconf(_SC_PAGESIZE));
        }
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        int64_t n = 0;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        p.openFds = n > 0 ? n - 1 : 0;  // without the descriptor reading the directory
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) p.maxFds = int64_t(rl.rlim_cur);
    return p;
}

void appendLabelValue(std::string& out, std::string_view v) {
    // Works byte by byte; UTF-8 sequences pass through whole, as none of their bytes can equal one
    // of the three escaped characters.
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

namespace {

// A counter with one label that takes each of `labels` in turn.
template <size_t n>
void labelled(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, const std::array<std::string_view, n>& labels,
              const std::array<uint64_t, n>& values) {
    // Labels and values pair up by index, and the shared `n` makes lists of different lengths fail
    // to compile. Labels go out unescaped, so they must contain no quote, backslash or line feed.
    head(out, name, "counter", help);
    for (size_t i = 0; i < n; ++i) {
        out += name;
        out += '{';
        out += label;
        out += "=\"";
        out += labels[i];
        out += "\"} ";
        appendNumber(out, values[i]);
        out += '\n';
    }
}

}  // namespace

// The samples of a family have to stay together under their head, so a new metric belongs before
// or after a whole family, not between its lines.
void writeExposition(const metricsRegistry& r, const processStats& p, std::string& out) {
    // The caller may hand in a string with old text; everything below only appends.
    out.clear();
    head(out, "connector_build_info", "gauge", "Build of the running connector; always 1.");
    out += "connector_build_info{version=\"";
    appendLabelValue(out, r.version);
    // Each round first closes the quote of the value before it, and the line after the loop closes
    // the last one. With one label a=b and version 1 this gives {version="1",a="b"}.
    for (const auto& [name, value] : r.buildLabels) {
        out += "\",";
        out += name;
        out += "=\"";
        appendLabelValue(out, value);
    }
    out += "\"} 1\n";

    metric(out, "connector_link_up", "gauge",
           "1 while a link to the hub has sent its hello and is up, else 0.",
           int64_t(r.state == linkState::serving ? 1 : 0));
    // A drain flag that is still set while no link is up does not show here.
    metric(out, "connector_draining", "gauge",
           "1 while the link is up but refuses new requests (a stop or a model reload drains "
           "it), else 0.",
           int64_t(r.state == linkState::serving && r.draining ? 1 : 0));
    metric(out, "connector_dials_total", "counter", "Dials to the hub started.", r.dials);
    labelled(out, "connector_link_ends_total", "Links to the hub that ended, by reason.", "reason",
             linkEndLabels, r.linkEnds);
    labelled(out, "connector_drains_total",
             "Drains of the link (new requests refused, running ones let finish), by cause.",
             "cause", drainCauseLabels, r.drains);
    labelled(out, "connector_model_reloads_total", "Model list reloads (SIGHUP), by outcome.",
             "outcome", reloadOutcomeLabels, r.reloads);
    // With checks off these two families are left out altogether, since a 0 would read as a server
    // that is down.
    if (r.checksOn) {
        metric(out, "connector_upstream_up", "gauge",
               "1 while the model server counts as up, 0 while it is down (after 3 failed checks "
               "or requests without an answer in a row).",
               int64_t(r.upstreamUp ? 1 : 0));
        static constexpr std::array<std::string_view, 2> checkLabels = {"ok", "failed"};
        labelled(out, "connector_upstream_checks_total", "Checks of the model server, by outcome.",
                 "outcome", checkLabels, r.checks);
    }
    metric(out, "connector_capacity", "gauge", "Requests served at once (the concurrency).",
           r.capacity);
    metric(out, "connector_requests_running", "gauge", "Requests running now.", r.running);

    head(out, "connector_requests_total", "counter",
         "Requests by model and outcome; refusals of models that are not advertised have an "
         "empty model.");
    // Writes the outcomes that are still 0 too, so a model's series exist from its first
    // appearance and a rate over them does not miss the first increase.
    for (auto& [name, s] : r.models)
        for (size_t o = 0; o < outcomeCount; ++o) {
            // The empty model only ever refuses.
            if (name.empty() && o != ordinal(requestOutcome::refused)) continue;
            out += "connector_requests_total{model=\"";
            appendLabelValue(out, name);
            out += "\",outcome=\"";
            out += outcomeLabels[o];
            out += "\"} ";
            appendNumber(out, s.requests[o]);
            out += '\n';
        }
    // Member pointers let one loop write both token families. The models are walked once per
    // family, not once in all, to keep each family's samples together.
    const std::pair<std::string_view, uint64_t modelSeries::*> tokenSeries[] = {
        {"connector_prompt_tokens_total", &modelSeries::promptTokens},
        {"connector_completion_tokens_total", &modelSeries::completionTokens}};
    for (auto& [metricName, member] : tokenSeries) {
        head(out, metricName, "counter",
             member == &modelSeries::promptTokens
                 ? "Prompt tokens of done requests by model, from their usage records."
                 : "Completion tokens of done requests by model, from their usage records.");
        for (auto& [name, s] : r.models) {
            // The empty name stands for refused requests only, which use no tokens.
            if (name.empty()) continue;
            out += metricName;
            out += "{model=\"";
            appendLabelValue(out, name);
            out += "\"} ";
            appendNumber(out, s.*member);
            out += '\n';
        }
    }
    metric(out, "connector_relayed_bytes_total", "counter",
           "Event-stream bytes relayed from the upstream to the hub.", r.relayedBytes);
    // The sums and bounds of both histograms must be in seconds, as their names promise.
    writeHistogram(out, "connector_first_chunk_seconds",
                   "Time from admission to the first chunk relayed.", r.firstChunk);
    writeHistogram(out, "connector_request_duration_seconds",
                   "Time from admission to the final message.", r.duration);

    // The names from here on are the standard ones of Prometheus client libraries, so common
    // dashboards find them; that is why they lack the connector_ prefix.
    metric(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in "
           "seconds.",
           p.cpuSeconds);
    metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           p.residentBytes);
    metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           p.virtualBytes);
    metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
    metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
    metric(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.", p.startTime);
}

}  // namespace connector

#include "drain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>

#include "metrics.hpp"

namespace connector {

namespace {

// What a drain works on, taken when it starts: the link's entry may go away
// while the drain waits, so only the contexts are kept, and the wait group is
// looked at only while the link context lives (teardown cancels it before the
// group goes away).
struct drainTarget {
    context linkCtx;
    context requestsCtx;
    waitGroup* requests;
};

drainTarget beginDrain(servedLink& l) {
    l.refusing = true;
    return {l.linkCtx, l.requestsCtx, l.requests};
}

bool idle(const servedLink& l) {
    return l.requests->count == 0;
}

asio::awaitable<void> drainLink(drainControl& d, drainTarget t, monoClock::duration limit) {
    context limitCtx = withTimeout(t.linkCtx, limit);
    bool emptied = co_await wait(*t.requests, limitCtx);
    if (!emptied && !ended(t.linkCtx)) {
        // Time is up: cancel what is left; each request sends its error while
        // the link still carries messages.
        cancel(t.requestsCtx);
        context cutCtx = withTimeout(t.linkCtx, cutLimit);
        co_await wait(*t.requests, cutCtx);
    }
    if (d.stopping) {
        cancel(d.processCtx);
    } else if (!ended(t.linkCtx)) {
        d.replaced = true;
        cancel(t.linkCtx);
    }
}

asio::awaitable<void> stopDrainTask(drainControl& d, drainTarget t, monoClock::duration limit) {
    co_await drainLink(d, std::move(t), limit);
    done(d.tasks);
}

}  // namespace

drainControl::drainControl(context pc, std::optional<monoClock::duration> sd)
    : processCtx(std::move(pc)), stopDrain(sd), tasks(processCtx->ex) {}

linkEntry::linkEntry(drainControl* dc, servedLink& sl) : d(dc), l(&sl) {
    if (d) d->link = l;
}

linkEntry::~linkEntry() {
    if (!d) return;
    if (d->link == l) d->link = nullptr;
    // The link went while a stop waited for its drain: nothing is left to wait for.
    if (d->stopping) cancel(d->processCtx);
}

void onStopSignal(drainControl& d) {
    if (ended(d.processCtx)) return;
    if (!d.stopDrain || d.stopping) {
        cancel(d.processCtx);
        return;
    }
    d.stopping = true;
    servedLink* l = d.link;
    if (l && l->refusing) {
        meterStopping();  // a reload's drain runs: it ends the process when done
        return;
    }
    if (!l || ended(l->linkCtx) || idle(*l)) {
        cancel(d.processCtx);
        return;
    }
    meterDrain(drainCause::stop);
    add(d.tasks);
    asio::co_spawn(d.processCtx->ex, stopDrainTask(d, beginDrain(*l), *d.stopDrain),
                   asio::detached);
}

asio::awaitable<void> replaceLink(drainControl& d, monoClock::duration limit) {
    servedLink* l = d.link;
    if (!l || ended(l->linkCtx) || l->refusing) co_return;
    meterDrain(drainCause::reload);
    co_await drainLink(d, beginDrain(*l), limit);
}

bool takeReplaced(drainControl& d) {
    bool r = d.replaced;
    d.replaced = false;
    return r;
}

std::optional<std::chrono::milliseconds> parseDrainTimeout(std::string_view text) {
    using std::chrono::milliseconds;
    constexpr double maxMs = 24.0 * 3600 * 1000;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty()) return milliseconds(0);
    bool allDigits = true;
    for (char c : text)
        if (!digit(c)) allDigits = false;
    if (allDigits) {
        // Seconds; more than 5 digits is over the maximum whatever they are.
        size_t first = text.find_first_not_of('0');
        if (first == std::string_view::npos) return milliseconds(0);
        if (text.size() - first > 5) return std::nullopt;
        long long s = 0;
        for (char c : text.substr(first))
            s = s * 10 + (c - '0');
        if (s * 1000.0 > maxMs) return std::nullopt;
        return milliseconds(s * 1000);
    }
    double total = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && digit(text[i]))
            ++i;
        size_t intDigits = i - start;
        size_t fracDigits = 0;
        if (i < text.size() && text[i] == '.') {
            ++i;
            size_t fracStart = i;
            while (i < text.size() && digit(text[i]))
                ++i;
            fracDigits = i - fracStart;
        }
        if (intDigits + fracDigits == 0 || intDigits > 12 || fracDigits > 12) return std::nullopt;
        double value = 0;
        for (size_t k = start; k < start + intDigits; ++k)
            value = value * 10 + (text[k] - '0');
        double scale = 1;
        for (size_t k = start + intDigits + 1; k < i; ++k) {
            scale /= 10;
            value += (text[k] - '0') * scale;
        }
        double unitMs;
        std::string_view rest = text.substr(i);
        if (rest.starts_with("ms")) {
            unitMs = 1;
            i += 2;
        } else if (rest.starts_with("s")) {
            unitMs = 1000;
            i += 1;
        } else if (rest.starts_with("m")) {
            unitMs = 60 * 1000;
            i += 1;
        } else if (rest.starts_with("h")) {
            unitMs = 3600 * 1000;
            i += 1;
        } else {
            return std::nullopt;  // a number without its unit
        }
        total += value * unitMs;
        if (total > maxMs) return std::nullopt;
    }
    return milliseconds(static_cast<long long>(std::llround(total)));
}

}  // namespace connector

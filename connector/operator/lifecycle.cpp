#include "operator/lifecycle.hpp"

#include <algorithm>
#include <unordered_set>

namespace connector {

namespace {

using actions = std::vector<lifeAction>;

struct change {
    size_t added = 0;
    size_t removed = 0;
};

change compare(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    std::unordered_set<std::string_view> old(before.begin(), before.end());
    std::unordered_set<std::string_view> fresh(now.begin(), now.end());
    change c;
    for (auto& id : fresh)
        if (!old.count(id)) ++c.added;
    for (auto& id : old)
        if (!fresh.count(id)) ++c.removed;
    return c;
}

std::string countOf(size_t n) {
    return std::to_string(n) + (n == 1 ? " model" : " models");
}

lifeAction act(lifeAction::kind k) {
    return lifeAction{.k = k};
}

lifeAction logLine(std::string line) {
    return lifeAction{.k = lifeAction::log, .line = std::move(line)};
}

lifeAction waitUntil(lifeMachine& m, monoClock::time_point at) {
    return lifeAction{.k = lifeAction::waitUntil, .wait = ++m.wait, .at = at};
}

void dial(lifeMachine& m, monoClock::time_point now, actions& out) {
    m.phase = lifePhase::dialing;
    m.dialedAt = now;
    m.dialedKey = m.key;
    out.push_back(lifeAction{.k = lifeAction::dial, .link = ++m.link});
}

// The backoff's next step after `now`, with jitter; the step after it doubles, up to maxBackoff.
monoClock::time_point nextBackoff(lifeMachine& m, monoClock::time_point now) {
    const monoClock::time_point at =
        now + m.backoff +
        std::chrono::milliseconds(m.settings.jitterMs ? m.settings.jitterMs() : 0);
    m.backoff = std::min<monoClock::duration>(m.backoff * 2, maxBackoff);
    return at;
}

// "2.4 s": a wait in seconds with one decimal, rounded up.
std::string secondsText(monoClock::duration d) {
    const auto tenths = (std::chrono::ceil<std::chrono::milliseconds>(d).count() + 99) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

void discover(lifeMachine& m, actions& out) {
    m.discovering = true;
    m.reloadPending = false;
    out.push_back(act(lifeAction::discover));
}

void stop(lifeMachine& m, actions& out) {
    m.phase = lifePhase::stopping;
    out.push_back(act(lifeAction::stop));
}

void beginDrain(lifeMachine& m, drainCause why, monoClock::duration limit,
                monoClock::time_point now, actions& out) {
    m.phase = lifePhase::draining;
    m.cause = why;
    m.cutting = false;
    m.replacing = false;
    out.push_back(lifeAction{.k = lifeAction::refuseNew, .cause = why});
    out.push_back(waitUntil(m, now + limit));
}

// The running requests have finished, or were cut and had their time to say so.
void endDrain(lifeMachine& m, actions& out) {
    if (m.stopAsked) return stop(m, out);
    m.replacing = true;
    out.push_back(act(lifeAction::closeLink));
    if (m.reloadPending && !m.discovering) discover(m, out);
}

// A new list is in effect. A link that announced the old one is drained and
// replaced; one still dialing announces the new one, and so does the next dial.
void adopt(lifeMachine& m, const std::vector<std::string>& models, monoClock::time_point now,
           actions& out) {
    m.models = models;
    ++m.list;
    if (m.phase == lifePhase::linked && m.announced != m.list)
        beginDrain(m, drainCause::reload, m.settings.reloadDrain, now, out);
}

void scheduleCheck(lifeMachine& m, monoClock::time_point now, actions& out) {
    if (!m.settings.checkInterval) return;
    out.push_back(lifeAction{
        .k = lifeAction::checkAt, .wait = ++m.checkWait, .at = now + *m.settings.checkInterval});
}

// The model server counts as down: nothing new is taken, what runs may finish
// (as in a reload's drain), then the link is closed and none dialed.
void goDown(lifeMachine& m, const std::string& why, monoClock::time_point now, actions& out) {
    m.upstreamUp = false;
    m.unanswered = 0;
    out.push_back(logLine("model server down: " + why));
    out.push_back(lifeAction{.k = lifeAction::upstreamState, .up = false});
    if (m.phase == lifePhase::linked) {
        beginDrain(m, drainCause::upstreamDown, m.settings.reloadDrain, now, out);
    } else if (m.phase == lifePhase::backingOff) {
        m.phase = lifePhase::upstreamDown;
        ++m.wait;  // the backoff's dial is off
    }
    // Dialing: the link is drained once it is up. Draining: it is not replaced.
}

// The model server answers again with `models`: a link is dialed for them.
void comeBack(lifeMachine& m, const std::vector<std::string>& models, monoClock::time_point now,
              actions& out) {
    m.upstreamUp = true;
    m.failedChecks = 0;
    m.unanswered = 0;
    out.push_back(logLine("model server back: " + countOf(models.size())));
    out.push_back(lifeAction{.k = lifeAction::upstreamState, .up = true});
    change c = compare(m.models, models);
    if (c.added != 0 || c.removed != 0) adopt(m, models, now, out);
    // A link still draining because the server was down is replaced once drained.
    if (m.phase == lifePhase::upstreamDown) dial(m, now, out);
}

void onStopSignal(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (m.phase == lifePhase::stopping) return;
    // Waiting for the model server is not a failure: a stop ends it cleanly.
    if (!m.started && m.settings.upstreamWait) return stop(m, out);
    // A second signal, or no drain asked for: everything ends now.
    if (m.stopAsked || !m.settings.stopDrain) return stop(m, out);
    m.stopAsked = true;
    if (m.phase == lifePhase::draining) {
        out.push_back(act(lifeAction::stopping));  // the reload's drain ends the process
        return;
    }
    if (m.phase != lifePhase::linked || e.running == 0) return stop(m, out);
    beginDrain(m, drainCause::stop, *m.settings.stopDrain, now, out);
}

void onReloadSignal(lifeMachine& m, actions& out) {
    if (m.phase == lifePhase::stopping || m.stopAsked) return;
    if (m.discovering || m.checking || m.phase == lifePhase::draining) {
        m.reloadPending = true;  // one more after the running one (or the check)
        return;
    }
    discover(m, out);
}

// Start-up's discovery failed with `error`: another try while UPSTREAM_WAIT
// lasts (the last one when it ends), else the fatal line.
void retryStart(lifeMachine& m, const std::string& error, monoClock::time_point now, actions& out) {
    const auto& wait = m.settings.upstreamWait;
    const bool forever = wait && *wait == monoClock::duration::max();
    const monoClock::time_point end =
        forever || !wait ? monoClock::time_point::max() : m.startedAt + *wait;
    if (!wait || (!forever && now >= end)) {
        out.push_back(lifeAction{.k = lifeAction::fatal, .line = error});
        return;
    }
    // A try that a SIGHUP brought forward leaves the schedule as it was: the
    // next try is still the one that was due.
    const monoClock::time_point at = now < m.nextTry ? m.nextTry : std::min(nextBackoff(m, now), end);
    m.nextTry = at;
    out.push_back(
        logLine(error + "; waiting for the model server, next try in " + secondsText(at - now)));
    out.push_back(lifeAction{.k = lifeAction::awaitUpstream, .wait = ++m.wait, .at = at});
}

void onDiscovered(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    m.discovering = false;
    // A stop ended the wait for the model server: no failure to report.
    if (!m.started && m.phase == lifePhase::stopping && m.settings.upstreamWait) return;
    // The start-up discovery's failure is fatal, also when a stop cut it short;
    // with UPSTREAM_WAIT it is tried again.
    if (!m.started && !e.error.empty()) return retryStart(m, e.error, now, out);
    if (m.phase == lifePhase::stopping || m.stopAsked) return;
    if (!m.started) {
        m.started = true;
        m.backoff = firstBackoff;  // start-up's tries are over; the link's backoff starts fresh
        m.models = e.models;
        ++m.list;
        out.push_back(act(lifeAction::ready));
        dial(m, now, out);
        scheduleCheck(m, now, out);
    } else if (!e.error.empty()) {
        out.push_back(lifeAction{.k = lifeAction::reloaded, .outcome = reloadOutcome::failed});
        out.push_back(logLine(reloadFailedLine(e.error, m.models.size())));
    } else {
        change c = compare(m.models, e.models);
        bool same = c.added == 0 && c.removed == 0;
        out.push_back(
            lifeAction{.k = lifeAction::reloaded,
                       .outcome = same ? reloadOutcome::unchanged : reloadOutcome::reloaded});
        out.push_back(logLine(reloadLine(m.models, e.models)));
        if (!m.upstreamUp)
            comeBack(m, e.models, now, out);  // it answered: it is up again
        else if (!same)
            adopt(m, e.models, now, out);
    }
    if (m.reloadPending && m.phase != lifePhase::draining) discover(m, out);
}

void onLinked(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (e.link != m.link || m.phase != lifePhase::dialing) return;
    m.phase = lifePhase::linked;
    m.announced = e.list;
    // The model server went down while the link was dialed.
    if (!m.upstreamUp)
        return beginDrain(m, drainCause::upstreamDown, m.settings.reloadDrain, now, out);
    // The list or the key changed between the dial and now: this link is replaced at once.
    if (m.announced != m.list || m.dialedKey != m.key)
        beginDrain(m, drainCause::reload, m.settings.reloadDrain, now, out);
}

// A link dialed with the old key is drained and replaced; one still dialing once it is up
// (onLinked); the next dial takes the new key anyway.
void onKeyChanged(lifeMachine& m, monoClock::time_point now, actions& out) {
    ++m.key;
    if (m.phase == lifePhase::linked && m.dialedKey != m.key)
        beginDrain(m, drainCause::reload, m.settings.reloadDrain, now, out);
}

void onLinkEnded(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (e.link != m.link || m.phase == lifePhase::stopping) return;
    // The link went while a stop waited for its drain: nothing is left to wait for.
    if (m.stopAsked) return stop(m, out);
    if (now - m.dialedAt > longConnection) m.backoff = firstBackoff;
    if (m.phase == lifePhase::draining && m.replacing) {
        if (m.upstreamUp) return dial(m, now, out);
        m.phase = lifePhase::upstreamDown;
        out.push_back(lifeAction{.k = lifeAction::upstreamState, .up = false});
        return;
    }
    if (!m.upstreamUp) {
        // Lost while the model server is down: no dial until it is back.
        out.push_back(logLine(std::string(linkEndTexts[ordinal(e.reason)]) +
                              "; reconnecting once the model server is back"));
        m.phase = lifePhase::upstreamDown;
        out.push_back(lifeAction{.k = lifeAction::upstreamState, .up = false});
        return;
    }
    // Lost, or never up; a reload's drain is over with it.
    m.phase = lifePhase::backingOff;
    const monoClock::time_point at = nextBackoff(m, now);
    out.push_back(logLine(std::string(linkEndTexts[ordinal(e.reason)]) + "; reconnecting"));
    out.push_back(
        lifeAction{.k = lifeAction::backOff, .wait = ++m.wait, .at = at, .reason = e.reason});
    if (m.reloadPending && !m.discovering) discover(m, out);
}

void onIdle(lifeMachine& m, const lifeEvent& e, actions& out) {
    if (e.link != m.link || m.phase != lifePhase::draining || m.replacing) return;
    endDrain(m, out);
}

void onDeadline(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (e.wait != m.wait) return;  // replaced by a later wait
    if (m.phase == lifePhase::backingOff) return dial(m, now, out);
    if (m.phase == lifePhase::starting) {
        if (!m.discovering) discover(m, out);  // the next try for the model server
        return;
    }
    if (m.phase != lifePhase::draining || m.replacing) return;
    if (m.cutting) return endDrain(m, out);
    // Time is up: what still runs is cut, and has a little while to report.
    m.cutting = true;
    out.push_back(act(lifeAction::cutRunning));
    out.push_back(waitUntil(m, now + cutLimit));
}

void onCheckDue(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (e.wait != m.checkWait || m.phase == lifePhase::stopping || m.stopAsked) return;
    // A discovery answers the same question: this check waits for the next interval.
    if (m.checking || m.discovering) return scheduleCheck(m, now, out);
    m.checking = true;
    out.push_back(act(lifeAction::check));
}

// What a check found.
void checkResult(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (!e.error.empty()) {
        // A server that is up has its failures counted and nothing more.
        if (++m.failedChecks >= downAfter && m.upstreamUp)
            goDown(m, std::to_string(downAfter) + " checks failed in a row (" + e.error + ")", now,
                   out);
        return;
    }
    m.failedChecks = 0;
    if (!m.upstreamUp) return comeBack(m, e.models, now, out);
    change c = compare(m.models, e.models);
    if (c.added == 0 && c.removed == 0) return;
    // A changed list is announced as after SIGHUP.
    out.push_back(lifeAction{.k = lifeAction::reloaded, .outcome = reloadOutcome::reloaded});
    out.push_back(logLine(reloadLine(m.models, e.models)));
    adopt(m, e.models, now, out);
}

void onChecked(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    m.checking = false;
    if (m.phase == lifePhase::stopping || m.stopAsked) return;
    scheduleCheck(m, now, out);
    checkResult(m, e, now, out);
    // A SIGHUP that came during the check.
    if (m.reloadPending && !m.discovering && m.phase != lifePhase::draining) discover(m, out);
}

void onUpstreamReply(lifeMachine& m, const lifeEvent& e, monoClock::time_point now, actions& out) {
    if (!m.settings.checkInterval || m.phase == lifePhase::stopping) return;
    if (e.answered) {
        m.unanswered = 0;
        return;
    }
    if (++m.unanswered >= downAfter && m.upstreamUp)
        goDown(m, std::to_string(downAfter) + " requests in a row got no answer", now, out);
}

}  // namespace

std::vector<lifeAction> start(lifeMachine& m, monoClock::time_point now) {
    actions out;
    m.phase = lifePhase::starting;
    m.startedAt = now;
    discover(m, out);
    return out;
}

std::vector<lifeAction> on(lifeMachine& m, const lifeEvent& e, monoClock::time_point now) {
    actions out;
    switch (e.k) {
        case lifeEvent::stopSignal:
            onStopSignal(m, e, now, out);
            break;
        case lifeEvent::reloadSignal:
            onReloadSignal(m, out);
            break;
        case lifeEvent::discovered:
            onDiscovered(m, e, now, out);
            break;
        case lifeEvent::linked:
            onLinked(m, e, now, out);
            break;
        case lifeEvent::linkEnded:
            onLinkEnded(m, e, now, out);
            break;
        case lifeEvent::idle:
            onIdle(m, e, out);
            break;
        case lifeEvent::deadline:
            onDeadline(m, e, now, out);
            break;
        case lifeEvent::checkDue:
            onCheckDue(m, e, now, out);
            break;
        case lifeEvent::checked:
            onChecked(m, e, now, out);
            break;
        case lifeEvent::upstreamReply:
            onUpstreamReply(m, e, now, out);
            break;
        case lifeEvent::keyChanged:
            onKeyChanged(m, now, out);
            break;
    }
    return out;
}

std::string reloadLine(const std::vector<std::string>& before,
                       const std::vector<std::string>& now) {
    change c = compare(before, now);
    if (c.added == 0 && c.removed == 0) return "models unchanged";
    return "models reloaded: " + countOf(now.size()) + " (+" + std::to_string(c.added) + " \u2212" +
           std::to_string(c.removed) + ")";
}

std::string reloadFailedLine(std::string_view error, size_t kept) {
    return "model reload failed: " + std::string(error) + "; keeping " + countOf(kept);
}

}  // namespace connector

// The life-cycle machine as tables: events in order on a fake clock, the
// actions expected after each. What SIGTERM, a second SIGTERM, SIGHUP, a lost
// link and a failed dial lead to, with no socket, timer or thread.
#include <gtest/gtest.h>

#include "codecs/settings.hpp"
#include "operator/lifecycle.hpp"

using namespace connector;

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

using list = std::vector<std::string>;
const list twoModels = {"m-a", "m-b"};

// One action as a short text: "dial 2", "wait +5000ms", "backOff disconnected +2999ms".
std::string describe(const lifeAction& a, monoClock::time_point now) {
    auto in = [&] {
        return "+" + std::to_string(std::chrono::duration_cast<milliseconds>(a.at - now).count()) +
               "ms";
    };
    switch (a.k) {
        case lifeAction::discover:
            return "discover";
        case lifeAction::ready:
            return "ready";
        case lifeAction::dial:
            return "dial " + std::to_string(a.link);
        case lifeAction::refuseNew:
            return "refuseNew " + std::string(drainCauseLabels[ordinal(a.cause)]);
        case lifeAction::stopping:
            return "stopping";
        case lifeAction::cutRunning:
            return "cut";
        case lifeAction::closeLink:
            return "close";
        case lifeAction::waitUntil:
            return "wait " + in();
        case lifeAction::backOff:
            return "backOff " + std::string(linkEndLabels[ordinal(a.reason)]) + " " + in();
        case lifeAction::awaitUpstream:
            return "awaitUpstream " + in();
        case lifeAction::check:
            return "check";
        case lifeAction::checkAt:
            return "checkAt " + in();
        case lifeAction::upstreamState:
            return a.up ? "upstream up" : "upstream down";
        case lifeAction::reloaded:
            return "reloaded " + std::string(reloadOutcomeLabels[ordinal(a.outcome)]);
        case lifeAction::log:
            return "log " + a.line;
        case lifeAction::fatal:
            return "fatal " + a.line;
        case lifeAction::stop:
            return "stop";
    }
    return "?";
}

// The machine on a fake clock, with scripted jitter.
struct driver {
    lifeMachine m;
    monoClock::time_point now{};
    std::vector<int> jitter;
    size_t jitterDraws = 0;

    explicit driver(std::optional<milliseconds> stopDrain = std::nullopt,
                    milliseconds reloadDrain = 30s,
                    std::optional<monoClock::duration> upstreamWait = std::nullopt) {
        m.settings.stopDrain = stopDrain;
        m.settings.upstreamWait = upstreamWait;
        m.settings.reloadDrain = reloadDrain;
        m.settings.jitterMs = [this] {
            size_t i = jitterDraws++;
            return i < jitter.size() ? jitter[i] : 0;
        };
    }

    std::vector<std::string> texts(const std::vector<lifeAction>& as) const {
        std::vector<std::string> out;
        for (auto& a : as)
            out.push_back(describe(a, now));
        return out;
    }
    std::vector<std::string> begin() { return texts(start(m, now)); }
    std::vector<std::string> send(lifeEvent e, monoClock::duration after = 0s) {
        now += after;
        return texts(on(m, e, now));
    }

    // Events, as the supervisor reports them.
    std::vector<std::string> stopSignal(size_t running = 0) {
        return send({.k = lifeEvent::stopSignal, .running = running});
    }
    std::vector<std::string> reloadSignal() { return send({.k = lifeEvent::reloadSignal}); }
    std::vector<std::string> found(list models) {
        return send({.k = lifeEvent::discovered, .models = std::move(models)});
    }
    std::vector<std::string> failed(std::string error) {
        return send({.k = lifeEvent::discovered, .error = std::move(error)});
    }
    // The current dial's hello went out with the list in effect (or `list`).
    std::vector<std::string> linked(std::optional<uint64_t> list = std::nullopt) {
        return send({.k = lifeEvent::linked, .link = m.link, .list = list.value_or(m.list)});
    }
    std::vector<std::string> linkEnded(linkEnd why = linkEnd::disconnected,
                                       monoClock::duration after = 0s) {
        return send({.k = lifeEvent::linkEnded, .link = m.link, .reason = why}, after);
    }
    std::vector<std::string> idle() { return send({.k = lifeEvent::idle, .link = m.link}); }
    // Checks of the model server, and requests' exchanges with it.
    std::vector<std::string> checkDue(monoClock::duration wait) {
        return send({.k = lifeEvent::checkDue, .wait = m.checkWait}, wait);
    }
    std::vector<std::string> checkFound(list models) {
        return send({.k = lifeEvent::checked, .models = std::move(models)});
    }
    std::vector<std::string> checkFailed(std::string error = "model discovery request failed") {
        return send({.k = lifeEvent::checked, .error = std::move(error)});
    }
    std::vector<std::string> keyChanged() { return send({.k = lifeEvent::keyChanged}); }
    std::vector<std::string> reply(bool answered) {
        return send({.k = lifeEvent::upstreamReply, .answered = answered});
    }
    // The current wait is over: the clock moves to its end.
    std::vector<std::string> deadline(monoClock::duration wait) {
        return send({.k = lifeEvent::deadline, .wait = m.wait}, wait);
    }

    // Started, the first list found, linked: serving link 1.
    void serve() {
        begin();
        found(twoModels);
        linked();
    }
};

using texts = std::vector<std::string>;

}  // namespace

TEST(LifeCycle, StartUpDiscoversThenDialsOrEndsWithTheFatalLine) {
    driver d;
    EXPECT_EQ(d.begin(), texts{"discover"});
    EXPECT_EQ(d.m.phase, lifePhase::starting);
    EXPECT_FALSE(admitting(d.m));
    EXPECT_EQ(d.found(twoModels), (texts{"ready", "dial 1"}));
    EXPECT_EQ(d.m.models, twoModels);
    EXPECT_EQ(d.linked(), texts{});
    EXPECT_TRUE(admitting(d.m));

    driver bad;
    bad.begin();
    EXPECT_EQ(bad.failed("model discovery request failed"),
              texts{"fatal model discovery request failed"});

    // A stop during start-up discovery ends it: its failure is still fatal,
    // while a list that arrived anyway leads nowhere.
    driver cut;
    cut.begin();
    EXPECT_EQ(cut.stopSignal(), texts{"stop"});
    EXPECT_EQ(cut.failed("model discovery request failed"),
              texts{"fatal model discovery request failed"});
    driver late(5000ms);
    late.begin();
    EXPECT_EQ(late.stopSignal(), texts{"stop"});
    EXPECT_EQ(late.found(twoModels), texts{});
}

// With UPSTREAM_WAIT, a failed start-up discovery is tried again after the link's backoff
// (1, 2, 4 ... 30 s plus jitter) with a line each, the last try at the end of the wait; a
// failure then is the usual fatal line.
TEST(LifeCycle, StartUpWaitsForTheModelServerWithinUpstreamWait) {
    const std::string error = "model discovery request failed";
    auto line = [&](const char* next) {
        return "log " + error + "; waiting for the model server, next try in " + next;
    };
    driver d(std::nullopt, 30s, 80s);
    d.jitter = {0, 999, 5, 250, 0, 0};
    d.begin();
    const std::vector<std::pair<std::string, milliseconds>> tries = {
        {"1.0 s", 1000ms}, {"3.0 s", 2999ms},   {"4.1 s", 4005ms},
        {"8.3 s", 8250ms}, {"16.0 s", 16000ms}, {"30.0 s", 30000ms},
    };
    milliseconds waited{0};
    for (size_t i = 0; i < tries.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [text, wait] = tries[i];
        EXPECT_EQ(
            d.failed(error),
            (texts{line(text.c_str()), "awaitUpstream +" + std::to_string(wait.count()) + "ms"}));
        EXPECT_EQ(d.m.phase, lifePhase::starting);
        EXPECT_EQ(d.deadline(wait), texts{"discover"});
        waited += wait;
    }
    // 62.254 s have passed: the next step (30 s) would pass the end at 80 s, so the last try
    // comes at the end.
    ASSERT_EQ(waited, 62254ms);
    EXPECT_EQ(d.failed(error), (texts{line("17.8 s"), "awaitUpstream +17746ms"}));
    EXPECT_EQ(d.deadline(17746ms), texts{"discover"});
    EXPECT_EQ(d.failed(error), texts{"fatal " + error});

    // Found on a later try: ready and linked as usual, and a lost link backs off from 1 s again.
    driver ok(std::nullopt, 30s, 100s);
    ok.begin();
    ok.failed(error);
    ok.deadline(1s);
    ok.failed(error);
    ok.deadline(2s);
    EXPECT_EQ(ok.found(twoModels), (texts{"ready", "dial 1"}));
    ok.linked();
    EXPECT_EQ(ok.linkEnded(),
              (texts{"log proxy disconnected; reconnecting", "backOff disconnected +1000ms"}));

    // "forever": tried at 30 s steps for as long as it takes.
    driver forever(std::nullopt, 30s, monoClock::duration::max());
    forever.begin();
    for (int i = 0; i < 2000; ++i) {  // more than 16 hours
        auto got = forever.failed(error);
        ASSERT_EQ(got.size(), 2u) << i;
        ASSERT_TRUE(got[1].starts_with("awaitUpstream +")) << got[1];
        ASSERT_EQ(forever.deadline(forever.m.backoff), texts{"discover"}) << i;
    }
    EXPECT_EQ(forever.failed(error)[1], "awaitUpstream +30000ms");
}

// Waiting for the model server is not a failure: a stop during a wait or a try ends the
// process without the fatal line. Without UPSTREAM_WAIT a stop still makes the cut discovery's
// failure fatal. SIGHUP during a wait tries at once; the wait's end then finds a try running.
TEST(LifeCycle, AStopEndsTheWaitForTheModelServerCleanly) {
    const std::string error = "model discovery request failed";
    driver waiting(std::nullopt, 30s, 60s);
    waiting.begin();
    waiting.failed(error);
    EXPECT_EQ(waiting.stopSignal(), texts{"stop"});
    EXPECT_EQ(waiting.deadline(1s), texts{});
    EXPECT_EQ(waiting.m.phase, lifePhase::stopping);

    driver trying(5000ms, 30s, 60s);
    trying.begin();
    trying.failed(error);
    trying.deadline(1s);
    EXPECT_EQ(trying.stopSignal(), texts{"stop"});
    EXPECT_EQ(trying.failed(error), texts{});  // the try the stop cut short

    driver first(std::nullopt, 30s, 60s);
    first.begin();
    EXPECT_EQ(first.stopSignal(), texts{"stop"});
    EXPECT_EQ(first.failed(error), texts{});

    driver hup(std::nullopt, 30s, 60s);
    hup.begin();
    hup.failed(error);
    EXPECT_EQ(hup.reloadSignal(), texts{"discover"});
    EXPECT_EQ(hup.deadline(1s), texts{});  // a try is running already
    EXPECT_EQ(hup.failed(error).back(), "awaitUpstream +2000ms");
}

// SIGHUP while start-up waits for the model server tries at once, and leaves the schedule as
// it was: a try that fails before the next one is due waits for that one, however many
// SIGHUPs come, and the steps after it are those the schedule had.
TEST(LifeCycle, ASighupDuringTheWaitTriesAtOnceWithoutMovingTheSchedule) {
    const std::string error = "model discovery request failed";
    driver d(std::nullopt, 30s, 120s);
    d.begin();
    EXPECT_EQ(d.failed(error).back(), "awaitUpstream +1000ms");
    EXPECT_EQ(d.deadline(1s), texts{"discover"});
    EXPECT_EQ(d.failed(error).back(), "awaitUpstream +2000ms");
    // Five SIGHUPs within the 2 s wait, each try failing at once: the next try stays due at the
    // same moment, and the line says how long is left of it.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        d.now += 300ms;
        EXPECT_EQ(d.reloadSignal(), texts{"discover"});
        const auto left = std::to_string(2000 - 300 * (i + 1));
        EXPECT_EQ(d.failed(error).back(), "awaitUpstream +" + left + "ms");
    }
    EXPECT_EQ(d.m.phase, lifePhase::starting);
    EXPECT_EQ(d.deadline(500ms), texts{"discover"});
    // The step after the 2 s one is 4 s, as it would have been without the SIGHUPs.
    EXPECT_EQ(d.failed(error).back(), "awaitUpstream +4000ms");
    // A SIGHUP whose try succeeds ends the wait: ready and dialing, the old wait stale.
    d.now += 1s;
    EXPECT_EQ(d.reloadSignal(), texts{"discover"});
    EXPECT_EQ(d.found(twoModels), (texts{"ready", "dial 1"}));
    EXPECT_EQ(d.deadline(3s), texts{});
}

TEST(LifeCycle, LostLinksWaitOneToThirtySecondsPlusJitterWithALineEach) {
    driver d;
    d.jitter = {0, 999, 5, 500, 0, 1, 250, 7};
    d.begin();
    d.found(twoModels);
    const std::vector<std::pair<linkEnd, std::string>> ends = {
        {linkEnd::connectFailed, "+1000ms"},  {linkEnd::disconnected, "+2999ms"},
        {linkEnd::invalidMessage, "+4005ms"}, {linkEnd::handshakeFailed, "+8500ms"},
        {linkEnd::connectFailed, "+16000ms"}, {linkEnd::connectFailed, "+30001ms"},
        {linkEnd::connectFailed, "+30250ms"}, {linkEnd::connectFailed, "+30007ms"},
    };
    for (size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE(i);
        auto [why, wait] = ends[i];
        EXPECT_EQ(d.linkEnded(why),
                  (texts{"log " + std::string(linkEndTexts[ordinal(why)]) + "; reconnecting",
                         "backOff " + std::string(linkEndLabels[ordinal(why)]) + " " + wait}));
        EXPECT_EQ(d.m.phase, lifePhase::backingOff);
        EXPECT_EQ(d.deadline(d.m.backoff), texts{"dial " + std::to_string(i + 2)});
    }
    EXPECT_EQ(d.jitterDraws, ends.size());
}

TEST(LifeCycle, OnlyALinkLongerThanAMinuteStartsTheBackoffOver) {
    struct row {
        const char* name;
        std::vector<monoClock::duration> lasts;  // how long each link stays
        std::vector<int> waits;                  // seconds
    };
    const std::vector<row> rows = {
        {"61 s resets", {0s, 0s, 0s, 61s, 0s}, {1, 2, 4, 1, 2}},
        {"exactly 60 s does not", {0s, 0s, 0s, 60s, 0s}, {1, 2, 4, 8, 16}},
        {"60 s and 1 ms resets", {0s, 0s, 0s, 60s + 1ms, 0s}, {1, 2, 4, 1, 2}},
        {"the first link long", {61s, 0s, 0s}, {1, 2, 4}},
        // Waits are not counted: 40-second links after ever longer waits.
        {"waits do not count", {40s, 40s, 40s, 40s, 40s, 40s}, {1, 2, 4, 8, 16, 30}},
        {"growth starts over after a reset",
         {0s, 0s, 0s, 0s, 0s, 0s, 61s, 0s, 0s, 0s},
         {1, 2, 4, 8, 16, 30, 1, 2, 4, 8}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        driver d;
        d.begin();
        d.found(twoModels);
        for (size_t i = 0; i < r.lasts.size(); ++i) {
            auto got = d.linkEnded(linkEnd::disconnected, r.lasts[i]);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1], "backOff disconnected +" + std::to_string(r.waits[i] * 1000) + "ms")
                << i;
            d.deadline(std::chrono::seconds(r.waits[i]));
        }
    }
}

// SIGINT or SIGTERM in each state, with and without DRAIN_TIMEOUT.
TEST(LifeCycle, AStopDrainsOnlyWhatRunsWithinItsBound) {
    struct row {
        const char* name;
        std::optional<milliseconds> drain;
        std::function<void(driver&)> before;  // brings the machine to the state
        size_t running;
        // Then, in order: an event and the actions expected after it.
        std::vector<std::pair<std::function<texts(driver&)>, texts>> script;
    };
    auto serving = [](driver& d) { d.serve(); };
    using step = std::pair<std::function<texts(driver&)>, texts>;
    const std::vector<row> rows = {
        {"no DRAIN_TIMEOUT: at once", std::nullopt, serving, 2, {}},
        {"starting: at once", 5000ms, [](driver& d) { d.begin(); }, 0, {}},
        {"dialing: at once",
         5000ms,
         [](driver& d) {
             d.begin();
             d.found(twoModels);
         },
         0,
         {}},
        {"backing off: at once",
         5000ms,
         [](driver& d) {
             d.serve();
             d.linkEnded();
         },
         0,
         {}},
        {"nothing running: at once", 5000ms, serving, 0, {}},
        {"all finish within the bound",
         5000ms,
         serving,
         2,
         {step{[](driver& d) { return d.idle(); }, {"stop"}}}},
        {"the bound cuts the rest, which report in time",
         700ms,
         serving,
         2,
         {step{[](driver& d) { return d.deadline(700ms); }, {"cut", "wait +10000ms"}},
          step{[](driver& d) { return d.idle(); }, {"stop"}}}},
        {"the bound cuts the rest, which do not report",
         700ms,
         serving,
         2,
         {step{[](driver& d) { return d.deadline(700ms); }, {"cut", "wait +10000ms"}},
          step{[](driver& d) { return d.deadline(10s); }, {"stop"}}}},
        {"a second signal forces",
         5000ms,
         serving,
         1,
         {step{[](driver& d) { return d.stopSignal(1); }, {"stop"}}}},
        {"the link lost",
         5000ms,
         serving,
         1,
         {step{[](driver& d) { return d.linkEnded(); }, {"stop"}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        driver d(r.drain);
        r.before(d);
        const bool drains = !r.script.empty();
        const texts first = d.stopSignal(r.running);
        if (drains) {
            EXPECT_EQ(first, (texts{"refuseNew stop",
                                    "wait +" + std::to_string(r.drain->count()) + "ms"}));
            EXPECT_FALSE(admitting(d.m));
            EXPECT_EQ(d.m.phase, lifePhase::draining);
        } else {
            EXPECT_EQ(first, texts{"stop"});
        }
        for (auto& [event, want] : r.script)
            EXPECT_EQ(event(d), want);
        EXPECT_EQ(d.m.phase, lifePhase::stopping);
        // Once stopping, nothing leads anywhere.
        EXPECT_EQ(d.stopSignal(), texts{});
        EXPECT_EQ(d.reloadSignal(), texts{});
        EXPECT_EQ(d.linkEnded(), texts{});
        EXPECT_EQ(d.found({"m-c"}), texts{});
        EXPECT_EQ(d.deadline(1s), texts{});
    }
}

TEST(LifeCycle, AReloadKeepsAnUnchangedListAndAFailedOne) {
    driver d;
    d.serve();
    EXPECT_EQ(d.reloadSignal(), texts{"discover"});
    EXPECT_EQ(d.found({"m-b", "m-a"}), (texts{"reloaded unchanged", "log models unchanged"}));
    EXPECT_EQ(d.reloadSignal(), texts{"discover"});
    EXPECT_EQ(
        d.failed("invalid model ID"),
        (texts{"reloaded failed", "log model reload failed: invalid model ID; keeping 2 models"}));
    EXPECT_EQ(d.m.models, twoModels);
    EXPECT_EQ(d.m.phase, lifePhase::linked);
    EXPECT_EQ(d.m.link, 1u);
}

// A changed list drains the link, closes it, and dials at once without a line
// or a wait; the new hello announces the new list.
TEST(LifeCycle, AChangedListDrainsThenReplacesTheLink) {
    struct row {
        const char* name;
        std::vector<std::pair<std::function<texts(driver&)>, texts>> drain;  // until closed
    };
    using step = std::pair<std::function<texts(driver&)>, texts>;
    const std::vector<row> rows = {
        {"nothing running", {step{[](driver& d) { return d.idle(); }, {"close"}}}},
        {"the bound cuts the rest",
         {step{[](driver& d) { return d.deadline(30s); }, {"cut", "wait +10000ms"}},
          step{[](driver& d) { return d.idle(); }, {"close"}}}},
        {"the cut requests do not report",
         {step{[](driver& d) { return d.deadline(30s); }, {"cut", "wait +10000ms"}},
          step{[](driver& d) { return d.deadline(10s); }, {"close"}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        driver d;
        d.serve();
        d.reloadSignal();
        EXPECT_EQ(d.found({"m-a", "m-c", "m-d"}),
                  (texts{"reloaded reloaded", "log models reloaded: 3 models (+2 \u22121)",
                         "refuseNew reload", "wait +30000ms"}));
        EXPECT_FALSE(admitting(d.m));
        for (auto& [event, want] : r.drain)
            EXPECT_EQ(event(d), want);
        EXPECT_EQ(d.linkEnded(linkEnd::disconnected, 5s), texts{"dial 2"});
        EXPECT_EQ(d.m.models, (list{"m-a", "m-c", "m-d"}));
        EXPECT_EQ(d.linked(), texts{});
        EXPECT_TRUE(admitting(d.m));
        // The backoff did not move: the next lost link waits 1 s.
        EXPECT_EQ(d.linkEnded()[1], "backOff disconnected +1000ms");
    }
}

// SUPPLIER_KEY_ROTATION=redial: a link dialed with the old key goes as for a changed list;
// where no link serves, the next dial takes the new key and nothing else happens.
TEST(LifeCycle, ANewKeyReplacesOnlyALinkDialedWithTheOldOne) {
    // Serving: drained (the running requests finish), closed, dialed again at once.
    driver d;
    d.serve();
    EXPECT_EQ(d.keyChanged(), (texts{"refuseNew reload", "wait +30000ms"}));
    EXPECT_FALSE(admitting(d.m));
    EXPECT_EQ(d.idle(), texts{"close"});
    EXPECT_EQ(d.linkEnded(), texts{"dial 2"});
    EXPECT_EQ(d.linked(), texts{});
    EXPECT_TRUE(admitting(d.m));
    // Two changes in one drain replace the link once.
    d.keyChanged();
    EXPECT_EQ(d.keyChanged(), texts{});
    EXPECT_EQ(d.idle(), texts{"close"});
    EXPECT_EQ(d.linkEnded(), texts{"dial 3"});
    EXPECT_EQ(d.linked(), texts{});

    // Dialing: the link that dialed with the old key is replaced once it is up.
    driver dialing;
    dialing.begin();
    dialing.found(twoModels);
    EXPECT_EQ(dialing.keyChanged(), texts{});
    EXPECT_EQ(dialing.linked(), (texts{"refuseNew reload", "wait +30000ms"}));

    // Backing off, or the model server down: nothing to replace.
    driver b;
    b.serve();
    b.linkEnded();
    EXPECT_EQ(b.keyChanged(), texts{});
    EXPECT_EQ(b.deadline(1s), texts{"dial 2"});
    EXPECT_EQ(b.linked(), texts{});
    EXPECT_TRUE(admitting(b.m));

    // A stop's drain goes on as it was.
    driver s(10s);
    s.serve();
    s.stopSignal(1);
    EXPECT_EQ(s.keyChanged(), texts{});
    EXPECT_EQ(s.idle(), texts{"stop"});
}

TEST(LifeCycle, ReloadsNeverOverlap) {
    // A burst during a discovery leads to exactly one more.
    driver d;
    d.serve();
    EXPECT_EQ(d.reloadSignal(), texts{"discover"});
    EXPECT_EQ(d.reloadSignal(), texts{});
    EXPECT_EQ(d.reloadSignal(), texts{});
    EXPECT_EQ(d.found(twoModels),
              (texts{"reloaded unchanged", "log models unchanged", "discover"}));
    EXPECT_EQ(d.found(twoModels), (texts{"reloaded unchanged", "log models unchanged"}));

    // One during start-up discovery runs after it, beside the first dial.
    driver s;
    s.begin();
    EXPECT_EQ(s.reloadSignal(), texts{});
    EXPECT_EQ(s.found(twoModels), (texts{"ready", "dial 1", "discover"}));

    // One during a reload's drain runs once the link is closed.
    driver r;
    r.serve();
    r.reloadSignal();
    r.found({"m-c"});
    EXPECT_EQ(r.reloadSignal(), texts{});
    EXPECT_EQ(r.idle(), (texts{"close", "discover"}));
    EXPECT_EQ(r.linkEnded(), texts{"dial 2"});
}

TEST(LifeCycle, WithoutALinkTheNextHelloAnnouncesTheNewList) {
    // During the backoff wait.
    driver b;
    b.serve();
    b.linkEnded();
    b.reloadSignal();
    EXPECT_EQ(b.found({"m-c"}),
              (texts{"reloaded reloaded", "log models reloaded: 1 model (+1 \u22122)"}));
    EXPECT_EQ(b.deadline(1s), texts{"dial 2"});
    EXPECT_EQ(b.m.models, list{"m-c"});
    EXPECT_EQ(b.linked(), texts{});

    // During the dial: a hello that read the new list serves on...
    driver d;
    d.begin();
    d.found(twoModels);
    const uint64_t before = d.m.list;
    d.reloadSignal();
    d.found({"m-c"});
    EXPECT_EQ(d.linked(), texts{});
    EXPECT_TRUE(admitting(d.m));
    // ...and one that read the old list is drained and replaced at once.
    driver late;
    late.begin();
    late.found(twoModels);
    late.reloadSignal();
    late.found({"m-c"});
    EXPECT_EQ(late.linked(before), (texts{"refuseNew reload", "wait +30000ms"}));
}

TEST(LifeCycle, AStopDuringAReloadsDrainWaitsForIt) {
    // With DRAIN_TIMEOUT the reload's drain ends the process when it is over.
    driver d(5000ms, 5000ms);
    d.serve();
    d.reloadSignal();
    d.found({"m-c"});
    EXPECT_EQ(d.stopSignal(1), texts{"stopping"});
    EXPECT_EQ(d.reloadSignal(), texts{});
    EXPECT_EQ(d.idle(), texts{"stop"});

    // The link already closed for its replacement: its end is the stop.
    driver c(5000ms, 5000ms);
    c.serve();
    c.reloadSignal();
    c.found({"m-c"});
    c.idle();
    EXPECT_EQ(c.stopSignal(), texts{"stopping"});
    EXPECT_EQ(c.linkEnded(), texts{"stop"});

    // Without DRAIN_TIMEOUT a stop is immediate whatever runs.
    driver n;
    n.serve();
    n.reloadSignal();
    n.found({"m-c"});
    EXPECT_EQ(n.stopSignal(1), texts{"stop"});

    // A stop while a reload's discovery runs: its result changes nothing.
    driver r(5000ms);
    r.serve();
    r.reloadSignal();
    EXPECT_EQ(r.stopSignal(1), (texts{"refuseNew stop", "wait +5000ms"}));
    EXPECT_EQ(r.found({"m-c"}), texts{});
    EXPECT_EQ(r.idle(), texts{"stop"});
}

TEST(LifeCycle, ALinkLostDuringAReloadsDrainBacksOffWithItsLine) {
    driver d;
    d.serve();
    d.reloadSignal();
    d.found({"m-c"});
    d.reloadSignal();  // pending until the drain is over
    EXPECT_EQ(d.linkEnded(), (texts{"log proxy disconnected; reconnecting",
                                    "backOff disconnected +1000ms", "discover"}));
    EXPECT_EQ(d.m.phase, lifePhase::backingOff);
}

// A driver whose model server is checked every 10 s, serving link 1 (the first check is due).
driver checked() {
    driver d;
    d.m.settings.checkInterval = 10s;
    d.begin();
    EXPECT_EQ(d.found(twoModels), (texts{"ready", "dial 1", "checkAt +10000ms"}));
    d.linked();
    return d;
}

const std::string downLine =
    "log model server down: 3 checks failed in a row (model discovery request failed)";

// Checks run one interval after the last one ended. One that fails on a server that is up
// changes nothing; an unchanged list neither; a changed one is announced as after SIGHUP.
TEST(LifeCycle, ChecksFollowTheModelServersList) {
    driver d = checked();
    EXPECT_EQ(d.checkDue(10s), texts{"check"});
    EXPECT_EQ(d.checkFailed(), texts{"checkAt +10000ms"});
    EXPECT_EQ(d.checkDue(10s), texts{"check"});
    EXPECT_EQ(d.checkFound({"m-b", "m-a"}), texts{"checkAt +10000ms"});
    EXPECT_EQ(d.checkDue(10s), texts{"check"});
    EXPECT_EQ(
        d.checkFound({"m-a", "m-b", "m-c"}),
        (texts{"checkAt +10000ms", "reloaded reloaded",
               "log models reloaded: 3 models (+1 \u22120)", "refuseNew reload", "wait +30000ms"}));
    EXPECT_EQ(d.idle(), texts{"close"});
    EXPECT_EQ(d.linkEnded(), texts{"dial 2"});
    EXPECT_EQ(d.m.models, (list{"m-a", "m-b", "m-c"}));
    EXPECT_EQ(d.linked(), texts{});

    // A check never runs beside a discovery: a reload's makes it wait one more interval, and a
    // SIGHUP during a check reloads once it is over.
    EXPECT_EQ(d.reloadSignal(), texts{"discover"});
    EXPECT_EQ(d.checkDue(10s), texts{"checkAt +10000ms"});
    EXPECT_EQ(d.found({"m-a", "m-b", "m-c"}),
              (texts{"reloaded unchanged", "log models unchanged"}));
    EXPECT_EQ(d.checkDue(10s), texts{"check"});
    EXPECT_EQ(d.reloadSignal(), texts{});
    EXPECT_EQ(d.checkFound({"m-a", "m-b", "m-c"}), (texts{"checkAt +10000ms", "discover"}));
    // A check wait replaced by a later one leads nowhere.
    EXPECT_EQ(d.send({.k = lifeEvent::checkDue, .wait = d.m.checkWait - 1}), texts{});
}

// Three failed checks in a row take the model server down: new requests are refused, the
// running ones drain as in a reload, the link closes and none is dialed; the next check that
// succeeds brings it back with the list it found. A success in between starts the count over.
TEST(LifeCycle, ThreeFailedChecksTakeTheModelServerDownUntilOneSucceeds) {
    driver d = checked();
    for (int i = 0; i < 2; ++i) {
        d.checkDue(10s);
        EXPECT_EQ(d.checkFailed(), texts{"checkAt +10000ms"});
    }
    d.checkDue(10s);
    EXPECT_EQ(d.checkFound(twoModels), texts{"checkAt +10000ms"});
    for (int i = 0; i < 2; ++i) {
        d.checkDue(10s);
        EXPECT_EQ(d.checkFailed(), texts{"checkAt +10000ms"});
    }
    d.checkDue(10s);
    EXPECT_EQ(d.checkFailed(), (texts{"checkAt +10000ms", downLine, "upstream down",
                                      "refuseNew upstream_down", "wait +30000ms"}));
    EXPECT_FALSE(admitting(d.m));
    // The running requests get the reload's bound, then are cut; the link closes.
    EXPECT_EQ(d.deadline(30s), (texts{"cut", "wait +10000ms"}));
    EXPECT_EQ(d.deadline(10s), texts{"close"});
    EXPECT_EQ(d.linkEnded(), texts{"upstream down"});
    EXPECT_EQ(d.m.phase, lifePhase::upstreamDown);
    d.checkDue(10s);
    EXPECT_EQ(d.checkFailed(), texts{"checkAt +10000ms"});  // said once
    d.checkDue(10s);
    EXPECT_EQ(d.checkFound({"m-c"}), (texts{"checkAt +10000ms", "log model server back: 1 model",
                                            "upstream up", "dial 2"}));
    EXPECT_EQ(d.m.models, list{"m-c"});
    EXPECT_EQ(d.linked(), texts{});
    EXPECT_TRUE(admitting(d.m));

    // A stop while it is down ends the process at once; checks stop with it.
    driver s = checked();
    for (int i = 0; i < 3; ++i) {
        s.checkDue(10s);
        s.checkFailed();
    }
    s.idle();
    s.linkEnded();
    EXPECT_EQ(s.stopSignal(), texts{"stop"});
    EXPECT_EQ(s.checkDue(10s), texts{});
}

// With checks on, three requests in a row that got no response head take the server down as
// well; one that got an answer starts the count over. Without checks nothing is counted (the
// server could never be found back).
TEST(LifeCycle, RequestsWithoutAnAnswerTakeTheModelServerDown) {
    driver d = checked();
    EXPECT_EQ(d.reply(false), texts{});
    EXPECT_EQ(d.reply(false), texts{});
    EXPECT_EQ(d.reply(true), texts{});
    EXPECT_EQ(d.reply(false), texts{});
    EXPECT_EQ(d.reply(false), texts{});
    EXPECT_EQ(d.reply(false), (texts{"log model server down: 3 requests in a row got no answer",
                                     "upstream down", "refuseNew upstream_down", "wait +30000ms"}));
    EXPECT_EQ(d.reply(false), texts{});  // down already

    driver unchecked;
    unchecked.serve();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(unchecked.reply(false), texts{}) << i;
    EXPECT_TRUE(admitting(unchecked.m));
}

// Found down while no link serves: a backoff's dial is called off, a link being dialed is
// drained once it is up. Found back, a link is dialed at once.
TEST(LifeCycle, DownWhileBackingOffOrDialing) {
    driver b = checked();
    b.linkEnded();  // backing off, dial at +1 s
    for (int i = 0; i < 2; ++i) {
        b.checkDue(10s);
        b.checkFailed();
    }
    b.checkDue(0s);
    EXPECT_EQ(b.checkFailed(), (texts{"checkAt +10000ms", downLine, "upstream down"}));
    EXPECT_EQ(b.m.phase, lifePhase::upstreamDown);
    EXPECT_EQ(b.send({.k = lifeEvent::deadline, .wait = b.m.wait - 1}, 1s), texts{});
    b.checkDue(10s);
    EXPECT_EQ(b.checkFound(twoModels), (texts{"checkAt +10000ms", "log model server back: 2 models",
                                              "upstream up", "dial 2"}));

    driver dialing = checked();
    dialing.linkEnded();
    dialing.deadline(1s);  // dial 2 under way
    for (int i = 0; i < 3; ++i)
        dialing.reply(false);
    EXPECT_EQ(dialing.m.phase, lifePhase::dialing);
    EXPECT_EQ(dialing.linked(), (texts{"refuseNew upstream_down", "wait +30000ms"}));
    EXPECT_EQ(dialing.idle(), texts{"close"});
    EXPECT_EQ(dialing.linkEnded(), texts{"upstream down"});
}

// Reports that arrive late (a wait replaced, a link gone) lead nowhere.
TEST(LifeCycle, StaleEventsAreIgnored) {
    driver d(5000ms);
    d.serve();
    d.linkEnded();  // backing off: wait 1
    const uint64_t oldWait = d.m.wait;
    const uint64_t oldLink = d.m.link;
    d.deadline(1s);  // dial 2
    d.linked();
    EXPECT_EQ(d.send({.k = lifeEvent::deadline, .wait = oldWait}), texts{});
    EXPECT_EQ(d.send({.k = lifeEvent::linkEnded, .link = oldLink}), texts{});
    EXPECT_EQ(d.send({.k = lifeEvent::idle, .link = oldLink}), texts{});
    EXPECT_EQ(d.send({.k = lifeEvent::linked, .link = oldLink, .list = d.m.list}), texts{});
    EXPECT_EQ(d.idle(), texts{});  // not draining
    EXPECT_EQ(d.m.phase, lifePhase::linked);
    EXPECT_EQ(d.m.link, 2u);
}

// ---- The texts of a reload and DRAIN_TIMEOUT's forms ----

TEST(LifeCycle, ReloadLinesNameTheChangeOrTheFailure) {
    struct row {
        list before, now;
        std::string want;
    };
    const std::vector<row> rows = {
        {{"a", "b"}, {"a", "b"}, "models unchanged"},
        {{"a", "b"}, {"b", "a"}, "models unchanged"},  // the order alone is no change
        {{"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}, "models reloaded: 5 models (+1 \u22120)"},
        {{"a", "b"}, {"a", "c"}, "models reloaded: 2 models (+1 \u22121)"},
        {{"a", "b", "c"}, {"a"}, "models reloaded: 1 model (+0 \u22122)"},
        {{"a"}, {"x", "y", "z"}, "models reloaded: 3 models (+3 \u22121)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        EXPECT_EQ(reloadLine(r.before, r.now), r.want);
    }
    EXPECT_EQ(reloadFailedLine("model discovery request failed", 4),
              "model reload failed: model discovery request failed; keeping 4 models");
    EXPECT_EQ(reloadFailedLine("invalid model ID", 1),
              "model reload failed: invalid model ID; keeping 1 model");
}

TEST(Settings, DrainTimeoutIsWholeSecondsOrADuration) {
    struct row {
        const char* text;
        std::optional<milliseconds> want;  // nullopt: invalid
    };
    const std::vector<row> rows = {
        {"", 0ms},
        {"0", 0ms},
        {"000", 0ms},
        {"0s", 0ms},
        {"30", 30s},
        {"030", 30s},
        {"86400", 86400s},
        {"30s", 30s},
        {"2m", 120s},
        {"1h", 3600s},
        {"1m30s", 90s},
        {"1.5m", 90s},
        {".5s", 500ms},
        {"2.s", 2s},
        {"250ms", 250ms},
        {"1s500ms", 1500ms},
        {"24h", 86400s},
        {"1ms", 1ms},
        {"0.0s", 0ms},
        {"0.6ms", std::nullopt},  // not zero, and below the millisecond the value is kept in
        {"0.0004s", std::nullopt},
        {"86401", std::nullopt},
        {"24h1ms", std::nullopt},
        {"999999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"10x", std::nullopt},
        {"30S", std::nullopt},
        {" 30", std::nullopt},
        {"30 ", std::nullopt},
        {"30 s", std::nullopt},
        {"1m30", std::nullopt},
        {"s", std::nullopt},
        {".s", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\"");
        EXPECT_EQ(parseDuration(r.text), r.want);
    }
}

// Each duration setting refuses a value below its minimum as written, before it is rounded to
// the millisecond: a value that rounds to zero must not become "off" or "never", and one that
// rounds up to the minimum is still below it.
TEST(Settings, DurationsBelowTheirMinimumAreRefusedBeforeRounding) {
    struct row {
        const char* name;
        const char* value;
        std::string_view error;  // empty: accepted
    };
    const std::vector<row> rows = {
        {"DRAIN_TIMEOUT", "0.4ms", drainTimeoutError},
        {"DRAIN_TIMEOUT", "0.0004s", drainTimeoutError},
        {"DRAIN_TIMEOUT", "1ms", ""},
        {"DRAIN_TIMEOUT", "0s", ""},
        {"UPSTREAM_HEADER_TIMEOUT", "0.4ms", headerTimeoutError},
        {"UPSTREAM_HEADER_TIMEOUT", "1ms", ""},
        {"REQUEST_TIMEOUT", "0.0004s", requestTimeoutError},
        {"REQUEST_TIMEOUT", "1ms", ""},
        {"UPSTREAM_WAIT", "0.4ms", upstreamWaitError},
        {"UPSTREAM_WAIT", "0.00001m", upstreamWaitError},
        {"UPSTREAM_WAIT", "1ms", ""},
        {"UPSTREAM_WAIT", "0", ""},
        {"UPSTREAM_CHECK_INTERVAL", "0.4ms", checkIntervalError},
        {"UPSTREAM_CHECK_INTERVAL", "0.0004s", checkIntervalError},
        {"UPSTREAM_CHECK_INTERVAL", "999ms", checkIntervalError},
        {"UPSTREAM_CHECK_INTERVAL", "999.6ms", checkIntervalError},
        {"UPSTREAM_CHECK_INTERVAL", "0.9999s", checkIntervalError},
        {"UPSTREAM_CHECK_INTERVAL", "1s", ""},
        {"UPSTREAM_CHECK_INTERVAL", "1000ms", ""},
        {"UPSTREAM_CHECK_INTERVAL", "0", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        auto got = readSettings(
            [&](const char* name) { return std::string(name) == r.name ? r.value : ""; }, 1);
        if (r.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<envSettings>(got)) << std::get<std::string>(got);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), r.error);
        }
    }
    // With a health path, a sub-millisecond interval is named as such, not as a missing one.
    auto got = readSettings(
        [](const char* name) -> std::string {
            if (std::string(name) == "UPSTREAM_CHECK_INTERVAL") return "0.4ms";
            if (std::string(name) == "UPSTREAM_HEALTH_PATH") return "/health";
            return "";
        },
        1);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), checkIntervalError);
}

// The health path is put after the upstream's base URL: nothing in it may change where the
// request goes (another host, a fragment) or break the request line.
TEST(Settings, HealthPathIsAPlainAbsolutePath) {
    for (const char* ok :
         {"/health", "/api/v1/ready?full=1&x=y", "/%41b", "/a:b@c/d-e_f~g.h", "/", "/?"})
        EXPECT_TRUE(validHealthPath(ok)) << ok;
    for (const char* bad : {"", "health", "//evil.example/x", "@evil.example/x", "/a#b", "/a b",
                            "/%4", "/%zz", "/a\x01", "/a\r\nX: y", "/a\\b", "/a\"b", "/a<b>"})
        EXPECT_FALSE(validHealthPath(bad)) << bad;
    EXPECT_TRUE(validHealthPath("/" + std::string(1023, 'a')));
    EXPECT_FALSE(validHealthPath("/" + std::string(1024, 'a')));
}

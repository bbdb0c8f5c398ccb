// The proxy link end to end: the real executable against a fake proxy (raw
// WebSocket frames) and a fake upstream. Covers the opening handshake, the
// hello, admission and refusal, request streaming and cancel, outbound
// framing, inbound framing rules and close handling, keep-alive, lost and
// stalled proxies, TLS, and signals while the link is busy.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

using linkrig::about;
using linkrig::advertised;
using linkrig::cancelMsg;
using linkrig::chatBody;
using linkrig::chunkBytes;
using linkrig::chunkPrefix;
using linkrig::disconnectedLine;
using linkrig::doneMsg;
using linkrig::errorMsg;
using linkrig::expectServed;
using linkrig::failedLine;
using linkrig::hasChunk;
using linkrig::helloMsg;
using linkrig::invalidLine;
using linkrig::logCount;
using linkrig::msgs;
using linkrig::quote;
using linkrig::requestMsg;
using linkrig::rid;
using linkrig::rig;
using linkrig::rigOptions;
using linkrig::startRig;
using linkrig::startUpstream;
using linkrig::upstream;
using linkrig::upstreamBytes;
using linkrig::waitChatsAbandoned;
using linkrig::waitExact;
using linkrig::waitHello;
using linkrig::waitLog;
using linkrig::waitMsgs;

// An upstream, the fake proxy and the connector with `o`, once the hello has arrived on the
// first link; empty (and a failure recorded) otherwise.
std::unique_ptr<rig> startLinked(rigOptions o = {}) {
    // Read before the call because `o` is moved in the same argument list, and the order in which
    // arguments are evaluated is unspecified.
    const int capacity = o.concurrency;
    // The hello waited for carries the concurrency the connector is started with, so a caller that
    // sets 3 gets a rig only if the connector announces 3.
    return linkrig::startLinked(upstream(), helloMsg(capacity), std::move(o));
}

// Requests `ids` on the first link, the first for model m-a, the second for m-b, each stream
// held after its first event at a gate that never opens; true once each has sent a chunk.
bool holdStreams(fakeProxy::server& px, const std::vector<std::string>& ids) {
    // The model index is `i % 2`, so a third id would go to m-a again. The connector needs at
    // least as many slots as there are ids: a request refused for lack of a slot sends no chunk,
    // and the wait below would then run out and return false.
    for (size_t i = 0; i < ids.size(); ++i)
        if (!fakeProxy::sendText(
                px, 0, requestMsg(ids[i], chatBody(advertised[i % 2], ",\"gate\":\"never\""))))
            return false;
    // The gate holds a stream after its first event, so a chunk proves that the request was
    // admitted and its upstream exchange is under way, while the stream cannot end by itself.
    // Tests that cancel, reset or signal rely on that state.
    return waitMsgs(px, 0, [&](const msgs& ms) {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return hasChunk(ms, id); });
    });
}

}  // namespace

// ---- Opening handshake ----

TEST(Link, OpeningRequestIsExactAndKeyIsFreshPerDial) {
    // The key has blanks and tabs on both sides and the URL has an empty query and a fragment. The
    // expected request shows what must become of them: the key goes out trimmed, the bare "?"
    // stays in the target and "#frag" is dropped.
    auto up = startUpstream();
    ASSERT_TRUE(up);
    auto r =
        startRig(*up, {.key = " \tsk-abc \t", .proxyUrl = "ws://localhost:{port}/v1/supply?#frag"});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(waitHello(px, 0));
    // Closing the first link makes the connector dial again, which gives a second opening request
    // to compare with the first. The longer limit on the next hello leaves room for the wait
    // before the redial.
    fakeProxy::closeConnection(px, 0);
    ASSERT_TRUE(waitHello(px, 1, 1, 15s));

    // The first request the upstream got supplies the expected User-Agent, so the test demands the
    // same value on both sides without spelling it out here.
    auto models = mockllm::requests(*up);
    ASSERT_FALSE(models.empty());
    auto ua = mockllm::headerValue(models[0], "User-Agent");
    ASSERT_TRUE(ua);

    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        std::string head = fakeProxy::connection(px, i).openingRequest;
        std::regex keyLine("\r\nSec-WebSocket-Key: ([A-Za-z0-9+/=]+)\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(head, m, keyLine)) << head;
        std::string key = m[1];
        auto raw = fakeProxy::unbase64(key);
        ASSERT_TRUE(raw);
        // RFC 6455 asks for a nonce of 16 bytes, so the decoded length is checked and not just the
        // base64 alphabet that the pattern allows.
        EXPECT_EQ(raw->size(), 16u);
        keys.push_back(key);
        // The whole head is compared, so an added, missing or reordered header fails the test. The
        // key differs on each run and is therefore put back in from the head itself, as is the
        // port the proxy was given.
        EXPECT_EQ(head,
                  "GET /v1/supply? HTTP/1.1\r\n"
                  "Host: localhost:" +
                      std::to_string(fakeProxy::port(px)) +
                      "\r\n"
                      "User-Agent: " +
                      *ua +
                      "\r\n"
                      "Authorization: Bearer sk-abc\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Key: " +
                      key +
                      "\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "Upgrade: websocket\r\n\r\n");
    }
    EXPECT_NE(keys[0], keys[1]);
}

// A dial counts as failed when the status is not 101 or when one of the checked parts of a 101
// answer is wrong. The connector must then log one failure, send no frame on that connection and
// dial again.
TEST(Link, BadUpgradeAnswersFailTheDial) {
    using fakeProxy::upgradeAnswer;
    auto up = startUpstream();
    ASSERT_TRUE(up);
    const std::vector<std::pair<const char*, upgradeAnswer>> cases = {
        {"401", upgradeAnswer::unauthorized},
        {"wrong accept key", upgradeAnswer::wrongAcceptKey},
        {"no Upgrade token", upgradeAnswer::noUpgradeToken},
        {"no Connection token", upgradeAnswer::noConnectionToken},
    };
    // All at once: each connector fails its first dial and is accepted on the next.
    std::vector<std::unique_ptr<rig>> rigs;
    for (auto& [name, answer] : cases) {
        rigOptions o;
        // The lambda is called for later dials, after this iteration has ended, so it holds its
        // own copy of the answer. Its argument is the connection's index: 0 gets the bad answer, 1
        // and later are accepted.
        o.proxy.answer = [a = answer](int i) { return i == 0 ? a : upgradeAnswer::accept; };
        rigs.push_back(startRig(*up, o));
        ASSERT_TRUE(rigs.back());
    }
    // The checks run in a second loop, after all the connectors have been started, so their waits
    // before redialling overlap instead of adding up.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto& r = *rigs[i];
        EXPECT_TRUE(waitLog(r.child, failedLine, 1, 10s)) << r.child.err;
        EXPECT_TRUE(waitHello(*r.px, 1, 1, 10s));
        auto rs = fakeProxy::connections(*r.px);
        EXPECT_TRUE(rs.at(0).frames.empty());  // no hello after a failed upgrade
        // Counted after the second hello has arrived, so a further failure between the two dials
        // would show as a count of 2.
        EXPECT_EQ(logCount(r.child, failedLine), 1u);
    }
}

// Header names and the Upgrade and Connection tokens are case-insensitive in HTTP. With no failure
// logged and the hello on connection 0, the first dial itself was accepted, not a retry.
TEST(Link, UpgradeTokensAndHeaderNamesIgnoreCase) {
    auto up = startUpstream();
    ASSERT_TRUE(up);
    rigOptions o;
    o.proxy.answer = [](int) { return fakeProxy::upgradeAnswer::acceptOddCase; };
    auto r = startRig(*up, o);
    ASSERT_TRUE(r);
    ASSERT_TRUE(waitHello(*r->px, 0));
    EXPECT_EQ(logCount(r->child, failedLine), 0u);
}

// The proxy takes the connection and reads the request but does not answer, so the dial can end
// only through the connector's own time limit.
TEST(Link, SilentUpgradeFailsAfterTenSeconds) {
    auto up = startUpstream();
    ASSERT_TRUE(up);
    rigOptions o;
    o.proxy.answer = [](int i) {
        return i == 0 ? fakeProxy::upgradeAnswer::silent : fakeProxy::upgradeAnswer::accept;
    };
    auto r = startRig(*up, o);
    ASSERT_TRUE(r);
    // The clock starts once the proxy has read the opening request. That leaves the connector's
    // start and its model listing out of the measured time.
    ASSERT_TRUE(fakeProxy::waitUntil(
        *r->px, [](auto& rs) { return !rs.empty() && !rs[0].openingRequest.empty(); }, 10s));
    auto asked = steady_clock::now();
    ASSERT_TRUE(waitLog(r->child, failedLine, 1, 20s));
    auto waited = steady_clock::now() - asked;
    // The 10-second limit runs from the start of the dial, a moment before the request.
    EXPECT_GE(waited, 9s);
    // The log wait above allows 20 s, more than this bound, so a dial that gives up at 15 s, say,
    // is reported here as too slow and the test still goes on to check the redial.
    EXPECT_LE(waited, 13s);
    EXPECT_TRUE(waitHello(*r->px, 1, 1, 10s));
}

// ---- Hello ----

TEST(Link, HelloIsOneMaskedTextFrame) {
    auto r = startLinked({.concurrency = 3});
    ASSERT_TRUE(r);
    auto c = fakeProxy::connection(*r->px, 0);
    // One message in one frame: the exact counts rule out a fragmented hello and also anything
    // else sent before the proxy has spoken.
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], helloMsg(3));
    ASSERT_EQ(c.frames.size(), 1u);
    const auto& f = c.frames[0];
    EXPECT_EQ(f.op, fakeProxy::opText);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.rsv, 0);
    EXPECT_TRUE(f.masked);
    // The warning about "ws" is the only line before the first connection ends.
    ASSERT_TRUE(waitForStderr(r->child, "\n", 5s));
    auto lines = stderrLines(r->child);
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, which leaves whatever the log puts in front of the
    // message open.
    EXPECT_TRUE(lines[0].ends_with(" WARNING: ws is unencrypted; use only for local development"));
}

// ---- Admission and refusal ----

TEST(Link, CapacityOneRefusesASecondRequestUntilTheFirstIsDone) {
    auto r = startLinked({.concurrency = 1});
    ASSERT_TRUE(r);
    auto& px = *r->px;

    std::string a = rid('a'), b = rid('b'), c = rid('c');
    // Request a holds the single slot for as long as gate "ga" is shut. That makes the refusal of
    // b certain and not a matter of timing.
    std::string bodyA = chatBody("m-a", ",\"gate\":\"ga\"");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, bodyA)));
    // The chunk shows that a has been admitted before b is sent.
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) { return hasChunk(ms, a); }));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(b, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, errorMsg(b)));

    mockllm::openGate(*r->up, "ga");
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    // Sent right after a's done has been read, so the slot must already be free. Five tokens
    // instead of the default three make c's stream differ from a's, so bytes mixed up between the
    // two would show.
    std::string bodyC = chatBody("m-b", ",\"tokens\":5");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(c, bodyC)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(c)));

    auto ms = fakeProxy::connection(px, 0).messages;
    expectServed(ms, a, bodyA);
    expectServed(ms, c, bodyC);
    // The error is the only message that names b: no chunk came before it and no done after it.
    EXPECT_EQ(about(ms, b), msgs{errorMsg(b)});
    // The refused request never reached the upstream.
    EXPECT_EQ(mockllm::requests(*r->up).size(), 3u);  // model list, a, c
}

// A hub that sends the next request the moment it reads a request's last
// message always finds the slot free: the slot is given back as soon as that
// message holds its place in the write order, not once its write has ended.
TEST(Link, HubRefillingOnEveryDoneIsNeverRefused) {
    constexpr int capacity = 8;
    constexpr int total = 2000;
    // The proxy's reply callback changes these while the test thread polls them, hence atomics.
    // They and `idFor` are declared before the rig, so they outlive it; the callback refers to
    // them until the rig is gone.
    std::atomic<int> sent{0}, done{0}, refused{0};
    // Pads the number with 'f' to the 64 bytes an id must have: 7 becomes 63 'f' and "7", 1999
    // becomes 60 'f' and "1999". The padding letter is not a digit, so different numbers give
    // different ids.
    auto idFor = [](int n) {
        std::string digits = std::to_string(n);
        return std::string(64 - digits.size(), 'f') + digits;
    };
    rigOptions o{.concurrency = capacity};
    // Keeps the connector exactly full: the hello brings 8 requests, and each done or error brings
    // one more. Replies are given on connection 0 only, so after a lost link the counts stop short
    // of the total and the test fails.
    o.proxy.reply = [&](int index, const std::string& m) {
        std::vector<std::string> next;
        if (index != 0) return next;
        int want = 0;
        if (m.starts_with("{\"type\":\"hello\"")) want = capacity;
        if (m.starts_with("{\"type\":\"done\"")) {
            ++done;
            want = 1;
        }
        // A refusal also counts as an end and is refilled. The run therefore reaches its total
        // even when requests are refused, and the final check can say how many were.
        if (m.starts_with("{\"type\":\"error\"")) {
            ++refused;
            want = 1;
        }
        // The counter also moves on when nothing is left to send. 8 steps for the hello and one
        // for each of 2000 ends bring it to 2008, while only the numbers 0 to 1999 become
        // requests.
        for (int i = 0; i < want; ++i)
            if (int n = sent++; n < total)
                next.push_back(requestMsg(idFor(n), chatBody("m-a", ",\"tokens\":1")));
        return next;
    };
    auto r = startLinked(std::move(o));
    ASSERT_TRUE(r);
    auto end = steady_clock::now() + 120s;
    // Polling ends at the total or after 120 s; the equality below tells the two apart.
    while (done + refused < total && steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done + refused, total);
    EXPECT_EQ(refused, 0);
}

// Sends bad requests back to back and then two good ones on the same link. A refusal must name its
// request, leave the connection open and give up any slot: there are far more refusals than the 4
// slots, and the good requests are still served.
TEST(Link, RequestsFailingAdmissionGetAnErrorAndTheLinkGoesOn) {
    auto r = startLinked({.concurrency = 4});
    ASSERT_TRUE(r);
    auto& px = *r->px;

    // Fills the body up to exactly 1 MiB: what `chatBody` gives with an empty pad, plus `big`,
    // makes 1048576 bytes. `overLimit` has one 'p' more, so the two bodies lie on either side of
    // the limit.
    std::string big(1048576 - chatBody("m-a", ",\"pad\":\"\"").size(), 'p');
    std::string atLimit = chatBody("m-a", ",\"pad\":\"" + big + "\"");
    std::string overLimit = chatBody("m-a", ",\"pad\":\"" + big + "p\"");
    ASSERT_EQ(atLimit.size(), 1048576u);
    struct refusal {
        const char* name;
        std::string id, body;
    };
    // Each case has an id made of a character of its own, which lets `about` sort the answers by
    // case. In the first two the id itself is at fault, at one byte less and one byte more than
    // 64.
    const std::vector<refusal> refused = {
        {"id of 63 bytes", rid('1', 63), chatBody()},
        {"id of 65 bytes", rid('2', 65), chatBody()},
        {"model in capitals", rid('3'), chatBody("M-A")},
        {"model with a leading space", rid('4'), chatBody(" m-a")},
        {"model with a trailing space", rid('5'), chatBody("m-a ")},
        {"model not advertised", rid('6'), chatBody("m-c")},
        {"model missing", rid('7'), "{\"stream\":true}"},
        {"model null", rid('8'), "{\"model\":null}"},
        {"body not JSON", rid('9'), "model m-a"},
        {"body with text after the JSON", rid('A'), chatBody() + " x"},
        {"model a number", rid('B'), "{\"model\":1}"},
        {"body over 1 MiB", rid('C'), overLimit},
    };
    for (auto& c : refused)
        ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(c.id, c.body))) << c.name;
    // A request without an id is refused with an error that has no "id" member.
    ASSERT_TRUE(
        fakeProxy::sendText(px, 0, "{\"type\":\"request\",\"body\":" + quote(chatBody()) + "}"));
    // These follow the refused requests on the same connection, so their being served shows that
    // none of the refusals ended the link or used up the slots.
    std::string good = rid('z'), limit = rid('y');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(good, chatBody("m-b"))));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(limit, atLimit)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(good)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(limit)));

    auto ms = fakeProxy::connection(px, 0).messages;
    for (auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Exactly one message per refused id, and the id comes back as it was sent, even when its
        // length is what was wrong.
        EXPECT_EQ(about(ms, c.id), msgs{errorMsg(c.id)});
    }
    // The error without an id ends in a newline like the other messages. Exactly one is expected,
    // from the request that had no "id" member; the requests with a bad id must not add to it.
    EXPECT_EQ(std::count(ms.begin(), ms.end(), "{\"type\":\"error\"}\n"), 1);
    expectServed(ms, good, chatBody("m-b"));
    expectServed(ms, limit, atLimit);
    // The body at the limit reached the upstream unchanged.
    bool seen = false;
    for (auto& rq : mockllm::requests(*r->up))
        seen = seen || rq.body == atLimit;
    EXPECT_TRUE(seen);
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

// With two slots the second request would fit, so its refusal can come only from the id being in
// use. The refusal carries the same id as the running request, which must go on streaming
// regardless.
TEST(Link, DuplicateIdIsRefusedAndTheFirstContinues) {
    auto r = startLinked({.concurrency = 2});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('d');
    std::string body = chatBody("m-a", ",\"gate\":\"gd\",\"tokens\":6");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, body)));
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) { return hasChunk(ms, a); }));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, errorMsg(a)));
    mockllm::openGate(*r->up, "gd");
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    // Taken after the done has arrived, so it holds the complete exchange. The refusal was waited
    // for above, so the search below finds it and the erase has a valid position.
    msgs mine = about(fakeProxy::connection(px, 0).messages, a);
    // chunk(s), the refusal, more chunks, done: the first request's bytes are whole.
    mine.erase(std::find(mine.begin(), mine.end(), errorMsg(a)));
    // One refusal was just removed, so none left means that exactly one was sent.
    EXPECT_EQ(std::count(mine.begin(), mine.end(), errorMsg(a)), 0);
    // Compares the joined chunks with the full plan of the first request, 6 tokens and not the
    // default 3. Bytes lost at the refusal, or added by the second request, would show here.
    EXPECT_EQ(chunkBytes(mine, a), upstreamBytes(body));
    EXPECT_EQ(mine.back(), doneMsg(a));
    // The id is free again once the request has ended.
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody())));
    // The done of the first run is still in the record, so waiting for the message itself would
    // succeed at once. Only a second copy shows that the reused id was served.
    ASSERT_TRUE(waitMsgs(
        px, 0, [&](const msgs& ms) { return std::count(ms.begin(), ms.end(), doneMsg(a)) == 2; }));
}

// The two log lines separate two kinds of bad message. JSON that parses but has no accepted kind,
// `null` included, is logged as invalid; text that does not parse, or an id of the wrong type, is
// logged as a disconnect. Both end the link without a close frame.
TEST(Link, MessagesThatEndTheConnection) {
    auto up = startUpstream();
    ASSERT_TRUE(up);
    struct ending {
        const char* name;
        std::string payload;
        std::string line;
    };
    const std::vector<ending> cases = {
        {"kind ping", "{\"type\":\"ping\"}", invalidLine},
        {"kind hello", "{\"type\":\"hello\",\"version\":1}", invalidLine},
        {"kind in capitals", "{\"type\":\"Request\",\"id\":\"x\"}", invalidLine},
        {"no kind", "{\"id\":\"x\"}", invalidLine},
        {"null", "null", invalidLine},
        {"id a number", "{\"type\":\"cancel\",\"id\":5}", disconnectedLine},
        {"not JSON", "request", disconnectedLine},
        {"truncated JSON", "{\"type\":\"cancel\"", disconnectedLine},
        {"empty message", "", disconnectedLine},
    };
    // One connector for each case, since a case ends the connection. Starting, sending and
    // checking are separate loops so that the waits before redialling run side by side.
    std::vector<std::unique_ptr<rig>> rigs;
    for (size_t i = 0; i < cases.size(); ++i) {
        rigs.push_back(startRig(*up));
        ASSERT_TRUE(rigs.back());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(waitHello(*rigs[i]->px, 0)) << cases[i].name;
        ASSERT_TRUE(fakeProxy::sendText(*rigs[i]->px, 0, cases[i].payload));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& r = *rigs[i];
        EXPECT_TRUE(waitLog(r.child, cases[i].line, 1, 10s)) << r.child.err;
        EXPECT_TRUE(waitHello(*r.px, 1, 1, 10s));
        auto c0 = fakeProxy::connection(*r.px, 0);
        EXPECT_EQ(c0.end, fakeProxy::connEnd::peerClosed);
        EXPECT_TRUE(c0.closes.empty());  // the client never closes with a frame of its own
        // The hello alone: a bad message gets no error reply before the connection ends.
        EXPECT_EQ(c0.messages, msgs{helloMsg(1)});
        EXPECT_EQ(stderrLines(r.child).size(), 2u);  // the ws warning and this line
    }
}

// ---- Request flow ----

TEST(Link, ChunksCarryTheUpstreamBytesAndDoneCarriesUsage) {
    auto r = startLinked({.concurrency = 2});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b');
    std::string bodyA =
        chatBody("m-a", ",\"tokens\":40,\"messages\":[{\"content\":\"<\\u00e9>\"}]");
    // A comment of 40000 bytes is longer than the 32768 bytes one chunk may hold, so each must be
    // split over at least two chunks and still join up to the same bytes.
    std::string bodyB = chatBody("m-b", ",\"tokens\":2,\"fat\":40000,\"fatCount\":2");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, bodyA)));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(b, bodyB)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(b)));
    auto ms = fakeProxy::connection(px, 0).messages;
    expectServed(ms, a, bodyA);
    expectServed(ms, b, bodyB);
    // The model listing is in the record too, so only chat requests are kept. The two run at the
    // same time and may arrive in either order, hence a search for each body and no comparison by
    // position.
    std::vector<std::string> bodies;
    for (auto& rq : mockllm::requests(*r->up))
        if (rq.target == "/v1/chat/completions") bodies.push_back(rq.body);
    EXPECT_EQ(bodies.size(), 2u);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), bodyA), bodies.end());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), bodyB), bodies.end());
}

// The proxy must get an error as the request's last message, and the upstream must see its
// connection ended by the client. The gate never opens, so neither can come from the stream
// finishing.
TEST(Link, CancelEndsARunningRequestAndAbortsItsUpstreamExchange) {
    auto r = startLinked({.concurrency = 2});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a');
    ASSERT_TRUE(holdStreams(px, {a}));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, cancelMsg(a)));
    ASSERT_TRUE(waitExact(px, 0, errorMsg(a)));
    EXPECT_TRUE(waitChatsAbandoned(*r->up, 1, 10s));
    // A second cancel for it and one for an id never seen change nothing.
    ASSERT_TRUE(fakeProxy::sendText(px, 0, cancelMsg(a)));
    ASSERT_TRUE(fakeProxy::sendText(px, 0, cancelMsg(rid('q'))));
    // Request b goes out after both extra cancels on the same connection, so once it is done the
    // connector has read them. That gives the checks below their meaning: one error for a and
    // nothing for the unknown id.
    std::string b = rid('b');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(b, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(b)));
    auto ms = fakeProxy::connection(px, 0).messages;
    msgs mine = about(ms, a);
    EXPECT_EQ(mine.back(), errorMsg(a));
    EXPECT_EQ(std::count(mine.begin(), mine.end(), errorMsg(a)), 1);
    EXPECT_TRUE(about(ms, rid('q')).empty());
    expectServed(ms, b, chatBody());
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

// ---- Outbound framing ----

TEST(Link, LongMessagesGoOutIn4096ByteFramesWithFreshMasks) {
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('f');
    // A 30000-byte comment cannot fit in one 4096-byte frame, so the long messages needed here are
    // certain to occur.
    std::string body = chatBody("m-a", ",\"fat\":30000,\"fatCount\":3");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, body)));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    auto c = fakeProxy::connection(px, 0);
    expectServed(c.messages, a, body);
    size_t multi = 0;
    for (size_t m = 0; m < c.messages.size(); ++m) {
        const auto& idx = c.messageFrames[m];
        size_t n = idx.size();
        // Rounds up to whole frames: 4096 bytes give 8191 / 4096 = 1 frame and 4097 bytes give
        // 8192 / 4096 = 2. A message that fills its last frame must not be followed by an empty
        // one.
        ASSERT_EQ(n, (c.messages[m].size() + 4095) / 4096) << m;
        std::set<uint32_t> keys;
        for (size_t i = 0; i < n; ++i) {
            const auto& f = c.frames[idx[i]];
            // Only the first frame names the type; the later ones are continuations, and FIN is
            // set on the last alone. A message of one frame is both first and last.
            EXPECT_EQ(f.op, i == 0 ? fakeProxy::opText : fakeProxy::opCont);
            EXPECT_EQ(f.fin, i + 1 == n);
            EXPECT_EQ(f.rsv, 0);
            EXPECT_TRUE(f.masked);
            if (i + 1 < n) {
                EXPECT_EQ(f.length, 4096u);
            }
            keys.insert(f.maskKey);
        }
        // The set drops repeats, so a size of `n` means that no two frames of this message share a
        // mask.
        EXPECT_EQ(keys.size(), n);
        if (n > 1) ++multi;
    }
    EXPECT_GE(multi, 3u);  // each fat event rides in a message of several frames
    // Frames of different messages never interleave: the frame list is the
    // messages' frames, one message after the other.
    size_t next = 0;
    // Works because the test sends no ping: a pong takes a place in the frame list but belongs to
    // no message, and would shift the count.
    for (auto& idx : c.messageFrames)
        for (size_t i : idx)
            EXPECT_EQ(i, next++);
}

// ---- Inbound framing ----

TEST(Link, InboundMessagesInEveryAcceptedForm) {
    // Seven requests are sent before any is waited for, so there must be a slot for each of them;
    // with fewer, some could be refused for a reason this test is not about.
    auto r = startLinked({.concurrency = 8});
    ASSERT_TRUE(r);
    auto& px = *r->px;

    // Fragmented, with a ping between the fragments.
    std::string a = rid('a');
    // The sizes give the leading fragments and the rest forms the last one: 7 bytes, 30 bytes,
    // then the remainder. The ping goes between the first two, where RFC 6455 allows control
    // frames.
    auto parts = fakeProxy::fragments(fakeProxy::opText, requestMsg(a, chatBody()), {7, 30});
    ASSERT_EQ(parts.size(), 3u);
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, parts[0]));
    ASSERT_TRUE(fakeProxy::sendPing(px, 0, "mid-message"));
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, parts[1] + parts[2]));
    // Binary, and with a continuation of zero bytes at the end.
    std::string b = rid('b');
    auto bparts = fakeProxy::fragments(fakeProxy::opBinary, requestMsg(b, chatBody()), {50});
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, bparts[0] + bparts[1]));
    std::string c = rid('c');
    std::string cmsg = requestMsg(c, chatBody());
    // The two sizes use up the whole message, so the third fragment is empty and only carries the
    // FIN. The message counts as complete when that frame arrives, not when the JSON does.
    auto cparts = fakeProxy::fragments(fakeProxy::opText, cmsg, {10, cmsg.size() - 10});
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, cparts[0] + cparts[1] + cparts[2]));
    // Text after the first JSON value in the same message is ignored.
    std::string d = rid('d');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(d, chatBody()) + " trailing {junk"));
    // Longer length forms than needed.
    std::string e = rid('e'), f = rid('f');
    ASSERT_TRUE(fakeProxy::sendRaw(
        px, 0, fakeProxy::buildFrame({.payload = requestMsg(e, chatBody()), .lengthForm = 64})));
    ASSERT_TRUE(fakeProxy::sendRaw(
        px, 0, fakeProxy::buildFrame({.payload = requestMsg(f, chatBody()), .lengthForm = 16})));
    // A message of exactly 2097152 bytes is read (a cancel for an unknown id).
    std::string pad = "{\"type\":\"cancel\",\"id\":\"none\",\"pad\":\"\"}";
    // Cuts off the closing quote and brace, fills in 2097152 - pad.size() times 'x' and puts the
    // two characters back, so the total is exactly 2097152 bytes and the text is still valid JSON.
    std::string huge =
        pad.substr(0, pad.size() - 2) + std::string(2097152 - pad.size(), 'x') + "\"}";
    ASSERT_EQ(huge.size(), 2097152u);
    ASSERT_TRUE(fakeProxy::sendText(px, 0, huge));
    // Also when it comes in fragments.
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, [&] {
        // The fragments hold 1048576, 1 and 1048575 bytes, which again add up to the limit of
        // 2097152. They are joined so that one send carries them all.
        std::string all;
        for (auto& p : fakeProxy::fragments(fakeProxy::opText, huge, {1048576, 1}))
            all += p;
        return all;
    }()));
    // Comes after both messages of the greatest size, so its done shows that they were read to the
    // end and left the link usable.
    std::string g = rid('g');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(g, chatBody())));

    for (auto& id : {a, b, c, d, e, f, g})
        ASSERT_TRUE(waitExact(px, 0, doneMsg(id))) << id[0];
    auto ms = fakeProxy::connection(px, 0).messages;
    for (auto& id : {a, b, c, d, e, f, g})
        expectServed(ms, id, chatBody());
    auto conn = fakeProxy::connection(px, 0);
    EXPECT_EQ(conn.pongs, std::vector<std::string>{"mid-message"});
    EXPECT_TRUE(conn.closes.empty());
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
}

TEST(Link, PongsCarryThePingPayload) {
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    // 125 bytes is the most a control frame may carry. The values i * 7 + 3 run past 255 and wrap
    // when cast, so the payload holds bytes of 0x80 and above that are not valid UTF-8 text.
    std::string longest;
    for (int i = 0; i < 125; ++i)
        longest += static_cast<char>(i * 7 + 3);
    // The length is passed for the third payload because it starts with a zero byte, at which a
    // plain C string would end. The empty payload must get a pong as well.
    const std::vector<std::string> payloads = {"", "abc", std::string("\0\xff\x80", 3), longest};
    for (auto& p : payloads)
        ASSERT_TRUE(fakeProxy::sendPing(px, 0, p));
    // A pong from the proxy is ignored.
    ASSERT_TRUE(fakeProxy::sendRaw(px, 0, fakeProxy::pongFrame("unasked")));
    ASSERT_TRUE(fakeProxy::waitPongs(px, 0, payloads.size(), 10s));
    // Sent after the unasked pong, so its being served shows that the pong did not disturb the
    // link.
    std::string a = rid('a');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    auto c = fakeProxy::connection(px, 0);
    // Comparing the whole list checks the order and that each ping got exactly one pong.
    EXPECT_EQ(c.pongs, payloads);
    for (auto& f : c.frames) {
        if (f.op != fakeProxy::opPong) continue;
        EXPECT_TRUE(f.masked);
        EXPECT_TRUE(f.fin);
    }
}

// Every way the proxy can break the framing rules, or close, ends the
// connection with one close frame from the client; the next connection works.
TEST(Link, ViolationsAndClosesAreAnsweredWithACloseFrame) {
    using fakeProxy::buildFrame;
    using fakeProxy::closeFrame;
    auto up = startUpstream();
    ASSERT_TRUE(up);
    // Builds a close payload: the code in two bytes, high byte first, then the reason. 1002 is
    // 0x03EA and gives the bytes 03 EA.
    auto status = [](int code, std::string_view reason = "") {
        std::string p;
        p += static_cast<char>(code >> 8);
        p += static_cast<char>(code & 0xFF);
        return p + std::string(reason);
    };
    // One byte more than the largest message the connector reads. Split below, it makes frames of
    // 1048576 and 1048577 bytes, each within the limit, so the limit has to apply to the message
    // as a whole.
    std::string justOver(2097153, ' ');
    std::string splitOver;
    for (auto& p : fakeProxy::fragments(fakeProxy::opText, justOver, {1048576}))
        splitOver += p;
    struct violation {
        const char* name;
        std::string bytes;
        std::string closePayload;
    };
    // The expected answers follow four rules. A broken frame gets 1002 with a reason that lists
    // its faults in a fixed order, so rsv = 5 gives "RSV1 set, RSV3 set". A valid close code comes
    // back without the proxy's reason. A close payload of zero or one byte is answered with an
    // empty one. A message over the size limit gets 1009 without a reason.
    const std::vector<violation> cases = {
        {"RSV1", buildFrame({.rsv = 4, .payload = "{}"}), status(1002, "RSV1 set")},
        {"RSV2", buildFrame({.rsv = 2, .payload = "{}"}), status(1002, "RSV2 set")},
        {"RSV3", buildFrame({.rsv = 1, .payload = "{}"}), status(1002, "RSV3 set")},
        {"RSV1 and RSV3", buildFrame({.rsv = 5, .payload = "{}"}),
         status(1002, "RSV1 set, RSV3 set")},
        {"all RSV bits", buildFrame({.rsv = 7, .payload = "{}"}),
         status(1002, "RSV1 set, RSV2 set, RSV3 set")},
        {"RSV2, bad opcode and MASK", buildFrame({.op = 3, .rsv = 2, .mask = true}),
         status(1002, "RSV2 set, bad opcode 3, bad MASK")},
        {"continuation after FIN", buildFrame({.op = 0, .payload = "{}"}),
         status(1002, "continuation after FIN")},
        {"data before FIN",
         buildFrame({.fin = false, .payload = "{"}) + buildFrame({.payload = "{}"}),
         status(1002, "data before FIN")},
        {"binary before FIN",
         buildFrame({.fin = false, .payload = "{"}) + buildFrame({.op = 2, .payload = "{}"}),
         status(1002, "data before FIN")},
        {"bad opcode 3", buildFrame({.op = 3}), status(1002, "bad opcode 3")},
        {"bad opcode 11", buildFrame({.op = 11}), status(1002, "bad opcode 11")},
        {"ping too long", buildFrame({.op = 9, .payload = std::string(126, 'p')}),
         status(1002, "len > 125 for control")},
        {"ping without FIN", buildFrame({.op = 9, .fin = false, .payload = "p"}),
         status(1002, "FIN not set on control")},
        {"close too long and without FIN",
         buildFrame({.op = 8, .fin = false, .payload = std::string(200, 'c')}),
         status(1002, "len > 125 for control, FIN not set on control")},
        {"masked text", buildFrame({.mask = true, .payload = "{}"}), status(1002, "bad MASK")},
        {"close 1005", closeFrame(1005), status(1002, "bad close code 1005")},
        {"close 999", closeFrame(999), status(1002, "bad close code 999")},
        {"close 5000", closeFrame(5000), status(1002, "bad close code 5000")},
        {"close 1004", closeFrame(1004), status(1002, "bad close code 1004")},
        {"close 1006", closeFrame(1006), status(1002, "bad close code 1006")},
        {"close 1014", closeFrame(1014), status(1002, "bad close code 1014")},
        {"close 2999", closeFrame(2999), status(1002, "bad close code 2999")},
        {"close reason not UTF-8", closeFrame(1000, "ok\xff"),
         status(1002, "invalid utf8 payload in close frame")},
        {"close 1000", closeFrame(1000), status(1000)},
        {"close 1000 with a reason", closeFrame(1000, "bye"), status(1000)},
        {"close without status", closeFrame(std::nullopt), ""},
        {"close with one byte", buildFrame({.op = 8, .payload = "\x03"}), ""},
        {"close 1003", closeFrame(1003), status(1003)},
        {"close 1007", closeFrame(1007), status(1007)},
        {"close 1013", closeFrame(1013), status(1013)},
        {"close 3000", closeFrame(3000), status(3000)},
        {"close 4000", closeFrame(4000, "going"), status(4000)},
        {"close 4999", closeFrame(4999), status(4999)},
        {"2097153 bytes", fakeProxy::textFrame(justOver), status(1009)},
        {"2097153 bytes in two frames", splitOver, status(1009)},
    };
    // Several connectors at a time, each with its own fake proxy.
    const size_t batch = 12;
    // The rigs belong to one pass of the loop, so those of one batch are gone before the next
    // batch starts. `i` counts through all cases while `rigs` starts again at zero, hence the
    // index `i - from`.
    for (size_t from = 0; from < cases.size(); from += batch) {
        size_t to = std::min(cases.size(), from + batch);
        std::vector<std::unique_ptr<rig>> rigs;
        for (size_t i = from; i < to; ++i) {
            rigs.push_back(startRig(*up));
            ASSERT_TRUE(rigs.back());
        }
        for (size_t i = from; i < to; ++i) {
            auto& px = *rigs[i - from]->px;
            ASSERT_TRUE(waitHello(px, 0)) << cases[i].name;
            fakeProxy::sendRaw(px, 0, cases[i].bytes);  // may fail once the client has closed
        }
        for (size_t i = from; i < to; ++i) {
            SCOPED_TRACE(cases[i].name);
            auto& r = *rigs[i - from];
            EXPECT_TRUE(fakeProxy::waitCloses(*r.px, 0, 1, 10s));
            EXPECT_TRUE(waitLog(r.child, disconnectedLine, 1, 10s)) << r.child.err;
            EXPECT_TRUE(waitHello(*r.px, 1, 1, 10s));
            auto c0 = fakeProxy::connection(*r.px, 0);
            // Exactly one close, checked after the next hello has arrived, when the first
            // connection is over. The check on its payload needs this entry to exist.
            ASSERT_EQ(c0.closes.size(), 1u);
            EXPECT_EQ(c0.closes[0].payload, cases[i].closePayload);
            for (auto& f : c0.frames) {
                if (f.op != fakeProxy::opClose) continue;
                EXPECT_TRUE(f.masked);
                EXPECT_TRUE(f.fin);
                EXPECT_EQ(f.rsv, 0);
            }
            // The hello alone, so no case got an error message as if its bytes had been a request.
            EXPECT_EQ(c0.messages, msgs{helloMsg(1)});
            EXPECT_EQ(logCount(r.child, disconnectedLine), 1u);
        }
    }
}

// ---- Keep-alive (slow: about a minute each; ctest runs them side by side) ----

TEST(Link, SlowNoPingForSixtySecondsEndsTheConnection) {
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    auto hello = steady_clock::now();
    // Pongs do not count, and neither does a busy connection.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fakeProxy::sendRaw(px, 0, fakeProxy::pongFrame("p" + std::to_string(i))));
        std::this_thread::sleep_for(5s);
    }
    std::string a = rid('a');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    ASSERT_TRUE(fakeProxy::waitEnded(px, 0, 30s));
    auto lasted = fakeProxy::connection(px, 0).ended - hello;
    // Slightly under 60 s is accepted because the test reads its clock after the hello has
    // arrived, a little later than the connector's limit starts to run.
    EXPECT_GE(lasted, 59s);
    EXPECT_LE(lasted, 65s);
    EXPECT_TRUE(waitLog(r->child, disconnectedLine, 1, 5s));
    EXPECT_TRUE(waitHello(px, 1, 1, 10s));
    // Running out of time ends the connection without a close frame, unlike a framing violation.
    EXPECT_TRUE(fakeProxy::connection(px, 0).closes.empty());
}

// Fifteen pings 5 s apart last about 75 s, beyond the 60 s after which a link without pings is
// dropped, so the connection survives only if pings renew the limit.
TEST(Link, SlowPingsKeepTheConnectionAlivePastSixtySeconds) {
    auto r = startLinked();
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::vector<std::string> sent;
    for (int i = 0; i < 15; ++i) {
        sent.push_back("keep-" + std::to_string(i));
        ASSERT_TRUE(fakeProxy::sendPing(px, 0, sent.back()));
        std::this_thread::sleep_for(5s);
    }
    std::string a = rid('a');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, chatBody())));
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a)));
    auto c = fakeProxy::connection(px, 0);
    EXPECT_EQ(c.end, fakeProxy::connEnd::open);
    EXPECT_EQ(c.pongs, sent);
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
    EXPECT_EQ(logCount(r->child, disconnectedLine), 0u);
}

// ---- A proxy that goes away or stops reading ----

TEST(Link, ProxyVanishingMidStreamAbortsTheUpstreamExchanges) {
    auto r = startLinked({.concurrency = 2});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b');
    ASSERT_TRUE(holdStreams(px, {a, b}));
    fakeProxy::resetConnection(px, 0);
    // Both exchanges are held at a gate that never opens, so they can end only because the
    // connector gives them up when its link is lost.
    EXPECT_TRUE(waitChatsAbandoned(*r->up, 2, 10s));
    EXPECT_TRUE(waitLog(r->child, disconnectedLine, 1, 10s));
    ASSERT_TRUE(waitHello(px, 1, 2, 10s));
    // The capacity is 2 and neither a nor b ever sent a last message. If the lost link still held
    // their slots, c would be refused on the new one.
    std::string c = rid('c');
    ASSERT_TRUE(fakeProxy::sendText(px, 1, requestMsg(c, chatBody())));
    ASSERT_TRUE(waitExact(px, 1, doneMsg(c)));
    expectServed(fakeProxy::connection(px, 1).messages, c, chatBody());
}

// The proxy keeps the connection open but stops reading, so no close or reset tells the connector.
// Its own write deadline has to end the link, and with it the upstream exchange.
TEST(Link, StalledProxyIsReplacedAfterTheWriteDeadline) {
    auto up = startUpstream();
    ASSERT_TRUE(up);
    rigOptions o;
    // A small receive buffer makes the connector's writes back up soon after reading stops. The 60
    // comments of 200000 bytes, 12000000 bytes in all, are meant to be more than the buffers along
    // the way can take.
    o.proxy.receiveBuffer = 4096;
    auto r = startRig(*up, o);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(waitHello(px, 0));
    std::string a = rid('a');
    ASSERT_TRUE(fakeProxy::sendText(
        px, 0,
        requestMsg(a, chatBody("m-a", ",\"gate\":\"flood\",\"fat\":200000,\"fatCount\":60"))));
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) { return hasChunk(ms, a); }));
    // Reading stops before the gate opens, so the flood meets a proxy that no longer reads. Were
    // the order reversed, part or all of it could be read first.
    fakeProxy::pauseReading(px, 0, true);
    auto paused = steady_clock::now();
    mockllm::openGate(*up, "flood");
    ASSERT_TRUE(waitLog(r->child, disconnectedLine, 1, 40s));
    auto took = steady_clock::now() - paused;
    EXPECT_GE(took, 9s);  // the 10-second deadline of the message that stalled
    // The deadline belongs to the message that stalls, and earlier ones may still go into buffers,
    // so the bound leaves room well beyond 10 s.
    EXPECT_LE(took, 30s);
    EXPECT_TRUE(waitChatsAbandoned(*up, 1, 10s));
    EXPECT_TRUE(waitHello(px, 1, 1, 10s));
}

// ---- TLS ----

TEST(Link, SecureLinkVerifiesTheProxyAgainstTheTrustedRoots) {
    std::string why;
    auto ca = linkrig::makeTestCa(why);
    ASSERT_TRUE(ca) << why;
    // A reference into `ca`, which therefore has to stay alive while the certificate paths are in
    // use.
    const testPki& pki = ca->pki;
    auto up = startUpstream();
    ASSERT_TRUE(up);
    fakeProxy::options tls{.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey};

    // `SSL_CERT_FILE` names the roots each connector trusts. The first two get the CA behind the
    // proxy's certificate and differ in the URL they dial; the third gets another CA and must
    // fail.
    auto byAddress = startRig(*up, {.proxy = tls, .env = {"SSL_CERT_FILE=" + pki.caCert}});
    auto byName = startRig(*up, {.proxy = tls,
                                 .proxyUrl = "wss://localhost:{port}/supply",
                                 .env = {"SSL_CERT_FILE=" + pki.caCert}});
    // A CA that signed nothing the proxy serves.
    auto untrusted = startRig(*up, {.proxy = tls, .env = {"SSL_CERT_FILE=" + pki.otherCaCert}});
    ASSERT_TRUE(byAddress && byName && untrusted);

    for (auto* r : {byAddress.get(), byName.get()}) {
        ASSERT_TRUE(waitHello(*r->px, 0));
        std::string a = rid('s');
        ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(a, chatBody())));
        ASSERT_TRUE(waitExact(*r->px, 0, doneMsg(a)));
        expectServed(fakeProxy::connection(*r->px, 0).messages, a, chatBody());
        EXPECT_TRUE(stderrLines(r->child).empty()) << r->child.err;  // no "ws" warning
    }
    EXPECT_TRUE(waitLog(untrusted->child, failedLine, 1, 10s)) << untrusted->child.err;
    auto c0 = fakeProxy::connection(*untrusted->px, 0);
    // The dial ends during the TLS handshake, before any HTTP is sent. The opening request carries
    // the key in its Authorization header, so an empty request also means that the key did not go
    // to a proxy that failed verification.
    EXPECT_TRUE(c0.openingRequest.empty());
    EXPECT_TRUE(c0.frames.empty());
}

// Long messages over TLS while the proxy pings, stops reading for a while and
// reads again: every frame whole and in order, each pong answered, the bytes
// exactly the upstream's, on one connection.
TEST(Link, SecureLinkCarriesLongMessagesWithPongsBetween) {
    std::string why;
    auto ca = linkrig::makeTestCa(why);
    ASSERT_TRUE(ca) << why;
    auto up = startUpstream();
    ASSERT_TRUE(up);
    rigOptions o;
    o.proxy = {.tls = true, .certFile = ca->pki.serverCert, .keyFile = ca->pki.serverKey};
    // Set after the assignment above, which replaces all the proxy options at once and would put
    // the buffer size back to its default.
    o.proxy.receiveBuffer = 4096;
    o.env = {"SSL_CERT_FILE=" + ca->pki.caCert};
    auto r = startRig(*up, o);
    ASSERT_TRUE(r);
    auto& px = *r->px;
    ASSERT_TRUE(waitHello(px, 0));
    std::string a = rid('t');
    // The gate lets one chunk through first; then 40 comments of 30000 bytes, 1200000 in all,
    // follow once the proxy has stopped reading.
    std::string body = chatBody("m-a", ",\"gate\":\"more\",\"fat\":30000,\"fatCount\":40");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, requestMsg(a, body)));
    ASSERT_TRUE(waitMsgs(px, 0, [&](const msgs& ms) { return hasChunk(ms, a); }));
    fakeProxy::pauseReading(px, 0, true);
    mockllm::openGate(*up, "more");
    std::vector<std::string> pings;
    // Five pings 100 ms apart keep the proxy from reading for about half a second, far less than
    // the 10 s write deadline, so the link has to survive the pause.
    for (int i = 0; i < 5; ++i) {
        pings.push_back("ping " + std::to_string(i));
        ASSERT_TRUE(fakeProxy::sendPing(px, 0, pings.back()));
        std::this_thread::sleep_for(100ms);
    }
    fakeProxy::pauseReading(px, 0, false);
    ASSERT_TRUE(waitExact(px, 0, doneMsg(a), 30s));
    ASSERT_TRUE(fakeProxy::waitPongs(px, 0, pings.size(), 10s));
    auto c = fakeProxy::connection(px, 0);
    expectServed(c.messages, a, body);
    // Each ping is answered once and in order, although the proxy sent them while it was not
    // reading.
    EXPECT_EQ(c.pongs, pings);
    EXPECT_TRUE(c.closes.empty());
    for (size_t m = 0; m < c.messages.size(); ++m)
        ASSERT_EQ(c.messageFrames[m].size(), (c.messages[m].size() + 4095) / 4096) << m;
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
    // Nothing at all is logged: no "ws" warning, since this link uses TLS, and no disconnect from
    // the pause.
    EXPECT_TRUE(stderrLines(r->child).empty()) << r->child.err;
}

// ---- Signals ----

TEST(Link, SigtermWhileRequestsRunAbortsThemAndExitsZero) {
    auto r = startLinked({.concurrency = 2});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    std::string a = rid('a'), b = rid('b');
    ASSERT_TRUE(holdStreams(px, {a, b}));
    // Without this wait SIGTERM could arrive before the handler is in place; its default action
    // would then kill the process and there would be no exit status 0.
    ASSERT_TRUE(waitSignalsCaught(r->child, 5s));
    waitForStderr(r->child, "\x01never", 200ms);  // reads what was written so far
    // The "ws" warning has been written by now, so the check after the exit compares with this
    // count and not with zero: the shutdown itself must log nothing.
    size_t before = stderrLines(r->child).size();
    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    EXPECT_TRUE(waitChatsAbandoned(*r->up, 2, 5s));
    EXPECT_EQ(stderrLines(r->child).size(), before) << r->child.err;
    EXPECT_TRUE(fakeProxy::waitEnded(px, 0, 5s));
    auto c0 = fakeProxy::connection(px, 0);
    // A shutdown ends the connection without a close frame, and the single connection below shows
    // that the connector does not dial again on its way out.
    EXPECT_TRUE(c0.closes.empty());
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);
    // Nothing more was written for the two requests after their chunks.
    for (auto& id : {a, b})
        for (auto& m : about(c0.messages, id))
            EXPECT_TRUE(m.starts_with(chunkPrefix(id))) << m;
}

// No dial succeeds, so the connector spends its time in waits that grow with each failure. The
// signal must cut such a wait short.
TEST(Link, SigintDuringTheBackoffWaitExitsAtOnce) {
    auto up = startUpstream();
    ASSERT_TRUE(up);
    rigOptions o;
    o.proxy.answer = [](int) { return fakeProxy::upgradeAnswer::unauthorized; };
    auto r = startRig(*up, o);
    ASSERT_TRUE(r);
    // After the third failure the wait is 4 s and more.
    ASSERT_TRUE(waitLog(r->child, failedLine, 3, 20s));
    // Counts the lines up to the third failure; an equal count afterwards shows that the exit
    // logged nothing.
    size_t before = stderrLines(r->child).size();
    auto sent = steady_clock::now();
    sendSignal(r->child, SIGINT);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    // The wait in progress lasts at least 4 s, so an exit in under 3 s comes from the signal and
    // not from the wait running out.
    EXPECT_LT(steady_clock::now() - sent, 3s);
    EXPECT_EQ(stderrLines(r->child).size(), before);
    // Three failures and three connections: no fourth dial was started between the signal and the
    // exit.
    EXPECT_EQ(fakeProxy::connections(*r->px).size(), 3u);
}

// The relay against the fake upstream, in process: what reaches the proxy for
// every kind of answer, how redirects are followed, how a relay that stops
// early or is cancelled ends its exchange, and the per-host connection cap.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "mockllm.hpp"
#include "upstream_fixture.hpp"

using namespace std::chrono_literals;
using uptest::recorder;

namespace {

namespace mk = mockllm;

const std::string completions = "/v1/chat/completions";

bool connectionGone(const mk::connectionRecord& c) {
    return c.end == mk::connEnd::peerClosed || c.end == mk::connEnd::peerReset;
}

// Waits until the fake has seen the client leave connection `id`.
bool clientLeft(const mk::server& s, int id, mk::millis limit = 5000ms) {
    return mk::waitUntil(
        s,
        [id](const mk::snapshot& snap) {
            for (const auto& c : snap.connections)
                if (c.id == id) return connectionGone(c);
            return false;
        },
        limit);
}

std::string event(std::string_view payload) {
    return "data: " + std::string(payload) + "\n\n";
}

std::string usageEvent(int prompt, int completion) {
    return event(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
                 R"(,"completion_tokens":)" + std::to_string(completion) + "}}");
}

const std::string textEvent = event(R"({"id":"c1","choices":[{"delta":{"content":"Hi"}}]})");
const std::string doneEvent = event("[DONE]");

void streamHead(mk::responder& r, std::string contentType = "text/event-stream") {
    mk::sendHead(r, 200, {{"Content-Type", contentType}, {"Transfer-Encoding", "chunked"}});
}

// Cancels `target` once the fake has received a request.
asio::awaitable<void> cancelOnceRequested(const mk::server& s, context root, context target) {
    for (;;) {
        if (!mk::requests(s).empty()) break;
        bool slept = co_await sleepFor(root, 2ms);
        if (!slept) co_return;
    }
    cancel(target);
}

asio::awaitable<void> countedRelay(context root, std::shared_ptr<httpClient> client,
                                   std::string base, recorder& rec, message request,
                                   int& finished) {
    co_await relay(withCancel(root), *client, base, uptest::recordingSend(rec), request);
    ++finished;
}

struct fixture {
    asio::io_context io;
    mk::serverHandle srv;
    std::string base;
    std::shared_ptr<httpClient> client;
    uptest::scopedEnv key{"UPSTREAM_API_KEY", std::nullopt};

    explicit fixture(long maxHostConnections = 4) {
        srv = mk::startServer();
        if (srv) base = mk::baseUrl(*srv);
        client = newHttpClient(io.get_executor(),
                               {.maxHostConnections = maxHostConnections, .headerLimit = 30s});
    }
    ~fixture() {
        client.reset();
        io.restart();
        io.run_for(100ms);  // let transfers still draining go
    }
};

}  // namespace

// Every kind of answer, with what the proxy must see: the chunks (their bytes
// concatenated), then exactly one done or error.
TEST(Relay, AnswersBecomeChunksThenOneFinalMessage) {
    struct row {
        const char* name;
        std::function<void(mk::responder&)> answer;
        std::string final;  // "done" or "error"
        int64_t status;     // of the final message
        std::optional<usage> use;
        std::string chunks;                      // expected bytes of all chunks together
        bool prefixOnly = false;                 // the chunks may stop anywhere within `chunks`
        const char* gateOnFirstChunk = nullptr;  // opened when the first chunk is sent
    };
    const usage u11{11, 8};
    mk::chatStreamOptions plain;
    const std::string plainBody = mk::chatStreamBody(plain);
    auto stream = [](mk::chatStreamOptions o) {
        return [o](mk::responder& r) { mk::answerChatStream(r, o); };
    };
    auto withType = [&](std::string type) {
        mk::chatStreamOptions o;
        o.contentType = std::move(type);
        return o;
    };
    auto lengthFramed = [](std::string body) {
        return [body](mk::responder& r) {
            mk::sendBody(r, 200, {{"Content-Type", "text/event-stream"}}, body);
        };
    };
    mk::chatStreamOptions noUsage;
    noUsage.usage.reset();
    mk::chatStreamOptions noMarker;
    noMarker.done = false;
    mk::chatStreamOptions crlf;
    crlf.lineEnd = "\r\n";
    mk::chatStreamOptions gz;
    gz.gzip = true;
    mk::chatStreamOptions held;
    held.holdOpen = true;
    mk::chatStreamOptions closeDelimited;
    closeDelimited.frame = mk::framing::closeDelimited;
    mk::chatStreamOptions lengthFrame;
    lengthFrame.frame = mk::framing::contentLength;
    mk::chatStreamOptions slow;
    slow.tokens = 3;
    slow.delay = 20ms;
    mk::chatStreamOptions noMarkerClose = noMarker;
    noMarkerClose.frame = mk::framing::closeDelimited;

    std::string beforeMarker;  // every event but the last ("data: [DONE]")
    {
        auto evs = mk::chatStreamEvents(plain);
        for (size_t i = 0; i + 1 < evs.size(); ++i)
            beforeMarker += evs[i];
    }
    const std::string unterminatedMarker = beforeMarker + "data: [DONE]";
    const std::string mib(1048576, 'x');
    const std::string sameRead = textEvent + doneEvent + usageEvent(3, 4);
    const std::string firstRead = usageEvent(1, 2) + doneEvent;
    const std::string gzipped = textEvent + textEvent + textEvent + doneEvent;

    const row rows[] = {
        {"404", [](mk::responder& r) { mk::answer(r, 404, "application/json", R"({"error":1})"); },
         "error", 404, std::nullopt, ""},
        {"500 even with an event-stream type",
         [](mk::responder& r) { mk::answer(r, 500, "text/event-stream", doneEvent); }, "error", 500,
         std::nullopt, ""},
        {"200 with application/json",
         [](mk::responder& r) { mk::answer(r, 200, "application/json", R"({"choices":[]})"); },
         "error", 200, std::nullopt, ""},
        {"200 without a content type", stream(withType("")), "error", 200, std::nullopt, ""},
        {"content type prefix is case-sensitive", stream(withType("Text/Event-Stream")), "error",
         200, std::nullopt, ""},
        {"content type with a character set", stream(withType("text/event-stream; charset=utf-8")),
         "done", 200, u11, plainBody},
        {"chunked stream with usage", stream(plain), "done", 200, u11, plainBody},
        {"stream without usage", stream(noUsage), "done", 200, std::nullopt,
         mk::chatStreamBody(noUsage)},
        {"events paced apart", stream(slow), "done", 200, u11, mk::chatStreamBody(slow)},
        {"CRLF line ends", stream(crlf), "done", 200, u11, mk::chatStreamBody(crlf)},
        {"gzip stream counts decoded bytes", stream(gz), "done", 200, u11, plainBody},
        {"close-delimited body", stream(closeDelimited), "done", 200, u11, plainBody},
        {"content-length body", stream(lengthFrame), "done", 200, u11, plainBody},
        {"marker, then the connection held open", stream(held), "done", 200, u11, plainBody},
        {"marker as last line without a line feed", lengthFramed(unterminatedMarker), "done", 200,
         u11, unterminatedMarker},
        {"stream ends without a marker", stream(noMarker), "error", 0, std::nullopt,
         mk::chatStreamBody(noMarker)},
        {"close-delimited stream ends without a marker", stream(noMarkerClose), "error", 0,
         std::nullopt, mk::chatStreamBody(noMarkerClose)},
        {"two usage records: the second wins",
         lengthFramed(usageEvent(1, 2) + textEvent + usageEvent(5, 6) + doneEvent), "done", 200,
         usage{5, 6}, usageEvent(1, 2) + textEvent + usageEvent(5, 6) + doneEvent},
        {"usage after the marker in the same read counts",
         [&](mk::responder& r) {
             streamHead(r);
             mk::sendChunk(r, sameRead);
             mk::stall(r);
         },
         "done", 200, usage{3, 4}, sameRead},
        {"usage in a later read is not read",
         [&](mk::responder& r) {
             streamHead(r);
             mk::sendChunk(r, firstRead);
             mk::waitGate(r, "later");
             mk::sendChunk(r, usageEvent(7, 7));
             mk::endChunks(r);
         },
         "done", 200, usage{1, 2}, firstRead, false, "later"},
        {"exactly 1 MiB unterminated, then a line feed", lengthFramed(mib + "\n" + doneEvent),
         "done", 200, std::nullopt, mib + "\n" + doneEvent},
        {"connection reset mid-stream",
         [&](mk::responder& r) {
             streamHead(r);
             mk::sendChunk(r, textEvent);
             mk::pause(r, 20ms);
             mk::closeAbruptly(r);
         },
         "error", 0, std::nullopt, textEvent},
        {"chunked body cut before its last chunk",
         [&](mk::responder& r) {
             streamHead(r);
             mk::sendChunk(r, textEvent);
             mk::closeGracefully(r);
         },
         "error", 0, std::nullopt, textEvent},
        {"body shorter than its length",
         [&](mk::responder& r) {
             mk::sendTruncated(r, 200, {{"Content-Type", "text/event-stream"}},
                               textEvent + doneEvent, textEvent.size());
         },
         "error", 0, std::nullopt, textEvent},
        {"corrupt gzip",
         [&](mk::responder& r) {
             mk::sendBody(r, 200,
                          {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}},
                          mk::gzipCorrupt(gzipped));
         },
         // The half before the damage may be relayed; it holds no marker.
         "error", 0, std::nullopt, gzipped.substr(0, gzipped.size() / 2), true},
    };

    // Status lines whose code is not three digits from 100 to 999 fail the
    // exchange, whatever comes after them; a wrapped number must never pass
    // for a 200.
    auto rawHead = [&](std::string statusLine) {
        return [statusLine, body = doneEvent](mk::responder& r) {
            mk::sendRaw(r, statusLine + "\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
        };
    };
    const row statusRows[] = {
        {"status 2^64 + 200", rawHead("HTTP/2 18446744073709551816 OK"), "error", 0, std::nullopt,
         ""},
        {"status 2^64 + 200 on HTTP/1.1", rawHead("HTTP/1.1 18446744073709551816 OK"), "error", 0,
         std::nullopt, ""},
        {"status of eleven digits", rawHead("HTTP/2 99999999999 OK"), "error", 0, std::nullopt, ""},
        {"status of four digits", rawHead("HTTP/2 2000 OK"), "error", 0, std::nullopt, ""},
        {"status below 100", rawHead("HTTP/2 099 OK"), "error", 0, std::nullopt, ""},
        {"status without digits", rawHead("HTTP/2 OK"), "error", 0, std::nullopt, ""},
        {"status without a reason phrase", rawHead("HTTP/1.1 200"), "done", 200, std::nullopt,
         doneEvent},
        {"status 999", rawHead("HTTP/1.1 999 Odd"), "error", 999, std::nullopt, ""},
    };

    // Each table with a pool of its own: a status line that claims HTTP/2 on
    // an HTTP/1.1 connection makes curl 7.88 take the host's connections for
    // multiplexed ones, and the next request may be sent on one still busy.
    auto check = [](fixture& f, const row& r) {
        SCOPED_TRACE(r.name);
        mk::setHandler(*f.srv, [&r](const mk::request&, mk::responder& out) { r.answer(out); });
        recorder rec;
        if (r.gateOnFirstChunk) {
            rec.onSend = [&](const message& m) {
                if (m.type == "chunk") mk::openGate(*f.srv, r.gateOnFirstChunk);
            };
        }
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        const message& last = rec.sent.back();
        EXPECT_EQ(last.type, r.final);
        EXPECT_EQ(last.status, r.status);
        EXPECT_EQ(last.use, r.use);
        if (r.prefixOnly)
            EXPECT_TRUE(r.chunks.starts_with(uptest::chunkBytes(rec.sent)));
        else
            EXPECT_EQ(uptest::chunkBytes(rec.sent), r.chunks);
        EXPECT_TRUE(last.data.empty());
        // A refused answer (it carries a status) is one error and nothing else.
        if (r.final == "error" && r.status != 0) {
            EXPECT_EQ(rec.sent.size(), 1u);
        }
    };
    {
        fixture f;
        ASSERT_TRUE(f.srv);
        for (const auto& r : rows) {
            check(f, r);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    fixture f;
    ASSERT_TRUE(f.srv);
    for (const auto& r : statusRows) {
        check(f, r);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Unterminated text over 1 MiB: the chunk that crossed the limit is forwarded,
// then one error follows, and nothing after it. The line feed that would end
// the long line comes only after the error (or never), so no read can carry
// both.
TEST(Relay, UnterminatedLineOverOneMiBEndsWithAnError) {
    fixture f;
    ASSERT_TRUE(f.srv);
    const std::string body = std::string(1048577, 'y') + "\n" + doneEvent;
    for (bool heldOpen : {false, true}) {
        SCOPED_TRACE(heldOpen ? "held open" : "rest sent after the error");
        mk::setHandler(*f.srv, [&](const mk::request&, mk::responder& r) {
            streamHead(r);
            for (size_t at = 0; at < 1048577; at += 100000)
                mk::sendChunk(
                    r, std::string_view(body).substr(at, std::min<size_t>(100000, 1048577 - at)));
            if (heldOpen) return mk::stall(r);
            mk::waitGate(r, "rest");
            mk::sendChunk(r, std::string_view(body).substr(1048577));
            mk::endChunks(r);
        });
        recorder rec;
        rec.onSend = [&](const message& m) {
            if (m.type == "error") mk::openGate(*f.srv, "rest");
        };
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        ASSERT_GE(rec.sent.size(), 2u);
        EXPECT_EQ(rec.sent.back().type, "error");
        EXPECT_EQ(rec.sent.back().status, 0);
        std::string all = uptest::chunkBytes(rec.sent);
        std::string lastChunk = rec.sent[rec.sent.size() - 2].data;
        EXPECT_GT(all.size(), 1048576u);
        EXPECT_LE(all.size() - lastChunk.size(), 1048576u);
        EXPECT_EQ(all, body.substr(0, all.size()));
        EXPECT_EQ(all.find('\n'), std::string::npos);
    }
}

// A refused send ends the relay at once: nothing more is offered, and the
// upstream exchange ends (the fake sees the client leave).
TEST(Relay, RefusedSendStopsAtOnce) {
    mk::chatStreamOptions o;
    o.tokens = 40;
    o.delay = 20ms;
    for (size_t accepted : {0u, 2u}) {
        SCOPED_TRACE(accepted);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv,
                       [&](const mk::request&, mk::responder& r) { mk::answerChatStream(r, o); });
        recorder rec;
        rec.accepted = accepted;
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_EQ(rec.sent.size(), accepted + 1);
        for (const auto& m : rec.sent)
            EXPECT_EQ(m.type, "chunk");
        EXPECT_TRUE(uptest::settle(f.io, *f.client, 3000ms));
        EXPECT_TRUE(clientLeft(*f.srv, 1));
        EXPECT_EQ(rec.sent.size(), accepted + 1);
    }
}

// A cancelled request context ends the relay with an error and closes its
// connection at once, whether the relay waits for the head or for the body.
TEST(Relay, CancelledContextEndsWithErrorAndClosesTheConnection) {
    for (bool duringBody : {true, false}) {
        SCOPED_TRACE(duringBody ? "waiting for the body" : "waiting for the head");
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, [&](const mk::request&, mk::responder& r) {
            if (!duringBody) return mk::stall(r);
            streamHead(r);
            mk::sendChunk(r, textEvent);
            mk::stall(r);
        });
        context root = newContext(f.io.get_executor());
        context reqCtx = withTimeout(root, 300s);
        recorder rec;
        if (duringBody) {
            rec.onSend = [&](const message& m) {
                if (m.type == "chunk") asio::post(f.io, [reqCtx] { cancel(reqCtx); });
            };
        } else {
            asio::co_spawn(f.io, cancelOnceRequested(*f.srv, root, reqCtx), asio::detached);
        }
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request, reqCtx));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        EXPECT_EQ(rec.sent.back().type, "error");
        EXPECT_EQ(rec.sent.back().status, 0);
        EXPECT_EQ(uptest::chunkBytes(rec.sent), duringBody ? textEvent : "");
        // Closed at once: nothing is left draining.
        EXPECT_EQ(liveTransfers(*f.client), 0u);
        EXPECT_TRUE(clientLeft(*f.srv, 1));
        cancel(root);
    }
}

// The request head of the relay's POST, byte for byte.
TEST(Relay, RequestHeadIsExact) {
    struct row {
        const char* name;
        std::optional<std::string> key;
        bool localhost;  // the base names the host "localhost" instead of 127.0.0.1
        std::string body;
        std::string authorization;  // expected line, or ""
    };
    const std::string twoMiB =
        R"({"model":"mock-model","pad":")" + std::string(2097152 - 32, 'p') + "\"}";
    const row rows[] = {
        {"no key", std::nullopt, false, "", ""},
        {"empty key", "", false, "", ""},
        {"key", "sk-up-123", false, "", "Authorization: Bearer sk-up-123\r\n"},
        {"host as written", "k", true, "", "Authorization: Bearer k\r\n"},
        {"2 MiB body has no Expect", "k", false, twoMiB, "Authorization: Bearer k\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, mk::openAiHandler());
        uptest::scopedEnv key("UPSTREAM_API_KEY", r.key);
        std::string hostPort =
            (r.localhost ? "localhost:" : "127.0.0.1:") + std::to_string(mk::port(*f.srv));
        recorder rec;
        auto request = uptest::chatRequest(r.body);
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, "http://" + hostPort, rec, request));
        EXPECT_EQ(rec.sent.back().type, "done");
        auto reqs = mk::requests(*f.srv);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].rawHead,
                  "POST /v1/chat/completions HTTP/1.1\r\n"
                  "Host: " +
                      hostPort +
                      "\r\n"
                      "User-Agent: " +
                      uptest::libraryUserAgent() +
                      "\r\n"
                      "Content-Length: " +
                      std::to_string(request.body.size()) + "\r\n" + r.authorization +
                      "Content-Type: application/json\r\n"
                      "Accept-Encoding: gzip\r\n"
                      "\r\n");
        EXPECT_EQ(reqs[0].body, request.body);
        EXPECT_FALSE(reqs[0].chunked);
    }
}

// An API key holding a line break makes the request fail before anything is
// sent: the fake sees no connection at all.
TEST(Relay, KeyWithLineBreakFailsBeforeSending) {
    for (const char* bad : {"sk\r\nX-Injected: 1", "sk\nX: 1", "sk\rX", "sk\n"}) {
        SCOPED_TRACE(bad);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, mk::openAiHandler());
        uptest::scopedEnv key("UPSTREAM_API_KEY", std::string(bad));
        recorder rec;
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_EQ(rec.sent.size(), 1u);
        EXPECT_EQ(rec.sent[0].type, "error");
        EXPECT_EQ(rec.sent[0].status, 0);
        EXPECT_EQ(mk::stats(*f.srv).accepted, 0);
        EXPECT_TRUE(mk::requests(*f.srv).empty());
    }
}

// 301, 302 and 303 turn the POST into a GET without body or Content-Type; 307
// and 308 repeat the POST with its body. The redirect's own body is never
// relayed, and a Referer names the previous URL.
TEST(Relay, RedirectsRewriteOrRepeatThePost) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, [status](const mk::request& rq, mk::responder& r) {
            if (rq.target == completions) return mk::answerRedirect(r, status, "/next?x=1");
            mk::answerChatStream(r);
        });
        uptest::scopedEnv key("UPSTREAM_API_KEY", std::string("sk-r"));
        recorder rec;
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        EXPECT_EQ(rec.sent.back().type, "done");
        EXPECT_EQ(uptest::chunkBytes(rec.sent), mk::chatStreamBody());
        auto reqs = mk::requests(*f.srv);
        ASSERT_EQ(reqs.size(), 2u);
        const auto& next = reqs[1];
        std::string hostPort = "127.0.0.1:" + std::to_string(mk::port(*f.srv));
        std::string common =
            "Host: " + hostPort + "\r\nUser-Agent: " + uptest::libraryUserAgent() + "\r\n";
        std::string referer = "Referer: " + f.base + completions + "\r\n";
        if (status <= 303) {
            EXPECT_EQ(next.rawHead, "GET /next?x=1 HTTP/1.1\r\n" + common +
                                        "Authorization: Bearer sk-r\r\n" + referer +
                                        "Accept-Encoding: gzip\r\n\r\n");
            EXPECT_EQ(next.body, "");
        } else {
            EXPECT_EQ(next.rawHead, "POST /next?x=1 HTTP/1.1\r\n" + common +
                                        "Content-Length: " + std::to_string(request.body.size()) +
                                        "\r\nAuthorization: Bearer sk-r\r\n"
                                        "Content-Type: application/json\r\n" +
                                        referer + "Accept-Encoding: gzip\r\n\r\n");
            EXPECT_EQ(next.body, request.body);
        }
    }
}

// A redirect is followed as soon as its head has arrived: its body may come
// later, or never.
TEST(Relay, RedirectFollowedWithoutWaitingForItsBody) {
    for (bool bodyNever : {false, true}) {
        SCOPED_TRACE(bodyNever ? "body never sent" : "body sent later");
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, [&](const mk::request& rq, mk::responder& r) {
            if (rq.target != completions) return mk::answerChatStream(r);
            mk::sendHead(r, 307, {{"Location", "/moved"}, {"Content-Length", "10"}});
            if (bodyNever) return mk::stall(r);
            mk::pause(r, 30ms);
            mk::sendRaw(r, "redirected");
        });
        recorder rec;
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        EXPECT_EQ(rec.sent.back().type, "done");
        EXPECT_EQ(uptest::chunkBytes(rec.sent), mk::chatStreamBody());
        auto reqs = mk::requests(*f.srv);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].target, "/moved");
        EXPECT_EQ(reqs[1].body, request.body);
    }
}

// Authorization follows a redirect to the first request's host or a subdomain
// of it, and is dropped on the way to any other host.
TEST(Relay, AuthorizationKeptOnlyForTheSameHostOrASubdomain) {
    struct row {
        const char* name;
        std::string first, next;
        bool kept;
    };
    // curl resolves "localhost" and every name under it to the loopback
    // addresses itself, so these all reach the fake on 127.0.0.1.
    const row rows[] = {
        {"same host", "127.0.0.1", "127.0.0.1", true},
        {"same name", "localhost", "localhost", true},
        {"another name for the same address", "127.0.0.1", "localhost", false},
        {"an address instead of the name", "localhost", "127.0.0.1", false},
        {"subdomain", "localhost", "api.localhost", true},
        {"deeper subdomain", "localhost", "a.b.localhost", true},
        {"parent of the first host", "api.localhost", "localhost", false},
        {"sibling", "api.localhost", "web.localhost", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        ASSERT_TRUE(f.srv);
        const std::string port = std::to_string(mk::port(*f.srv));
        const std::string nextUrl = "http://" + r.next + ":" + port + "/moved";
        mk::setHandler(*f.srv, [nextUrl](const mk::request& rq, mk::responder& r) {
            if (rq.target == completions) return mk::answerRedirect(r, 307, nextUrl);
            mk::answerChatStream(r);
        });
        uptest::scopedEnv key("UPSTREAM_API_KEY", std::string("sk-host"));
        recorder rec;
        const std::string first = "http://" + r.first + ":" + port;
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, first, rec, uptest::chatRequest()));
        EXPECT_EQ(rec.sent.back().type, "done");
        auto reqs = mk::requests(*f.srv);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(mk::headerValue(reqs[0], "Authorization"), "Bearer sk-host");
        EXPECT_EQ(mk::headerValue(reqs[1], "Host"), r.next + ":" + port);
        if (r.kept)
            EXPECT_EQ(mk::headerValue(reqs[1], "Authorization"), "Bearer sk-host");
        else
            EXPECT_EQ(mk::headerCount(reqs[1], "Authorization"), 0u);
        EXPECT_EQ(mk::headerValue(reqs[1], "Referer"), first + completions);
        EXPECT_EQ(mk::headerValue(reqs[1], "Content-Type"), "application/json");
    }
}

// Ten redirects are followed; the eleventh fails the request with one error
// and no chunk, and is not followed.
TEST(Relay, TenRedirectsFollowedTheEleventhFails) {
    for (int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, [hops](const mk::request& rq, mk::responder& r) {
            int at = rq.target == completions ? 0 : std::stoi(rq.target.substr(5));
            if (at < hops)
                return mk::answerRedirect(r, at % 2 ? 302 : 307, "/hop/" + std::to_string(at + 1));
            mk::answerChatStream(r);
        });
        recorder rec;
        auto request = uptest::chatRequest();
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, request));
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        auto reqs = mk::requests(*f.srv);
        EXPECT_EQ(reqs.size(), 11u);
        if (hops == 10) {
            EXPECT_EQ(rec.sent.back().type, "done");
            EXPECT_EQ(uptest::chunkBytes(rec.sent), mk::chatStreamBody());
            ASSERT_EQ(reqs.size(), 11u);
            EXPECT_EQ(reqs.back().target, "/hop/10");
        } else {
            ASSERT_EQ(rec.sent.size(), 1u);
            EXPECT_EQ(rec.sent[0].type, "error");
            EXPECT_EQ(rec.sent[0].status, 0);
        }
    }
}

// With a cap of 2 connections, 5 relays at once against a slow stream all
// complete, and the fake never holds more than 2 connections.
TEST(Relay, ConnectionCapQueuesRequestsWithoutFailingThem) {
    fixture f(2);
    ASSERT_TRUE(f.srv);
    mk::chatStreamOptions o;
    o.tokens = 4;
    o.delay = 25ms;
    mk::setHandler(*f.srv, mk::openAiHandler({.stream = o}));
    constexpr int n = 5;
    std::vector<recorder> recs(n);
    int finished = 0;
    context root = newContext(f.io.get_executor());
    auto request = uptest::chatRequest();
    for (auto& rec : recs)
        asio::co_spawn(f.io, countedRelay(root, f.client, f.base, rec, request, finished),
                       asio::detached);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (finished < n && std::chrono::steady_clock::now() < until)
        f.io.run_one_until(until);
    ASSERT_EQ(finished, n);
    for (const auto& rec : recs) {
        ASSERT_TRUE(uptest::wellFormed(rec.sent, request.id));
        EXPECT_EQ(rec.sent.back().type, "done");
        EXPECT_EQ(uptest::chunkBytes(rec.sent), mk::chatStreamBody(o));
    }
    auto st = mk::stats(*f.srv);
    EXPECT_LE(st.peak, 2);
    EXPECT_LE(st.accepted, 2);
    EXPECT_EQ(mk::requests(*f.srv).size(), size_t(n));
    cancel(root);
}

// Connections of finished requests stay for the next ones while the others are
// busy: only a third idle connection would be closed. Four requests at a time,
// streams of different lengths so that they end apart, twenty in all.
asio::awaitable<void> relayChain(context root, std::shared_ptr<httpClient> client, std::string base,
                                 int count, int& finished) {
    for (int i = 0; i < count; ++i) {
        recorder rec;
        co_await relay(withCancel(root), *client, base, uptest::recordingSend(rec),
                       uptest::chatRequest());
        if (!rec.sent.empty() && rec.sent.back().type == "done") ++finished;
    }
}

TEST(Relay, BusyNeighboursLeaveAFinishedRequestItsConnection) {
    fixture f(4);
    ASSERT_TRUE(f.srv);
    std::atomic<int> served{0};
    mk::setHandler(*f.srv, [&](const mk::request& rq, mk::responder& out) {
        if (rq.method != "POST") return mk::answerChatStream(out);
        const int n = served++;
        mk::answerChatStream(out, {.tokens = 2 + 3 * (n % 4), .delay = 4ms});
    });
    constexpr int chains = 4, each = 5;
    int finished = 0;
    context root = newContext(f.io.get_executor());
    for (int i = 0; i < chains; ++i)
        asio::co_spawn(f.io, relayChain(root, f.client, f.base, each, finished), asio::detached);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (finished < chains * each && std::chrono::steady_clock::now() < until)
        f.io.run_one_until(until);
    ASSERT_EQ(finished, chains * each);
    auto st = mk::stats(*f.srv);
    EXPECT_LE(st.peak, 4);
    // One connection per request while the limit counted busy connections (19 or 20).
    EXPECT_LE(st.accepted, 6);
    cancel(root);
}

// A hub that ends several requests before it sends the next ones (a slow link
// does) finds a connection kept for each of them: up to the host's limit, no
// idle connection is closed while it may still be needed. Two rounds of eight
// requests that all end before the next round: eight connections in all.
asio::awaitable<void> relayRound(context root, std::shared_ptr<httpClient> client, std::string base,
                                 int& finished) {
    recorder rec;
    co_await relay(withCancel(root), *client, base, uptest::recordingSend(rec),
                   uptest::chatRequest());
    if (!rec.sent.empty() && rec.sent.back().type == "done") ++finished;
}

TEST(Relay, ABurstOfEndsKeepsAConnectionForEachRequest) {
    fixture f(8);
    ASSERT_TRUE(f.srv);
    mk::setHandler(*f.srv, [&](const mk::request& rq, mk::responder& out) {
        if (rq.method != "POST") return mk::answerChatStream(out);
        mk::answerChatStream(out, {.tokens = 3, .delay = 2ms});
    });
    context root = newContext(f.io.get_executor());
    int finished = 0;
    for (int round = 1; round <= 2; ++round) {
        f.io.restart();  // the loop may have run out of work between the rounds
        for (int i = 0; i < 8; ++i)
            asio::co_spawn(f.io, relayRound(root, f.client, f.base, finished), asio::detached);
        auto until = std::chrono::steady_clock::now() + 30s;
        while (finished < 8 * round && std::chrono::steady_clock::now() < until)
            f.io.run_one_until(until);
        ASSERT_EQ(finished, 8 * round);
        f.io.run_for(50ms);  // the ends settle: every connection is idle
    }
    auto st = mk::stats(*f.srv);
    EXPECT_EQ(st.accepted, 8);
    cancel(root);
}

// A relay that stops before the end of the body (done seen, the rest still
// coming) keeps the connection only when the rest, at most 256 KiB, arrives
// quickly; otherwise the connection is closed instead of being reused.
TEST(Relay, StoppedEarlyConnectionReusedOnlyWhenTheRestArrivesQuickly) {
    struct row {
        const char* name;
        size_t restBytes;  // sent once the done message is out
        bool heldOpen;     // after the rest, the body never ends
        bool reused;
    };
    const row rows[] = {
        {"rest arrives at once", 1000, false, true},
        {"256 KiB of rest", 262144 - 64, false, true},
        {"more than 256 KiB of rest", 300000, false, false},
        {"body held open", 0, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        ASSERT_TRUE(f.srv);
        mk::setHandler(*f.srv, [&](const mk::request& rq, mk::responder& out) {
            if (rq.index > 1 || rq.connection > 1) return mk::answerChatStream(out);
            streamHead(out);
            mk::sendChunk(out, textEvent + doneEvent);
            mk::waitGate(out, "rest");
            for (size_t left = r.restBytes; left > 0;) {
                size_t n = std::min<size_t>(left, 60000);
                mk::sendChunk(out, ": " + std::string(n - 3, 'r') + "\n");
                left -= n;
            }
            if (r.heldOpen) return mk::stall(out);
            mk::endChunks(out);
        });
        recorder rec;
        rec.onSend = [&](const message& m) {
            if (m.type == "done") mk::openGate(*f.srv, "rest");
        };
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, rec, uptest::chatRequest()));
        EXPECT_EQ(rec.sent.back().type, "done");
        EXPECT_EQ(uptest::chunkBytes(rec.sent), textEvent + doneEvent);
        ASSERT_TRUE(uptest::settle(f.io, *f.client, 5000ms));
        if (!r.reused) {
            EXPECT_TRUE(clientLeft(*f.srv, 1));
        }

        recorder second;
        ASSERT_TRUE(uptest::relayOnce(f.io, f.client, f.base, second, uptest::chatRequest()));
        EXPECT_EQ(second.sent.back().type, "done");
        auto reqs = mk::requests(*f.srv);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].connection, r.reused ? 1 : 2);
        EXPECT_EQ(mk::stats(*f.srv).accepted, r.reused ? 1 : 2);
    }
}

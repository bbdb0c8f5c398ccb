// Secrets end to end, with the real executable: the supplier key goes to the proxy only (in the
// opening request's Authorization) and UPSTREAM_API_KEY to the upstream host only (never to the
// proxy, never after a redirect to another host); neither appears in any log line or in the help
// listing, whichever way the key was given.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;

namespace {

const std::string supplierKey = "sk-supplier-Q7w2Rk5";
const std::string apiKey = "upk-upstream-Z9x4Lp3";

// The secret written out anywhere in the text.
bool holds(std::string_view text, const std::string& secret) {
    return text.find(secret) != std::string_view::npos;
}

void expectNoSecret(std::string_view where, std::string_view text, const std::string& secret) {
    EXPECT_FALSE(holds(text, secret)) << where << " holds " << secret << ":\n" << text;
}

// Everything the proxy received on every connection: opening requests, messages (with their
// data decoded), pongs and close reasons.
std::string proxyReceived(const fakeProxy::server& px) {
    std::string all;
    for (const auto& c : fakeProxy::connections(px)) {
        all += c.openingRequest;
        for (const auto& m : c.messages) {
            all += m;
            size_t at = m.find("\"data\":\"");
            if (at != std::string::npos) {
                size_t start = at + 8;
                if (auto d = fakeProxy::unbase64(m.substr(start, m.find('"', start) - start)))
                    all += *d;
            }
        }
        for (const auto& p : c.pongs)
            all += p;
        for (const auto& cl : c.closes)
            all += cl.reason;
    }
    return all;
}

std::string upstreamReceived(const mockllm::server& s) {
    std::string all;
    for (const auto& rq : mockllm::requests(s))
        all += rq.rawHead + rq.body;
    return all;
}

}  // namespace

// The help listing (asked for, after a bad option, after a bad value) and fatal start-up
// messages never show either key, given by the environment or on the command line.
TEST(Secrets, NeverInTheHelpListingOrStartupMessages) {
    const std::vector<std::vector<std::string>> argLists = {
        {"-h"},
        {"--help"},
        {"-bogus"},
        {"-key", supplierKey, "-h"},
        {"-key=" + supplierKey, "-concurrency", "x"},
        {"-key", supplierKey, "-concurrency", "0"},
        {"-key", supplierKey, "-proxy", "ftp://nowhere"},
        {"-key", supplierKey, "-upstream", "::bad"},
    };
    for (const auto& args : argLists) {
        std::string trace;
        for (const auto& a : args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        childProcess c = spawnConnector(
            args, {"PROXY_URL=ws://127.0.0.1:1/supply", "SUPPLIER_KEY=" + supplierKey,
                   "UPSTREAM_API_KEY=" + apiKey, "UPSTREAM_URL=http://127.0.0.1:1"});
        ASSERT_TRUE(waitExit(c, 10s).has_value());
        EXPECT_FALSE(c.err.empty());  // something was printed: the listing or the fatal line
        expectNoSecret("standard error", c.err, supplierKey);
        expectNoSecret("standard error", c.err, apiKey);
        expectNoSecret("standard output", c.out, supplierKey);
        expectNoSecret("standard output", c.out, apiKey);
        reap(c);
    }
}

// A full session: discovery, a plain stream and a stream redirected to another host. Each key
// reaches its own party (checked, so the search below is known to look at the right bytes) and
// nobody else; the log never shows either.
TEST(Secrets, EachKeyReachesOnlyItsOwnParty) {
    for (bool keyOnCommandLine : {false, true}) {
        SCOPED_TRACE(keyOnCommandLine ? "key on the command line" : "key in the environment");
        // "localhost" is another host than "127.0.0.1" for the redirect rules, while reaching
        // the same loopback server address.
        auto other =
            mockllm::startServer({.onRequest = [](const mockllm::request&, mockllm::responder& r) {
                mockllm::answerChatStream(r, {.model = "m-a", .tokens = 2});
            }});
        ASSERT_TRUE(other);
        const std::string elsewhere =
            "http://localhost:" + std::to_string(mockllm::port(*other)) + "/v1/chat/completions";
        auto up = mockllm::startServer(
            {.onRequest = [elsewhere](const mockllm::request& rq, mockllm::responder& r) {
                if (rq.target == "/v1/models") return mockllm::answerModelList(r, {"m-a"});
                if (rq.body.find("\"moved\"") != std::string::npos)
                    return mockllm::answerRedirect(r, 307, elsewhere);
                mockllm::answerChatStream(r, {.model = "m-a", .tokens = 2});
            }});
        ASSERT_TRUE(up);
        linkrig::rigOptions o{.env = {"UPSTREAM_API_KEY=" + apiKey}};
        if (keyOnCommandLine) {
            o.key.clear();  // not in the environment
            o.args = {"-key", supplierKey};
        } else {
            o.key = supplierKey;
        }
        auto r = linkrig::startRig(*up, o);
        ASSERT_TRUE(r);
        auto& px = r->px;
        childProcess& c = r->child;

        ASSERT_TRUE(fakeProxy::waitMessages(*px, 0, 1, 10s));  // the hello
        const std::string plain(64, 'a'), moved(64, 'b');
        // One after the other: the connector serves one request at a time by default.
        const std::pair<std::string, std::string> chats[] = {
            {plain, R"({"model":"m-a","stream":true})"},
            {moved, R"({"model":"m-a","stream":true,"x":"moved"})"}};
        for (const auto& chat : chats) {
            const std::string& id = chat.first;  // a named reference: the lambda below uses it
            ASSERT_TRUE(fakeProxy::sendText(*px, 0, linkrig::requestMsg(id, chat.second)));
            ASSERT_TRUE(fakeProxy::waitUntil(
                *px,
                [&](const std::vector<fakeProxy::connectionRecord>& rs) {
                    return !rs.empty() && linkrig::isDone(rs[0].messages, id);
                },
                10s))
                << c.err << "\n"
                << fakeProxy::connection(*px, 0).messages.back();
        }
        sendSignal(c, SIGTERM);
        ASSERT_TRUE(waitExit(c, 10s).has_value());

        // The intended parties got their key.
        auto opening = fakeProxy::connection(*px, 0).openingRequest;
        EXPECT_TRUE(holds(opening, "Authorization: Bearer " + supplierKey + "\r\n")) << opening;
        auto upReqs = mockllm::requests(*up);
        ASSERT_GE(upReqs.size(), 3u);  // the model list and the two chats
        for (const auto& rq : upReqs)
            EXPECT_EQ(mockllm::headerValue(rq, "Authorization"), "Bearer " + apiKey) << rq.rawHead;
        ASSERT_EQ(mockllm::requests(*other).size(), 1u);  // the redirected chat

        // Nobody else did.
        std::string toProxy = proxyReceived(*px);
        expectNoSecret("what the proxy received", toProxy, apiKey);
        expectNoSecret("what the upstream received", upstreamReceived(*up), supplierKey);
        std::string toOther = upstreamReceived(*other);
        expectNoSecret("what the redirect's host received", toOther, supplierKey);
        expectNoSecret("what the redirect's host received", toOther, apiKey);
        for (const auto& line : stderrLines(c)) {
            expectNoSecret("log line", line, supplierKey);
            expectNoSecret("log line", line, apiKey);
        }
        expectNoSecret("standard output", c.out, supplierKey);
        expectNoSecret("standard output", c.out, apiKey);
        reap(c);
    }
}

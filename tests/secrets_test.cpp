// Secrets end to end, with the real executable: the supplier key goes to the proxy only (in the
// opening request's Authorization) and UPSTREAM_API_KEY to the upstream host only (never to the
// proxy, never after a redirect to another host); neither appears in any log line or in the help
// listing, whichever way the key was given. Keys kept in files, and read again on SIGHUP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"
#include "realserver.hpp"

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

namespace {

// A key file as a Secret volume or a credential holds it: mode 0400 unless told.
void putKey(const std::string& path, const std::string& content, mode_t mode = 0400) {
    const std::string next = path + ".next";
    {
        std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
    }
    ASSERT_EQ(::chmod(next.c_str(), mode), 0);
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);  // swapped whole, as the kubelet does
}

std::string bearerOf(const fakeProxy::server& px, int conn) {
    const std::string opening = fakeProxy::connection(px, conn).openingRequest;
    const std::string tag = "Authorization: Bearer ";
    size_t at = opening.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    return opening.substr(at, opening.find("\r\n", at) - at);
}

}  // namespace

// Every wrong way to give a key from a file ends the start with one line naming the source and
// the fault, and never the key; nothing is dialed.
TEST(Secrets, KeyFilesThatCannotBeUsedAreFatalAtStart) {
    tempDir dir = makeTempDir("keyfiles");
    ASSERT_FALSE(dir.path.empty());
    const std::string good = dir.path + "/good", empty = dir.path + "/empty",
                      crlf = dir.path + "/crlf", inner = dir.path + "/inner",
                      longer = dir.path + "/long", fifo = dir.path + "/fifo",
                      creds = dir.path + "/creds";
    putKey(good, supplierKey + "\n");
    putKey(empty, "\n");
    putKey(crlf, supplierKey + "\r\n");
    putKey(inner, supplierKey + "\nX-Injected: 1\n");
    putKey(longer, std::string(9000, 'k'));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
    putKey(creds + "/supplier-key", supplierKey);
    putKey(creds + "/upstream-api-key", "");

    const std::string proxy = "PROXY_URL=wss://127.0.0.1:1/supply";  // no ws warning first
    const std::string control =
        "the key holds a control character (a line break inside it, or the CR of a CRLF line end)";
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string line;
    };
    const row rows[] = {
        {{}, {"SUPPLIER_KEY=" + supplierKey, "SUPPLIER_KEY_FILE=" + good},
         "supplier key given twice: by -key or SUPPLIER_KEY and by SUPPLIER_KEY_FILE"},
        {{"-key", supplierKey}, {"SUPPLIER_KEY_FILE=" + good},
         "supplier key given twice: by -key or SUPPLIER_KEY and by SUPPLIER_KEY_FILE"},
        {{}, {"SUPPLIER_KEY_FILE=" + good, "CREDENTIALS_DIRECTORY=" + creds},
         "supplier key given twice: by SUPPLIER_KEY_FILE and by credential supplier-key"},
        {{}, {"SUPPLIER_KEY_FILE=" + good, "UPSTREAM_API_KEY=" + apiKey,
              "UPSTREAM_API_KEY_FILE=" + good},
         "upstream API key given twice: by UPSTREAM_API_KEY and by UPSTREAM_API_KEY_FILE"},
        {{}, {"SUPPLIER_KEY_FILE=" + dir.path + "/missing"},
         "invalid SUPPLIER_KEY_FILE: cannot open it: No such file or directory"},
        {{}, {"SUPPLIER_KEY_FILE=" + empty}, "invalid SUPPLIER_KEY_FILE: the file is empty"},
        {{}, {"SUPPLIER_KEY_FILE=" + crlf}, "invalid SUPPLIER_KEY_FILE: " + control},
        {{}, {"SUPPLIER_KEY_FILE=" + inner}, "invalid SUPPLIER_KEY_FILE: " + control},
        {{}, {"SUPPLIER_KEY_FILE=" + longer},
         "invalid SUPPLIER_KEY_FILE: the key is longer than 8192 bytes"},
        {{}, {"SUPPLIER_KEY_FILE=" + fifo}, "invalid SUPPLIER_KEY_FILE: not a regular file"},
        {{}, {"SUPPLIER_KEY_FILE=" + dir.path}, "invalid SUPPLIER_KEY_FILE: not a regular file"},
        {{}, {"CREDENTIALS_DIRECTORY=" + creds},
         "invalid credential upstream-api-key: the file is empty"},
        {{}, {"SUPPLIER_KEY_FILE=" + good, "UPSTREAM_API_KEY_FILE=" + inner},
         "invalid UPSTREAM_API_KEY_FILE: " + control},
        {{}, {"SUPPLIER_KEY_FILE=" + good, "SUPPLIER_KEY_ROTATION=now"},
         "invalid SUPPLIER_KEY_ROTATION"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> env = r.env;
        env.push_back(proxy);
        env.push_back("UPSTREAM_URL=http://127.0.0.1:1");
        childProcess c = spawnConnector(r.args, env);
        ASSERT_EQ(waitExit(c, 10s), 1) << c.err;
        auto lines = stderrLines(c);
        ASSERT_EQ(lines.size(), 1u) << c.err;
        EXPECT_TRUE(linkrig::isLogLine(lines[0], r.line)) << lines[0];
        expectNoSecret("standard error", c.err, supplierKey);
        expectNoSecret("standard error", c.err, apiKey);
        reap(c);
    }
}

// Keys kept in files (SUPPLIER_KEY_FILE and UPSTREAM_API_KEY_FILE, or systemd's credentials)
// reach their own party as the variables' keys do. A file anyone may read is used, with a
// warning.
TEST(Secrets, KeysFromFilesAndCredentialsReachTheirParties) {
    struct row {
        const char* name;
        bool credentials;
        mode_t mode;
    };
    for (const row& r : {row{"files", false, 0400}, row{"credentials", true, 0400},
                         row{"files everyone may read", false, 0644}}) {
        SCOPED_TRACE(r.name);
        tempDir dir = makeTempDir("keyfiles");
        ASSERT_FALSE(dir.path.empty());
        const std::string sk = dir.path + "/supplier-key", uk = dir.path + "/upstream-api-key";
        putKey(sk, supplierKey + "\n", r.mode);
        putKey(uk, apiKey + "\n", r.mode);
        auto up = linkrig::startUpstream();
        ASSERT_TRUE(up);
        linkrig::rigOptions o{.key = "", .waitForHello = true};
        if (r.credentials)
            o.env = {"CREDENTIALS_DIRECTORY=" + dir.path};
        else
            o.env = {"SUPPLIER_KEY_FILE=" + sk, "UPSTREAM_API_KEY_FILE=" + uk};
        auto rig = linkrig::startRig(*up, o);
        ASSERT_TRUE(rig);
        EXPECT_EQ(bearerOf(*rig->px, 0), supplierKey);
        const std::string id = linkrig::rid('f');
        ASSERT_TRUE(fakeProxy::sendText(*rig->px, 0, linkrig::requestMsg(id, linkrig::chatBody())));
        ASSERT_TRUE(linkrig::waitEnd(*rig->px, 0, id)) << rig->child.err;
        auto reqs = mockllm::requests(*up);
        ASSERT_GE(reqs.size(), 2u);
        for (const auto& rq : reqs)
            EXPECT_EQ(mockllm::headerValue(rq, "Authorization"), "Bearer " + apiKey) << rq.rawHead;
        const bool warned = r.mode & S_IROTH;
        const std::string source = r.credentials ? "credential supplier-key" : "SUPPLIER_KEY_FILE";
        waitForStderr(rig->child, "\x01never", 100ms);  // what the log holds so far
        EXPECT_EQ(linkrig::logCount(rig->child, "WARNING: " + source +
                                                    " can be read by every user of this system"),
                  warned ? 1u : 0u)
            << rig->child.err;
        expectNoSecret("what the proxy received", proxyReceived(*rig->px), apiKey);
        expectNoSecret("what the upstream received", upstreamReceived(*up), supplierKey);
        expectNoSecret("the log", rig->child.err, supplierKey);
        expectNoSecret("the log", rig->child.err, apiKey);
    }
}

// SIGHUP reads the key files again. By default a new supplier key is used from the next dial:
// the link and the stream running on it are left alone (the hub accepted the key it was given).
// A new upstream key is used from the next request. A file that can no longer be read leaves
// the key in use as it was. No line holds a key.
TEST(Secrets, ARotatedKeyIsUsedAtTheNextDialWhileTheRunningStreamFinishes) {
    tempDir dir = makeTempDir("rotation");
    ASSERT_FALSE(dir.path.empty());
    const std::string sk = dir.path + "/supplier-key", uk = dir.path + "/upstream-api-key";
    const std::string oldKey = "sk-old-4Hq8", newKey = "sk-new-7Tz1";
    const std::string oldApi = "upk-old-2Wd5", newApi = "upk-new-9Kc3";
    putKey(sk, oldKey + "\n");
    putKey(uk, oldApi + "\n");
    auto up = linkrig::startUpstream();
    ASSERT_TRUE(up);
    auto r = linkrig::startRig(*up, {.key = "",
                                     .env = {"SUPPLIER_KEY_FILE=" + sk, "UPSTREAM_API_KEY_FILE=" + uk},
                                     .waitSignals = true,
                                     .waitForHello = true});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    EXPECT_EQ(bearerOf(px, 0), oldKey);

    // A stream runs (held at a gate) while both keys change.
    const std::string held = linkrig::rid('h');
    const std::string heldBody = linkrig::chatBody("m-a", ",\"gate\":\"rotate\",\"tokens\":5");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, linkrig::requestMsg(held, heldBody)));
    ASSERT_TRUE(linkrig::waitMsgs(px, 0, [&](const linkrig::msgs& ms) {
        return linkrig::hasChunk(ms, held);
    }));
    putKey(sk, newKey + "\n");
    putKey(uk, newApi);
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(linkrig::waitLog(r->child, "supplier key changed; the next dial uses it", 1))
        << r->child.err;
    ASSERT_TRUE(linkrig::waitLog(r->child, "upstream API key changed; the next request uses it", 1))
        << r->child.err;
    mockllm::openGate(*up, "rotate");
    ASSERT_TRUE(linkrig::waitEnd(px, 0, held));
    auto ms = fakeProxy::connection(px, 0).messages;
    EXPECT_EQ(linkrig::chunkBytes(ms, held), linkrig::upstreamBytes(heldBody));
    EXPECT_TRUE(linkrig::isDone(ms, held));
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u) << "the link was replaced";

    // The next request takes the new upstream key, on the same link.
    const std::string next = linkrig::rid('n');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, linkrig::requestMsg(next, linkrig::chatBody())));
    ASSERT_TRUE(linkrig::waitEnd(px, 0, next));
    auto reqs = mockllm::requests(*up);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(mockllm::headerValue(reqs.back(), "Authorization"), "Bearer " + newApi);

    // The hub restarts: the next dial takes the new supplier key.
    fakeProxy::resetConnection(px, 0);
    ASSERT_TRUE(linkrig::waitHello(px, 1)) << r->child.err;
    EXPECT_EQ(bearerOf(px, 1), newKey);

    // A key file gone: a warning, and the key in use stays.
    ASSERT_EQ(::unlink(sk.c_str()), 0);
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(linkrig::waitLog(r->child,
                                 "WARNING: SUPPLIER_KEY_FILE read again: cannot open it: No such "
                                 "file or directory; the key in use stays",
                                 1))
        << r->child.err;
    fakeProxy::resetConnection(px, 1);
    ASSERT_TRUE(linkrig::waitHello(px, 2)) << r->child.err;
    EXPECT_EQ(bearerOf(px, 2), newKey);

    // The same key read again is no change.
    putKey(sk, newKey);
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(linkrig::waitLog(r->child, "models unchanged", 3)) << r->child.err;
    EXPECT_EQ(linkrig::logCount(r->child, "supplier key changed; the next dial uses it"), 1u);

    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    for (const std::string& secret : {oldKey, newKey, oldApi, newApi})
        expectNoSecret("the log", r->child.err, secret);
}

// SUPPLIER_KEY_ROTATION=redial, for a hub that revokes the old key: a new key drains the link
// (the running stream finishes whole, nothing new is taken on it), closes it, and dials with
// the new key at once.
TEST(Secrets, WithRedialANewKeyReplacesTheLinkAfterItsStreamsFinish) {
    tempDir dir = makeTempDir("redial");
    ASSERT_FALSE(dir.path.empty());
    const std::string sk = dir.path + "/supplier-key";
    putKey(sk, "sk-old-4Hq8");
    auto up = linkrig::startUpstream();
    ASSERT_TRUE(up);
    auto r = linkrig::startRig(*up, {.key = "",
                                     .env = {"SUPPLIER_KEY_FILE=" + sk,
                                             "SUPPLIER_KEY_ROTATION=redial"},
                                     .waitSignals = true,
                                     .waitForHello = true});
    ASSERT_TRUE(r);
    auto& px = *r->px;
    const std::string held = linkrig::rid('h');
    const std::string heldBody = linkrig::chatBody("m-a", ",\"gate\":\"rotate\",\"tokens\":5");
    ASSERT_TRUE(fakeProxy::sendText(px, 0, linkrig::requestMsg(held, heldBody)));
    ASSERT_TRUE(linkrig::waitMsgs(px, 0, [&](const linkrig::msgs& ms) {
        return linkrig::hasChunk(ms, held);
    }));
    putKey(sk, "sk-new-7Tz1\n");
    sendSignal(r->child, SIGHUP);
    ASSERT_TRUE(linkrig::waitLog(r->child, "supplier key changed; the link is replaced", 1))
        << r->child.err;
    // Draining: a new request on the old link is refused.
    const std::string late = linkrig::rid('l');
    ASSERT_TRUE(fakeProxy::sendText(px, 0, linkrig::requestMsg(late, linkrig::chatBody())));
    EXPECT_TRUE(linkrig::waitExact(px, 0, linkrig::errorMsg(late)));
    EXPECT_EQ(fakeProxy::connections(px).size(), 1u);

    mockllm::openGate(*up, "rotate");
    ASSERT_TRUE(linkrig::waitEnd(px, 0, held));
    auto ms = fakeProxy::connection(px, 0).messages;
    EXPECT_EQ(linkrig::chunkBytes(ms, held), linkrig::upstreamBytes(heldBody));
    EXPECT_TRUE(linkrig::isDone(ms, held));
    ASSERT_TRUE(fakeProxy::waitEnded(px, 0, 10s));
    ASSERT_TRUE(linkrig::waitHello(px, 1)) << r->child.err;
    EXPECT_EQ(bearerOf(px, 1), "sk-new-7Tz1");
    EXPECT_EQ(bearerOf(px, 0), "sk-old-4Hq8");
    sendSignal(r->child, SIGTERM);
    EXPECT_EQ(waitExit(r->child, 10s), 0);
    expectNoSecret("the log", r->child.err, "sk-old-4Hq8");
    expectNoSecret("the log", r->child.err, "sk-new-7Tz1");
}

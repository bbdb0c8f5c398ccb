// The real executable, run as a child process: help listing, option errors,
// fatal start-up errors, the log line format, and signal handling.
#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.hpp"
#include "child.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"

using namespace connector;

using namespace std::chrono_literals;

namespace {

// Also the argv[0] that spawnConnector passes, which is why the tests can expect this very path in
// the listing. It comes from a function holding a local static, so it is ready whatever the order
// in which global objects are initialised.
const std::string exe = connectorExe();

// Builds the exact text the tests compare byte for byte. The defaults are passed with their
// quotation marks already in place, and an empty proxyDefault leaves out the whole "(default ...)"
// clause.
std::string listing(const std::string& program, const std::string& proxyDefault = "",
                    const std::string& upstreamDefault = "\"http://127.0.0.1:11434\"") {
    std::string s = "Usage of " + program + ":\n";
    s += "  -concurrency int\n    \tconcurrent requests, 1\u201332 (default 1)\n";
    s += "  -key string\n    \tsupplier key (prefer environment)\n";
    s += "  -proxy string\n    \twss://proxy/supply URL";
    if (!proxyDefault.empty()) s += " (default " + proxyDefault + ")";
    s += "\n";
    s += "  -upstream string\n    \tlocal OpenAI-compatible base URL, without /v1 (default " +
         upstreamDefault + ")\n";
    return s;
}

struct runResult {
    // nullopt when the child had to be killed at the time limit, so comparing with any expected
    // status then fails.
    std::optional<int> status;
    std::string out, err;
};

runResult runToExit(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    childProcess c = spawnConnector(args, env);
    // waitExit has read both pipes to their end by the time it returns a status, so out and err
    // are complete. After a timeout they hold what had been read until then.
    auto st = waitExit(c, 20s);
    reap(c);
    return {st, c.out, c.err};
}

using linkrig::isLogLine;

// Shared good settings: a row that tests one bad value passes these for the rest, so that only the
// bad value can cause the error.
const std::string validProxy = "PROXY_URL=wss://hub.example/supply";
const std::string validKey = "SUPPLIER_KEY=sk-test";

}  // namespace

TEST(Cli, HelpRequestsPrintTheListingAndExitZero) {
    // One or two dashes are accepted, as is a value attached with '='. The environment is empty
    // apart from PATH, so the listing shows only the built-in defaults.
    for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
        SCOPED_TRACE(arg);
        auto r = runToExit({arg}, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, listing(exe));
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, HelpShowsEnvironmentDefaultsButNeverTheKey) {
    // The proxy and upstream values reappear as the defaults exactly as given, trailing slash
    // included, while the key's entry has no default clause even though the key is set.
    auto r = runToExit({"-h"}, {"PROXY_URL=wss://hub/s", "SUPPLIER_KEY=sk-very-secret",
                                "UPSTREAM_URL=http://10.1.2.3:8000/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, listing(exe, "\"wss://hub/s\"", "\"http://10.1.2.3:8000/\""));
    EXPECT_EQ(r.err.find("sk-very-secret"), std::string::npos);
}

TEST(Cli, ProgramNameIsShownAsInvoked) {
    // Through a link with another name: the listing names the link, as invoked.
    char dir[] = "/tmp/connector-name-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the directory name is unique and
    // dir holds it afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/my-supplier";
    ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    // spawnConnector would put the real path in argv[0], so the link is started through spawnChild
    // directly.
    childProcess c = spawnChild({link, "--help"}, {});
    auto st = waitExit(c, 20s);
    reap(c);
    // The link goes first, because rmdir removes only an empty directory.
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(c.err, listing(link));
}

TEST(Cli, OptionErrorsPrintOneLineThenTheListingAndExitTwo) {
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    // An unknown option is reported with one dash and without its value, so "--nope=1" becomes
    // "-nope", while bad syntax is echoed unchanged. The twenty nines are a well-formed number
    // larger than 64 bits can hold, which gives a range error instead of a parse error.
    const row rows[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-proxy"}, "flag needs an argument: -proxy"},
        {{"-key", "k", "--concurrency"}, "flag needs an argument: -concurrency"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-concurrency", "abc"}, "invalid value \"abc\" for flag -concurrency: parse error"},
        {{"-concurrency=1.5"}, "invalid value \"1.5\" for flag -concurrency: parse error"},
        {{"-concurrency="}, "invalid value \"\" for flag -concurrency: parse error"},
        {{"-concurrency", "99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -concurrency: value out of range"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // Proxy and key are valid, so the option alone is at fault. The proxy from the environment
        // then also shows up as the default in the listing.
        auto res = runToExit(r.args, {validProxy, validKey});
        EXPECT_EQ(res.status, 2);
        EXPECT_EQ(res.err, r.line + "\n" + listing(exe, "\"wss://hub.example/supply\""));
        EXPECT_EQ(res.out, "");
    }
}

TEST(Cli, FatalStartUpErrorsLogOneLineAndExitOne) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string msg;
    };
    // One message covers the proxy, the key and the concurrency, so the rows for all three expect
    // the same text.
    const std::string proxyMsg = "valid proxy URL, supplier key and concurrency required";
    const std::string upstreamMsg = "invalid upstream URL";
    // An empty -key overrides the good key from the environment, so the command line wins even
    // with an empty value. Concurrency 0, 33 and -1 are readable integers outside 1 to 32, so they
    // end here with status 1 and not as option errors with status 2.
    const row rows[] = {
        {{}, {}, proxyMsg},
        {{}, {validProxy}, proxyMsg},
        {{}, {validKey}, proxyMsg},
        {{"-key", ""}, {validProxy, validKey}, proxyMsg},
        {{"-proxy", "wss://hub/s?x=1"}, {validKey}, proxyMsg},
        {{"-proxy", "wss://user:pw@hub/s"}, {validKey}, proxyMsg},
        {{"-proxy", "https://hub/s"}, {validKey}, proxyMsg},
        {{"-proxy", "wss:///s"}, {validKey}, proxyMsg},
        {{"-concurrency", "0"}, {validProxy, validKey}, proxyMsg},
        {{"-concurrency", "33"}, {validProxy, validKey}, proxyMsg},
        {{"-concurrency", "-1"}, {validProxy, validKey}, proxyMsg},
        // a line break inside the key would write header lines of its own
        {{"-key", "sk-a\r\nX-Injected: 1"}, {validProxy}, proxyMsg},
        {{}, {validProxy, "SUPPLIER_KEY=sk-a\nGET / HTTP/1.1"}, proxyMsg},
        {{"-upstream", "ftp://h"}, {validProxy, validKey}, upstreamMsg},
        {{"-upstream", "http://"}, {validProxy, validKey}, upstreamMsg},
        {{}, {validProxy, validKey, "UPSTREAM_URL=http://h?q=1"}, upstreamMsg},
        {{}, {validProxy, validKey, "UPSTREAM_URL=http://u@h"}, upstreamMsg},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.msg);
        auto res = runToExit(r.args, r.env);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        // No process stands behind this object: it only carries the text into stderrLines.
        childProcess view;
        view.err = res.err;
        auto lines = stderrLines(view);
        // Must stop the test on a mismatch, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << res.err;
        EXPECT_TRUE(isLogLine(lines[0], r.msg)) << lines[0];
    }
}

TEST(Cli, ProxyCheckComesBeforeUpstreamCheck) {
    // Both settings are wrong here, as no proxy is given and the upstream scheme is not accepted;
    // only the first failure may be reported.
    auto res = runToExit({"-upstream", "ftp://h"}, {validKey});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("valid proxy URL, supplier key and concurrency required"),
              std::string::npos);
    EXPECT_EQ(res.err.find("invalid upstream URL"), std::string::npos);
}

// The ws warning comes first, then the upstream check with its fatal line.
TEST(Cli, WsWarningComesBeforeTheUpstreamCheck) {
    auto res = runToExit({"-proxy", "ws://hub.example/supply", "-upstream", "ftp://h"}, {validKey});
    EXPECT_EQ(res.status, 1);
    childProcess view;
    view.err = res.err;
    auto lines = stderrLines(view);
    // The ws address is accepted with a warning, so start-up goes on to the upstream check and
    // fails there.
    ASSERT_EQ(lines.size(), 2u) << res.err;
    EXPECT_TRUE(isLogLine(lines[0], "WARNING: ws is unencrypted; use only for local development"))
        << lines[0];
    EXPECT_TRUE(isLogLine(lines[1], "invalid upstream URL")) << lines[1];
}

TEST(Cli, KeyNeverAppearsInAnyOutput) {
    const std::string key = "sk-do-not-print-me";
    // The cases cover the listing, an option error, a refused proxy and a refused upstream. The
    // key is in the environment each time and on the command line as well in the last two.
    for (auto args : std::vector<std::vector<std::string>>{{"-h"},
                                                           {"-bogus"},
                                                           {"-key", key, "-proxy", "wss://u@h/"},
                                                           {"-key", key, "-upstream", "x"}}) {
        auto res = runToExit(args, {"SUPPLIER_KEY=" + key, "PROXY_URL=ws://h/"});
        EXPECT_EQ(res.err.find(key), std::string::npos) << res.err;
        EXPECT_EQ(res.out, "");
    }
}

// A loopback port nothing listens on: every dial to it is refused at once.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
    // then tells which. The socket is closed without ever listening.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

mockllm::serverHandle modelServer() {
    // Model discovery has to succeed before the connector dials the proxy, so the tests that want
    // a failed dial need a server that answers with at least one model.
    return mockllm::startServer({.onRequest = [](const mockllm::request&, mockllm::responder& r) {
        mockllm::answerModelList(r, {"m1"});
    }});
}

// Start-up that passes validation runs until a signal; the first SIGINT or
// SIGTERM ends it with status 0 and without another line.
class CliSignal : public ::testing::TestWithParam<int> {};

TEST_P(CliSignal, FirstSignalStopsCleanlyWithStatusZero) {
    auto upstream = modelServer();
    ASSERT_TRUE(upstream);
    const std::string proxy = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/s";
    // The upstream answers and the proxy port refuses, which takes the connector past start-up and
    // into its reconnect loop.
    childProcess c = spawnConnector({"-proxy", proxy},
                                    {validKey, "UPSTREAM_URL=" + mockllm::baseUrl(*upstream)});
    // The dial fails at once; the signal then arrives during the backoff wait.
    ASSERT_TRUE(waitForStderr(c, "proxy connection failed; reconnecting\n", 10s)) << c.err;
    // Taken before the signal, so the later comparison catches anything printed during shutdown.
    std::string before = c.err;
    sendSignal(c, GetParam());
    auto st = waitExit(c, 10s);
    reap(c);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, before) << "no line after the signal";
    auto lines = stderrLines(c);
    // One line for the unencrypted proxy and one for the failed dial. A second dial before the
    // signal would add a third.
    ASSERT_EQ(lines.size(), 2u) << c.err;
    EXPECT_TRUE(isLogLine(lines[0], "WARNING: ws is unencrypted; use only for local development"));
    EXPECT_TRUE(isLogLine(lines[1], "proxy connection failed; reconnecting"));
    // A single request shows that the models were asked for once and not again after the failed
    // dial.
    ASSERT_EQ(mockllm::requests(*upstream).size(), 1u);
    EXPECT_EQ(mockllm::requests(*upstream)[0].target, "/v1/models");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             // Turns the number into a readable test name; SIGINT and SIGTERM are
                             // the only values supplied.
                             return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(Cli, SignalDuringDiscoveryEndsWithItsFatalLine) {
    // The model server never answers: a signal makes the pending request fail.
    auto upstream = mockllm::startServer(
        {.onRequest = [](const mockllm::request&, mockllm::responder& r) { mockllm::stall(r); }});
    ASSERT_TRUE(upstream);
    childProcess c =
        spawnConnector({}, {validProxy, validKey, "UPSTREAM_URL=" + mockllm::baseUrl(*upstream)});
    // The request must have arrived before the signal is sent, otherwise the signal would not hit
    // a pending request.
    ASSERT_TRUE(mockllm::waitRequests(*upstream, 1, std::chrono::milliseconds(10000)));
    // Without an installed handler SIGTERM would simply kill the process, giving status 143 and no
    // log line.
    ASSERT_TRUE(waitSignalsCaught(c, 10s));
    sendSignal(c, SIGTERM);
    auto st = waitExit(c, 10s);
    reap(c);
    // A signal before discovery has finished counts as a failed start and gives 1, whereas the
    // same signal in the reconnect loop gives 0.
    EXPECT_EQ(st, 1);
    auto lines = stderrLines(c);
    ASSERT_EQ(lines.size(), 1u) << c.err;
    EXPECT_TRUE(isLogLine(lines[0], "model discovery request failed"));
}

TEST(Cli, WssProxyLogsNoWarning) {
    auto upstream = modelServer();
    ASSERT_TRUE(upstream);
    // The port refuses the connection, so no TLS handshake takes place and no certificate is
    // needed.
    const std::string proxy = "wss://127.0.0.1:" + std::to_string(closedPort()) + "/s";
    childProcess c = spawnConnector(
        {"--proxy=" + proxy}, {validKey, "UPSTREAM_URL=" + mockllm::baseUrl(*upstream) + "///"});
    ASSERT_TRUE(waitForStderr(c, "proxy connection failed; reconnecting\n", 10s)) << c.err;
    sendSignal(c, SIGTERM);
    auto st = waitExit(c, 10s);
    reap(c);
    EXPECT_EQ(st, 0);
    auto lines = stderrLines(c);
    // The failed dial is the only line; a ws address in the same place would have put the warning
    // before it.
    ASSERT_EQ(lines.size(), 1u) << c.err;
    EXPECT_TRUE(isLogLine(lines[0], "proxy connection failed; reconnecting"));
    // Trailing slashes of the upstream are dropped before paths are added.
    ASSERT_EQ(mockllm::requests(*upstream).size(), 1u);
    EXPECT_EQ(mockllm::requests(*upstream)[0].target, "/v1/models");
}

TEST(Log, LineFormatIsDateTimeSpaceMessage) {
    // Fixed zones without tzdata: POSIX TZ strings.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Time 0 is the start of the Unix epoch, and it shows that months, days and hours are padded
    // to two digits.
    EXPECT_EQ(formatLogLine(0, "hello"), "1970/01/01 00:00:00 hello\n");
    EXPECT_EQ(formatLogLine(1700000000, "x; reconnecting"),
              "2023/11/14 22:13:20 x; reconnecting\n");
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    // POSIX TZ strings count hours west of UTC as positive, so "IST-5:30" is 5 h 30 min ahead:
    // 22:13:20 becomes 03:43:20 on the next day. This shows that lines use local time.
    EXPECT_EQ(formatLogLine(1700000000, "m"), "2023/11/15 03:43:20 m\n");
    // An empty message still leaves the separating space before the line feed.
    EXPECT_EQ(formatLogLine(1700000000, ""), "2023/11/15 03:43:20 \n");
    ::unsetenv("TZ");
    ::tzset();
}

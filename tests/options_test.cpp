/*
 * Checks the connector's handling of its options from start to end: defaults taken from the
 * environment, the command line laid over them, the help text printed from them, and the final
 * validation that turns them into a config. Most tests walk a table of cases, feeding a map-backed
 * environment reader to parseOptions or handing an options value straight to validate or
 * helpListing. Parsing and validation are tested apart because they accept different things:
 * parseOptions lets any 64-bit concurrency and any URL text through, and validate then rejects
 * what cannot be used. No test touches the process environment, so the cases do not depend on each
 * other or on the machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "codecs/options.hpp"

using namespace connector;

namespace {

using envMap = std::map<std::string, std::string>;

// The returned reader owns the map, so it can be called any number of times after the argument is
// gone. A variable missing from the map reads as an empty string, so unset and set-to-empty look
// the same to the code under test.
envReader fakeEnv(envMap vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// Brackets keep the argument boundaries visible in a failure trace: {"-upstream", ""} becomes
// "[-upstream][]", where a join with spaces would hide the empty argument. An empty list gives an
// empty string.
std::string joinArgs(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += "[" + a + "]";
    return out;
}

// ---- help listing ----

TEST(Options, HelpListing) {
    struct listingCase {
        const char* name;
        envMap env;
        std::string expected;
    };
    // The literals are split after \x93 because a hex escape swallows every hex digit that follows
    // it, so "\x93" and "32" written together would be one escape. In the second case the upstream
    // holds quotes, a backslash, a tab and U+200B; the listing escapes these but leaves the
    // printable U+00E9 as it is. In the third, an empty UPSTREAM_URL still shows the built-in
    // address.
    const listingCase cases[] = {
        {"no environment",
         {},
         "Usage of ./connector:\n"
         "  -concurrency int\n"
         "    \tconcurrent requests, 1\xE2\x80\x93"
         "32 (default 1)\n"
         "  -key string\n"
         "    \tsupplier key (prefer environment)\n"
         "  -proxy string\n"
         "    \twss://proxy/supply URL\n"
         "  -upstream string\n"
         "    \tlocal OpenAI-compatible base URL, without /v1 (default "
         "\"http://127.0.0.1:11434\")\n"},
        {"proxy and upstream from the environment, with characters that need quoting",
         {{"PROXY_URL", "wss://p.example/supply"},
          {"UPSTREAM_URL", "http://h/\"q\"\\b\tc\xC3\xA9\xE2\x80\x8B"}},
         "Usage of ./connector:\n"
         "  -concurrency int\n"
         "    \tconcurrent requests, 1\xE2\x80\x93"
         "32 (default 1)\n"
         "  -key string\n"
         "    \tsupplier key (prefer environment)\n"
         "  -proxy string\n"
         "    \twss://proxy/supply URL (default \"wss://p.example/supply\")\n"
         "  -upstream string\n"
         "    \tlocal OpenAI-compatible base URL, without /v1 (default "
         "\"http://h/\\\"q\\\"\\\\b\\tc\xC3\xA9\\u200b\")\n"},
        {"the key never shows",
         {{"SUPPLIER_KEY", "secret-key"}, {"UPSTREAM_URL", ""}},
         "Usage of ./connector:\n"
         "  -concurrency int\n"
         "    \tconcurrent requests, 1\xE2\x80\x93"
         "32 (default 1)\n"
         "  -key string\n"
         "    \tsupplier key (prefer environment)\n"
         "  -proxy string\n"
         "    \twss://proxy/supply URL\n"
         "  -upstream string\n"
         "    \tlocal OpenAI-compatible base URL, without /v1 (default "
         "\"http://127.0.0.1:11434\")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = fakeEnv(c.env);
        // First the direct route: defaults read from the environment and printed, with no command
        // line involved.
        EXPECT_EQ(helpListing("./connector", optionDefaults(env)), c.expected);
        // A help request and an option error hand back the same defaults.
        const std::vector<std::string> help{"-concurrency=7", "-proxy=x", "-help"};
        // Both settings before -help are well formed, so if parseOptions handed back its
        // half-filled options the listing would show "(default 7)" and "(default \"x\")" instead
        // of the expected text.
        auto r = parseOptions(help, env);
        ASSERT_EQ(r.k, optionsResult::help);
        EXPECT_EQ(helpListing("./connector", r.opts), c.expected);
        // The same check for an error: the unknown option comes last, after two settings that have
        // already been parsed and must not remain in the result.
        const std::vector<std::string> bad{"-concurrency=7", "-proxy=x", "-nope"};
        r = parseOptions(bad, env);
        ASSERT_EQ(r.k, optionsResult::error);
        EXPECT_EQ(helpListing("./connector", r.opts), c.expected);
    }
}

// An empty text or a zero number gets no "(default ...)" part. The key is set here and still must
// not appear, so its silence does not depend on it being empty.
TEST(Options, HelpListingDefaultsShownOnlyWhenNotZero) {
    options o;
    o.concurrency = 0;
    o.key = "k";
    EXPECT_EQ(helpListing("prog", o),
              "Usage of prog:\n"
              "  -concurrency int\n"
              "    \tconcurrent requests, 1\xE2\x80\x93"
              "32\n"
              "  -key string\n"
              "    \tsupplier key (prefer environment)\n"
              "  -proxy string\n"
              "    \twss://proxy/supply URL\n"
              "  -upstream string\n"
              "    \tlocal OpenAI-compatible base URL, without /v1\n");
    // Only zero is suppressed, not everything outside 1 to 32: the listing prints -3 as it stands,
    // since range checking belongs to validate.
    o.concurrency = -3;
    EXPECT_NE(helpListing("prog", o).find("1\xE2\x80\x93"
                                          "32 (default -3)\n"),
              std::string::npos);
}

TEST(Options, GoQuote) {
    struct quoteCase {
        std::string in, out;
    };
    const quoteCase cases[] = {
        {"", R"("")"},
        {"plain text ~", R"("plain text ~")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("a\0b", 3), R"("a\x00b")"},
        {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
        // printable non-ASCII stays as it is
        {"\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80\xEF\xBF\xBD",
         "\"\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
        // C1 controls, spaces other than U+0020, format characters
        {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},
        {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xAF\xE3\x80\x80\xEF\xBB\xBF",
         R"("\u200b\u2028\u202f\u3000\ufeff")"},
        {"\xD8\x80\xE1\xA0\x8E\xEF\xBF\xB9", R"("\u0600\u180e\ufff9")"},
        // private use and noncharacters
        {"\xEE\x80\x80\xEF\xB7\x90\xEF\xBF\xBE", R"("\ue000\ufdd0\ufffe")"},
        {"\xF0\x9F\xBF\xBF\xF3\xA0\x80\x81\xF4\x8F\xBF\xBD", R"("\U0001ffff\U000e0001\U0010fffd")"},
        // invalid UTF-8, byte by byte: stray continuation, truncated sequence,
        // overlong form, surrogate, beyond U+10FFFF
        {"\x80\xFF", R"("\x80\xff")"},
        {"\xE2\x82"
         "a",
         R"("\xe2\x82a")"},
        {"\xC0\x80", R"("\xc0\x80")"},
        {"\xE0\x9F\xBF", R"("\xe0\x9f\xbf")"},
        {"\xF0\x8F\xBF\xBF", R"("\xf0\x8f\xbf\xbf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    };
    for (const auto& c : cases) {
        // The expected text serves as the label because it is readable, while the input may hold
        // control bytes or invalid UTF-8.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(goQuote(c.in), c.out);
    }
}

// ---- parsing ----

TEST(Options, EnvironmentDefaults) {
    struct envCase {
        const char* name;
        envMap env;
        options expected;
    };
    const envCase cases[] = {
        {"nothing set", {}, {"", "", "http://127.0.0.1:11434", 1}},
        {"all set",
         {{"PROXY_URL", "wss://p/s"}, {"SUPPLIER_KEY", " k "}, {"UPSTREAM_URL", "http://u:9/"}},
         {"wss://p/s", " k ", "http://u:9/", 1}},
        {"empty upstream falls back",
         {{"PROXY_URL", ""}, {"SUPPLIER_KEY", ""}, {"UPSTREAM_URL", ""}},
         {"", "", "http://127.0.0.1:11434", 1}},
        {"other variables are not read",
         {{"CONCURRENCY", "5"}, {"proxy", "x"}},
         {"", "", "http://127.0.0.1:11434", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no arguments the result is the environment's defaults alone; concurrency stays 1
        // because no variable feeds it.
        auto r = parseOptions({}, fakeEnv(c.env));
        ASSERT_EQ(r.k, optionsResult::ok);
        EXPECT_EQ(r.opts.proxy, c.expected.proxy);
        EXPECT_EQ(r.opts.key, c.expected.key);
        EXPECT_EQ(r.opts.upstream, c.expected.upstream);
        EXPECT_EQ(r.opts.concurrency, c.expected.concurrency);
    }
}

TEST(Options, CommandLine) {
    // UPSTREAM_URL is left out on purpose of these rows, so the upstream default is the built-in
    // address while proxy and key come from the environment.
    const envMap env{{"PROXY_URL", "wss://env/p"}, {"SUPPLIER_KEY", "envkey"}};
    struct lineCase {
        std::vector<std::string> args;
        optionsResult::kind k;
        options opts;  // ok: the parsed options; help and error: the defaults
        std::string errorLine;
    };
    // What a command line that changes nothing must yield, and what help and errors must return
    // whatever was parsed before them.
    const options d{"wss://env/p", "envkey", "http://127.0.0.1:11434", 1};
    // Builds an expected result from a copy of the defaults with one change applied, so each row
    // also demands that the other fields keep their default values.
    auto set = [&](auto change) {
        options o = d;
        change(o);
        return o;
    };
    const auto ok = optionsResult::ok, help = optionsResult::help, error = optionsResult::error;
    // An option without "=" takes the next argument whatever it looks like: {"-key", "--"} sets
    // the key to "--" and does not end the options. With "=", the split is at the first one, so
    // "-proxy=a=b" gives "a=b", and "-proxy=" replaces the environment's value with an empty one.
    // Parsing stops at the first help request or error, so {"-h", "-nope"} is help and {"-nope",
    // "-h"} an error. Messages name an option with a single dash even when two were typed, but a
    // syntax error repeats the argument as written.
    const lineCase cases[] = {
        {{}, ok, d, ""},
        // the four spellings and a value taken from the next argument
        {{"-proxy", "wss://a"}, ok, set([](options& o) { o.proxy = "wss://a"; }), ""},
        {{"--proxy", "wss://a"}, ok, set([](options& o) { o.proxy = "wss://a"; }), ""},
        {{"-proxy=wss://a"}, ok, set([](options& o) { o.proxy = "wss://a"; }), ""},
        {{"--proxy=wss://a"}, ok, set([](options& o) { o.proxy = "wss://a"; }), ""},
        {{"-proxy=a=b"}, ok, set([](options& o) { o.proxy = "a=b"; }), ""},
        {{"-proxy="}, ok, set([](options& o) { o.proxy = ""; }), ""},
        {{"-upstream", ""}, ok, set([](options& o) { o.upstream = ""; }), ""},
        {{"-key", "-dash"}, ok, set([](options& o) { o.key = "-dash"; }), ""},
        {{"-key", "--"}, ok, set([](options& o) { o.key = "--"; }), ""},
        {{"-key", "-help"}, ok, set([](options& o) { o.key = "-help"; }), ""},
        {{"-concurrency", "-5"}, ok, set([](options& o) { o.concurrency = -5; }), ""},
        {{"-concurrency=2", "--key=x", "-upstream", "http://u", "--proxy", "ws://p"},
         ok,
         {"ws://p", "x", "http://u", 2},
         ""},
        // a repeated option takes its last value
        {{"-concurrency=2", "-concurrency", "3"},
         ok,
         set([](options& o) { o.concurrency = 3; }),
         ""},
        {{"-key=a", "--key=b"}, ok, set([](options& o) { o.key = "b"; }), ""},
        // the end of the options: everything after is ignored, options included
        {{"plain", "-concurrency", "5"}, ok, d, ""},
        {{"-concurrency", "5", "plain", "-bogus", "-concurrency=6"},
         ok,
         set([](options& o) { o.concurrency = 5; }),
         ""},
        {{"-", "-concurrency", "5"}, ok, d, ""},
        {{"--", "-concurrency", "5"}, ok, d, ""},
        {{"--", "--", "-nope"}, ok, d, ""},
        {{"-key=z", "--", "-key=y"}, ok, set([](options& o) { o.key = "z"; }), ""},
        {{"", "-key=y"}, ok, d, ""},
        // help
        {{"-h"}, help, d, ""},
        {{"--h"}, help, d, ""},
        {{"-help"}, help, d, ""},
        {{"--help"}, help, d, ""},
        {{"-help=1"}, help, d, ""},
        {{"-h", "-nope"}, help, d, ""},
        {{"-concurrency=2", "-h"}, help, d, ""},
        {{"plain", "-h"}, ok, d, ""},
        // errors
        {{"-nope"}, error, d, "flag provided but not defined: -nope"},
        {{"--nope=1"}, error, d, "flag provided but not defined: -nope"},
        {{"-Proxy", "x"}, error, d, "flag provided but not defined: -Proxy"},
        {{"-HELP"}, error, d, "flag provided but not defined: -HELP"},
        {{"-nope", "-h"}, error, d, "flag provided but not defined: -nope"},
        {{"-proxy"}, error, d, "flag needs an argument: -proxy"},
        {{"-key=k", "--concurrency"}, error, d, "flag needs an argument: -concurrency"},
        {{"---proxy=x"}, error, d, "bad flag syntax: ---proxy=x"},
        {{"-=x"}, error, d, "bad flag syntax: -=x"},
        {{"--=x"}, error, d, "bad flag syntax: --=x"},
        {{"-="}, error, d, "bad flag syntax: -="},
        {{"-concurrency", "abc"},
         error,
         d,
         "invalid value \"abc\" for flag -concurrency: parse error"},
        {{"-concurrency=1\"\t\xC3\xA9\x01"},
         error,
         d,
         "invalid value \"1\\\"\\t\xC3\xA9\\x01\" for flag -concurrency: parse error"},
        {{"--concurrency", "99999999999999999999"},
         error,
         d,
         "invalid value \"99999999999999999999\" for flag -concurrency: value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joinArgs(c.args));
        auto r = parseOptions(c.args, fakeEnv(env));
        // These are EXPECT checks so that one failing row reports every differing field and the
        // later rows still run.
        EXPECT_EQ(r.k, c.k);
        EXPECT_EQ(r.opts.proxy, c.opts.proxy);
        EXPECT_EQ(r.opts.key, c.opts.key);
        EXPECT_EQ(r.opts.upstream, c.opts.upstream);
        EXPECT_EQ(r.opts.concurrency, c.opts.concurrency);
        // Rows for ok and help carry an empty text, so this also checks that no error line is left
        // behind without an error.
        EXPECT_EQ(r.errorLine, c.errorLine);
    }
}

TEST(Options, ConcurrencyIntegers) {
    struct intCase {
        std::string text;
        const char* outcome;  // "ok", "parse error" or "value out of range"
        int64_t value;
    };
    // The base comes from the prefix: 0x1f is 1*16+15 = 31, and both 0o17 and plain 017 are 1*8+7
    // = 15, which is why "08" fails. An underscore may stand between digits or right after a base
    // prefix, as in "0x_1f", but not first, last or doubled. 18446744073709551615 fits an unsigned
    // 64-bit integer but not a signed one, so it must be reported as out of range rather than wrap
    // to -1. The value 0 in failing rows is a filler that is not compared.
    const intCase cases[] = {
        {"5", "ok", 5},
        {"+5", "ok", 5},
        {"-1", "ok", -1},
        {"0", "ok", 0},
        {"00", "ok", 0},
        {"0x1f", "ok", 31},
        {"0X1F", "ok", 31},
        {"-0x1F", "ok", -31},
        {"0o17", "ok", 15},
        {"0O17", "ok", 15},
        {"0b101", "ok", 5},
        {"0B101", "ok", 5},
        {"017", "ok", 15},
        {"1_0", "ok", 10},
        {"1_000_000", "ok", 1000000},
        {"0x_1f", "ok", 31},
        {"0b_1_0", "ok", 2},
        {"0_17", "ok", 15},
        {"9223372036854775807", "ok", INT64_MAX},
        {"-9223372036854775808", "ok", INT64_MIN},
        {"0x7fffffffffffffff", "ok", INT64_MAX},
        {"9223372036854775808", "value out of range", 0},
        {"-9223372036854775809", "value out of range", 0},
        {"18446744073709551615", "value out of range", 0},
        {"18446744073709551616", "value out of range", 0},
        {"0xffffffffffffffff", "value out of range", 0},
        // the digits before the last one already exceed what a further digit allows
        {"18446744073709551620", "value out of range", 0},
        {"0x10000000000000000", "value out of range", 0},
        // overflow is noticed before a bad character further on
        {"99999999999999999999x", "value out of range", 0},
        {"_1", "parse error", 0},
        {"1__0", "parse error", 0},
        {"1_", "parse error", 0},
        {"0_", "parse error", 0},
        {"0x_", "parse error", 0},
        {"0x", "parse error", 0},
        {"0b", "parse error", 0},
        {"08", "parse error", 0},
        {"0b102", "parse error", 0},
        {"0o8", "parse error", 0},
        {"0x1g", "parse error", 0},
        {"", "parse error", 0},
        {"+", "parse error", 0},
        {"-", "parse error", 0},
        {"+-1", "parse error", 0},
        {"--1", "parse error", 0},
        {"1.0", "parse error", 0},
        {"1e3", "parse error", 0},
        {" 1", "parse error", 0},
        {"1 ", "parse error", 0},
        {"abc", "parse error", 0},
        {"\xD9\xA3", "parse error", 0},
        {"1_x", "parse error", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: \"" + c.text + "\"");
        // The "=" form keeps the text in the same argument, so the empty row tests an empty value
        // instead of an option whose argument is absent.
        const std::vector<std::string> args{"-concurrency=" + c.text};
        auto r = parseOptions(args, fakeEnv({}));
        // The conversion makes this a comparison of contents; two const char pointers would be
        // compared by address.
        if (std::string(c.outcome) == "ok") {
            EXPECT_EQ(r.k, optionsResult::ok);
            EXPECT_EQ(r.opts.concurrency, c.value);
            EXPECT_EQ(r.errorLine, "");
        } else {
            // The outcome doubles as the tail of the message. The text goes in between plain
            // quotes, which matches only because no row holds a character that quoting would
            // change; a row with a quote or a backslash would need goQuote here.
            EXPECT_EQ(r.k, optionsResult::error);
            EXPECT_EQ(r.errorLine,
                      "invalid value \"" + c.text + "\" for flag -concurrency: " + c.outcome);
        }
    }
}

// ---- validation ----

TEST(Options, Validation) {
    const std::string proxyError = "valid proxy URL, supplier key and concurrency required";
    const std::string upstreamError = "invalid upstream URL";
    // A set of options that passes, from which the helpers below change one field each, so that a
    // rejected row can be blamed on that field.
    const options good{"wss://proxy.example/supply", "k", "http://127.0.0.1:11434", 1};
    struct validationCase {
        options opts;
        std::string error;  // empty: accepted
        // Read only for accepted rows, so rejected ones may leave it and the flag below at their
        // defaults.
        std::string upstreamBase = "";
        bool unencrypted = false;
    };
    auto proxy = [&](std::string url) {
        options o = good;
        o.proxy = std::move(url);
        return o;
    };
    auto upstream = [&](std::string url) {
        options o = good;
        o.upstream = std::move(url);
        return o;
    };
    // Takes the full 64-bit range so that values beyond an int reach validate unchanged.
    auto concurrency = [&](int64_t n) {
        options o = good;
        o.concurrency = n;
        return o;
    };
    // The base expected whenever the upstream of the good options is kept: it has no trailing
    // slash, so nothing is cut from it.
    const std::string base = "http://127.0.0.1:11434";
    const validationCase cases[] = {
        {good, "", base},
        // proxy URL
        {proxy(""), proxyError},
        {proxy("proxy.example/supply"), proxyError},
        {proxy(":wss//proxy"), proxyError},
        {proxy("https://proxy.example/supply"), proxyError},
        {proxy("wsss://proxy.example/supply"), proxyError},
        {proxy("wss://"), proxyError},
        {proxy("wss:///supply"), proxyError},
        {proxy("wss:proxy.example"), proxyError},
        {proxy("wss://u@proxy.example/"), proxyError},
        {proxy("wss://u:p@proxy.example/"), proxyError},
        {proxy("wss://@proxy.example/"), proxyError},
        {proxy("wss://proxy.example/supply?x=1"), proxyError},
        {proxy("wss://proxy.example/supply??"), proxyError},
        {proxy("wss://proxy.example?x"), proxyError},
        {proxy("wss://proxy.example/%zz"), proxyError},
        {proxy("wss://proxy.example/#%zz"), proxyError},
        {proxy("wss://pro xy/"), proxyError},
        {proxy("ws://h:abc"), proxyError},
        {proxy("wss://[::1/"), proxyError},
        {proxy("wss://proxy.example/\x01"), proxyError},
        {proxy("wss://proxy.example/#\x7f"), proxyError},
        {proxy("wss://proxy.example/ supply\r\n"), proxyError},
        {proxy("wss://proxy.example/supply#frag"), "", base},
        {proxy("wss://proxy.example/supply?"), "", base},
        {proxy("wss://proxy.example/supply?#x?y"), "", base},
        {proxy("WSS://proxy.example/supply"), "", base},
        {proxy("Ws://proxy.example/supply"), "", base, true},
        {proxy("ws://127.0.0.1:8080"), "", base, true},
        {proxy("wss://[::1]:8443/supply"), "", base},
        {proxy("wss://[::1]/"), "", base},
        {proxy("wss://proxy.example/a%2Fb c"), "", base},
        // a host of only a port is not empty
        {proxy("wss://:443/"), "", base},
        // key and concurrency
        {[&] {
             // An empty key is refused with the same message as a bad proxy URL or concurrency, so
             // the message alone does not tell which of the three was wrong.
             options o = good;
             o.key = "";
             return o;
         }(),
         proxyError},
        {concurrency(0), proxyError},
        {concurrency(33), proxyError},
        {concurrency(-1), proxyError},
        {concurrency(INT64_MAX), proxyError},
        {concurrency(INT64_MIN), proxyError},
        {concurrency(int64_t{1} << 32 | 1), proxyError},
        {concurrency(1), "", base},
        {concurrency(32), "", base},
        // upstream URL
        {upstream(""), upstreamError},
        {upstream("127.0.0.1:11434"), upstreamError},
        {upstream("ftp://x"), upstreamError},
        {upstream("ws://x"), upstreamError},
        {upstream("http://"), upstreamError},
        {upstream("http:///v1"), upstreamError},
        {upstream("http:host"), upstreamError},
        {upstream("http://u@h"), upstreamError},
        {upstream("http://u:p@h"), upstreamError},
        {upstream("http://h?q=1"), upstreamError},
        {upstream("http://h/\x01"), upstreamError},
        {upstream("http://h:abc"), upstreamError},
        {upstream("http://h/%"), upstreamError},
        {upstream("http://h:1///"), "", "http://h:1"},
        {upstream("https://h/"), "", "https://h"},
        {upstream("http://h/base/"), "", "http://h/base"},
        {upstream("HTTP://H:11434"), "", "HTTP://H:11434"},
        {upstream("http://[::1]:11434//"), "", "http://[::1]:11434"},
        {upstream("http://h/p#frag"), "", "http://h/p#frag"},
        {upstream("http://h?"), "", "http://h?"},
        // the proxy is checked first
        {[&] {
             // Two faults at once: the upstream has a wrong scheme and the concurrency is 0. Only
             // the order of the checks decides which message comes out.
             options o = upstream("ftp://x");
             o.concurrency = 0;
             return o;
         }(),
         proxyError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("proxy \"" + c.opts.proxy + "\" upstream \"" + c.opts.upstream +
                     "\" concurrency " + std::to_string(c.opts.concurrency) + " key \"" +
                     c.opts.key + "\"");
        // The result holds either an error text or a config, and which of them is present is the
        // verdict.
        auto result = validate(c.opts);
        if (!c.error.empty()) {
            // The assertion must come before std::get, which throws when the variant holds the
            // other type.
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), c.error);
            continue;
        }
        // The streamed std::get is evaluated only when the assertion fails, when the result holds
        // the error text; it then shows why the row was refused.
        ASSERT_TRUE(std::holds_alternative<config>(result)) << std::get<std::string>(result);
        const config& cfg = std::get<config>(result);
        EXPECT_EQ(cfg.proxyUrl, c.opts.proxy);
        EXPECT_EQ(cfg.key, c.opts.key);
        EXPECT_EQ(cfg.upstreamBase, c.upstreamBase);
        EXPECT_EQ(cfg.concurrency, c.opts.concurrency);
        EXPECT_EQ(cfg.unencrypted, c.unencrypted);
        EXPECT_EQ(cfg.proxy.scheme, c.unencrypted ? "ws" : "wss");
    }
}

TEST(Options, ValidatedConfigKeepsTextsAndParts) {
    // One value that combines the edge cases: upper-case schemes, a bare "?", a fragment, a key
    // with spaces, an IPv6 host, repeated trailing slashes and the largest concurrency allowed.
    options o{"WS://proxy.example:8080/supply/?#top", " key ", "HTTPS://[::1]:9000/api///", 32};
    auto result = validate(o);
    ASSERT_TRUE(std::holds_alternative<config>(result));
    const config& cfg = std::get<config>(result);
    EXPECT_EQ(cfg.proxyUrl, "WS://proxy.example:8080/supply/?#top");
    EXPECT_EQ(cfg.key, " key ");
    // Only the slashes at the end go; the scheme keeps its capitals and the address its brackets.
    EXPECT_EQ(cfg.upstreamBase, "HTTPS://[::1]:9000/api");
    EXPECT_EQ(cfg.concurrency, 32);
    EXPECT_TRUE(cfg.unencrypted);
    EXPECT_EQ(cfg.proxy.scheme, "ws");
    // In the parsed parts, host includes the port, whereas hostname, checked below for the
    // upstream, has neither port nor brackets.
    EXPECT_EQ(cfg.proxy.host, "proxy.example:8080");
    EXPECT_EQ(cfg.proxy.fragment, "top");
    // The request target keeps the bare "?" but leaves out the fragment, which is not sent in an
    // HTTP request.
    EXPECT_EQ(requestTarget(cfg.proxy), "/supply/?");
    EXPECT_EQ(cfg.upstream.scheme, "https");
    EXPECT_EQ(cfg.upstream.hostname, "::1");
    EXPECT_EQ(cfg.upstream.port, "9000");
    // The parsed upstream still has all its slashes, unlike upstreamBase. Code that builds a
    // request path from this part instead of the base would carry them along.
    EXPECT_EQ(cfg.upstream.path, "/api///");
}

// Pins the exact wording of the shared constants. The validation table spells the two error texts
// out itself, so a change to either message has to be made in both tests.
TEST(Options, WarningText) {
    EXPECT_EQ(wsWarning, "WARNING: ws is unencrypted; use only for local development");
    EXPECT_EQ(proxyConfigError, "valid proxy URL, supplier key and concurrency required");
    EXPECT_EQ(upstreamConfigError, "invalid upstream URL");
}

}  // namespace

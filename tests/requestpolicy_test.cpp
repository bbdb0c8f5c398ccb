// The upstream client's request policy without any I/O: the request head, the
// proxy settings taken from the environment, and the redirect rules.
#include <gtest/gtest.h>

#include <map>

#include "upstream/requestpolicy.hpp"

using namespace connector;

namespace {

// Builds an httpRequest by position from what a case names; headers and body default to none. The
// body comes in as a view that owns nothing, so the tests with a body keep its text in a named
// local declared ahead of their rows.
httpRequest request(std::string method, std::string url, std::vector<httpHeader> headers = {},
                    std::string_view body = {}) {
    return {std::move(method), std::move(url), std::move(headers), body};
}

TEST(RequestPolicy, HeadLines) {
    struct row {
        const char* name;
        httpRequest req;
        std::vector<std::string> lines;
    };
    // 13 bytes long, which is where the "Content-Length: 13" of the first POST row comes from.
    const std::string body = R"({"model":"m"})";
    // The expected order is fixed: Host, User-Agent, a Content-Length for POST only, the caller's
    // headers, then the three closing lines. X-B comes in as 2 then 1 and must go out so, which a
    // sort on name and value together would reverse. Host keeps its capitals and even the default
    // port 80.
    const row rows[] = {
        {"GET: no length; Host as written",
         request("GET", "http://Up.Example:80/v1/models"),
         {"Host: Up.Example:80", "User-Agent: ua/1", "Accept-Encoding: gzip",
          "Accept:", "Expect:"}},
        {"POST: length of the body; caller headers sorted by name, stable for equal names",
         request("POST", "https://[::1]:8443/v1/chat/completions",
                 {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer k"},
                  {"X-B", "2"},
                  {"X-B", "1"}},
                 body),
         {"Host: [::1]:8443", "User-Agent: ua/1", "Content-Length: 13", "Authorization: Bearer k",
          "Content-Type: application/json", "X-B: 2", "X-B: 1", "Accept-Encoding: gzip",
          "Accept:", "Expect:"}},
        {"an empty POST still says its length",
         request("POST", "http://h/x"),
         {"Host: h", "User-Agent: ua/1", "Content-Length: 0", "Accept-Encoding: gzip",
          "Accept:", "Expect:"}},
        {"HEAD: no length",
         request("HEAD", "http://h/x"),
         {"Host: h", "User-Agent: ua/1", "Accept-Encoding: gzip", "Accept:", "Expect:"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto url = parseUrl(r.req.url);
        // The next line dereferences url, so a URL that fails to parse has to end the test here.
        ASSERT_TRUE(url);
        EXPECT_EQ(requestHeadLines(r.req, *url, "ua/1"), r.lines);
    }
}

// Each bad value sits in the second header behind a good one, so a check that looked at the first
// header alone would fail. A tab and an empty value are both allowed.
TEST(RequestPolicy, HeaderValuesWithLineBreaksOrNulAreUnsafe) {
    EXPECT_TRUE(headerValuesSafe({{"A", "plain value\twith tab"}, {"B", ""}}));
    // The NUL case gives its length of 3 explicitly; built from the bare literal, the string would
    // end at the NUL and be just "a", a harmless value.
    for (const std::string& bad :
         std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "trailing\n"})
        EXPECT_FALSE(headerValuesSafe({{"A", "ok"}, {"B", bad}})) << bad;
}

TEST(RequestPolicy, ProxiesFromTheEnvironment) {
    // These entries end every expected noProxy list except where a lone star replaces the whole
    // list.
    const std::string loopback = "localhost,127.0.0.0/8,::1";
    struct row {
        const char* name;
        std::map<std::string, std::string> env;
        proxySettings want;
    };
    // Each variable is looked up in upper case first, and the lower-case one counts only if that
    // yields nothing. The two are not merged: with NO_PROXY and no_proxy both set, "other" does
    // not show up in the result. A star counts once the spaces around it are trimmed and it is an
    // entire entry, so "a.example, * ,b" collapses to "*" while "*.example" stays an ordinary
    // name.
    const row rows[] = {
        {"nothing set", {}, {"", "", loopback}},
        {"upper case wins",
         {{"HTTPS_PROXY", "http://a:1"},
          {"https_proxy", "http://b:1"},
          {"HTTP_PROXY", "http://c:1"},
          {"http_proxy", "http://d:1"}},
         {"http://a:1", "http://c:1", loopback}},
        {"lower case when upper case is empty",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:1"}, {"http_proxy", "http://d:1"}},
         {"http://b:1", "http://d:1", loopback}},
        {"NO_PROXY goes before the loopback entries",
         {{"NO_PROXY", "example.com,.corp"}, {"no_proxy", "other"}},
         {"", "", "example.com,.corp," + loopback}},
        {"no_proxy when NO_PROXY is unset", {{"no_proxy", "other"}}, {"", "", "other," + loopback}},
        {"a lone star", {{"NO_PROXY", "*"}}, {"", "", "*"}},
        {"a star in a list, with spaces", {{"NO_PROXY", "a.example, * ,b"}}, {"", "", "*"}},
        {"a star inside a name is no star",
         {{"NO_PROXY", "*.example"}},
         {"", "", "*.example," + loopback}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Stands in for the process environment, so the result does not depend on the machine
        // running the test. An unset variable reads as an empty string, the same as one set to
        // nothing.
        auto got = proxiesFrom([&](const char* name) {
            auto it = r.env.find(name);
            return it == r.env.end() ? std::string() : it->second;
        });
        EXPECT_EQ(got.https, r.want.https);
        EXPECT_EQ(got.http, r.want.http);
        EXPECT_EQ(got.noProxy, r.want.noProxy);
    }
}

TEST(RequestPolicy, DomainOrSubdomain) {
    struct row {
        const char* host;
        const char* parent;
        bool want;
    };
    // A match needs equal names, or a dot right before the parent's part of the host, with case
    // ignored on both sides. "xup.example" ends in "up.example" but has an x there, and
    // "fe80::1%eth0" has a colon before "1%eth0", so both fail. The relation runs one way: a
    // parent is not a subdomain of its child.
    const row rows[] = {
        {"up.example", "up.example", true},
        {"UP.Example", "up.example", true},
        {"a.up.example", "up.example", true},
        {"a.b.UP.example", "up.EXAMPLE", true},
        {"xup.example", "up.example", false},
        {"up.example", "a.up.example", false},
        {"example", "up.example", false},
        {"::1", "::1", true},
        {"a::1", "::1", false},
        {"fe80::1%eth0", "1%eth0", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(isDomainOrSubdomain(r.host, r.parent), r.want) << r.host << " / " << r.parent;
}

TEST(RequestPolicy, RedirectChains) {
    // One redirect answer, given by status and location, and the request that must result from it.
    struct hop {
        long status;
        std::string location;
        // the follow-up request
        std::string method;
        // Whether the follow-up still carries the body; the loop below checks this by size, 2
        // bytes or 0.
        bool body;
        // Compared in order, with the caller's headers in their original sequence and Referer
        // last.
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct row {
        const char* name;
        httpRequest first;
        std::vector<hop> hops;
    };
    const std::string body = "{}";
    // Deliberately not in name order: redirects leave the sequence alone, and sorting happens only
    // when the head lines are made.
    const std::vector<httpHeader> callerHeaders = {{"Content-Type", "application/json"},
                                                   {"Authorization", "Bearer k"}};
    // Hops within a row build on each other. In the Authorization row the header is dropped for
    // other.example and for example, a parent of up.example, then returns for a.up.example; by
    // then the current request no longer holds it, so it has to come from the trail. Referer is
    // replaced at each hop, never piled up. In the last row user information ends at the last @,
    // so "u:p@w@" goes as a whole.
    const row rows[] = {
        {"307 and 308 keep method, body and headers; Referer from the previous URL",
         request("POST", "http://up.example/v1/chat", callerHeaders, body),
         {{307,
           "http://up.example/a",
           "POST",
           true,
           {{"Content-Type", "application/json"},
            {"Authorization", "Bearer k"},
            {"Referer", "http://up.example/v1/chat"}}},
          {308,
           "http://sub.up.example/b",
           "POST",
           true,
           {{"Content-Type", "application/json"},
            {"Authorization", "Bearer k"},
            {"Referer", "http://up.example/a"}}}}},
        {"303 makes a GET without body or Content-Type, and a later 307 keeps it so",
         request("POST", "http://up.example/v1/chat", callerHeaders, body),
         {{303,
           "http://up.example/a",
           "GET",
           false,
           {{"Authorization", "Bearer k"}, {"Referer", "http://up.example/v1/chat"}}},
          {307,
           "http://up.example/b",
           "GET",
           false,
           {{"Authorization", "Bearer k"}, {"Referer", "http://up.example/a"}}}}},
        {"301 and 302 make a GET too",
         request("POST", "http://up.example/x", callerHeaders, body),
         {{301,
           "http://up.example/a",
           "GET",
           false,
           {{"Authorization", "Bearer k"}, {"Referer", "http://up.example/x"}}},
          {302,
           "http://up.example/b",
           "GET",
           false,
           {{"Authorization", "Bearer k"}, {"Referer", "http://up.example/a"}}}}},
        {"HEAD stays HEAD after a 303",
         request("HEAD", "http://up.example/x"),
         {{303, "http://up.example/a", "HEAD", false, {{"Referer", "http://up.example/x"}}}}},
        {"Authorization only toward the first host or its subdomains, back again on return",
         request("POST", "http://up.example/x", callerHeaders, body),
         {{307,
           "http://other.example/a",
           "POST",
           true,
           {{"Content-Type", "application/json"}, {"Referer", "http://up.example/x"}}},
          {307,
           "http://example/b",
           "POST",
           true,
           {{"Content-Type", "application/json"}, {"Referer", "http://other.example/a"}}},
          {307,
           "http://a.up.example/c",
           "POST",
           true,
           {{"Content-Type", "application/json"},
            {"Authorization", "Bearer k"},
            {"Referer", "http://example/b"}}}}},
        {"no Referer from https to http; https to https and http to https keep it",
         request("POST", "https://up.example/x", {}, body),
         {{307, "http://up.example/a", "POST", true, {}},
          {307, "https://up.example/b", "POST", true, {{"Referer", "http://up.example/a"}}},
          {307, "https://up.example/c", "POST", true, {{"Referer", "https://up.example/b"}}}}},
        {"the Referer never carries user information",
         request("POST", "http://u:p@w@up.example:81/x?q#f", {}, body),
         {{307, "http://up.example/a", "POST", true, {{"Referer", "http://up.example:81/x?q#f"}}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Made once per row from the first request and passed to each hop, since Authorization is
        // judged against the first host and not the previous one.
        auto trail = startTrail(r.first);
        ASSERT_TRUE(trail);
        // A working copy, because redirectRequest rewrites the request in place and the next hop
        // starts from that result.
        httpRequest req = r.first;
        for (const auto& h : r.hops) {
            SCOPED_TRACE(h.location);
            // Stops the test on a refusal, as the checks below and the later hops would otherwise
            // look at a request that was not moved on.
            ASSERT_TRUE(redirectRequest(req, *trail, h.status, h.location));
            EXPECT_EQ(req.url, h.location);
            EXPECT_EQ(req.method, h.method);
            EXPECT_EQ(req.body.size(), h.body ? body.size() : 0u);
            // Copied into pairs so that a single comparison covers names, values, order and count,
            // including a header that should have gone.
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto& x : req.headers)
                got.emplace_back(x.name, x.value);
            EXPECT_EQ(got, h.headers);
        }
    }
}

TEST(RequestPolicy, RedirectsFollowedAndRefused) {
    for (long s : {301L, 302L, 303L, 307L, 308L})
        EXPECT_TRUE(isFollowedRedirect(s)) << s;
    // Neighbours of the followed codes, among them 304, which is in the 3xx range but answers a
    // conditional request and names no new place to go.
    for (long s : {200L, 300L, 304L, 305L, 306L, 309L, 404L})
        EXPECT_FALSE(isFollowedRedirect(s)) << s;
    // The IPv6 bracket is never closed, so the URL does not parse and there is no trail to start.
    EXPECT_FALSE(startTrail(request("GET", "http://[::1/x")));
    auto req = request("GET", "http://up.example/x");
    auto trail = startTrail(req);
    ASSERT_TRUE(trail);
    // 302 is a followed status, so the refusal here is due to the location alone: a space cannot
    // be part of a host.
    EXPECT_FALSE(redirectRequest(req, *trail, 302, "http://bad host/"));
}

}  // namespace

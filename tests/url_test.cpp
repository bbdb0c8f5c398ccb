/*
 * Table-driven checks of parseUrl, escapedPath and requestTarget. Small builders make the parse
 * rows: hier fills in scheme and authority, the with functions take a case by value, change it and
 * return it so that they nest, and fail marks input that must be refused. expectParse compares the
 * whole row with the result, so a field that a row leaves out must come back empty or false. The
 * last two tests go the other way, from URL parts to request text, first with parsed input and
 * then with parts filled in by hand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codecs/url.hpp"

using namespace connector;

namespace {

// The defaults describe a successful parse of an empty text, so a row names only what differs.
// Designated initializers must follow the declaration order, so moving a field here breaks the
// rows and builders that use them.
struct parseCase {
    std::string input{};
    bool ok = true;
    std::string scheme{};
    bool hasAuthority = false;
    bool hasUserinfo = false;
    // Keeps the brackets and the port as well as the name: "[::1]:8080" is the host, while
    // hostname is "::1" and port is "8080".
    std::string host{};
    std::string hostname{};
    std::string port{};
    std::string path{};
    // Filled only where escaping the decoded path afresh would not give back the input. "/a%2Fb"
    // decodes to "/a/b" and needs it; "/a%20b" is already the usual escape of "/a b" and leaves it
    // empty.
    std::string rawPath{};
    std::string rawQuery{};
    // Tells "/p?" from "/p", as the raw query is empty for both.
    bool forceQuery = false;
    // Held decoded and without its "#", so "/p#" looks the same as "/p".
    std::string fragment{};
};

void expectParse(const parseCase& c) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    auto u = parseUrl(c.input);
    // A mismatch returns from this function only, so the caller's loop goes on to the next row.
    ASSERT_EQ(u.has_value(), c.ok);
    // A row expected to fail is done here, with no value to compare.
    if (!u) return;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hasAuthority, c.hasAuthority);
    EXPECT_EQ(u->hasUserinfo, c.hasUserinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawPath, c.rawPath);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->forceQuery, c.forceQuery);
    EXPECT_EQ(u->fragment, c.fragment);
}

parseCase fail(std::string input) {
    return {.input = std::move(input), .ok = false};
}

// Most cases have a scheme and an authority; this fills those in.
parseCase hier(std::string input, std::string scheme, std::string host, std::string hostname,
               std::string port, std::string path) {
    // The raw path, query, fragment and user information keep their empty defaults; the with
    // functions add them.
    return {.input = std::move(input),
            .scheme = std::move(scheme),
            .hasAuthority = true,
            .host = std::move(host),
            .hostname = std::move(hostname),
            .port = std::move(port),
            .path = std::move(path)};
}

parseCase withUser(parseCase c) {
    c.hasUserinfo = true;
    return c;
}

parseCase withRawPath(parseCase c, std::string rawPath) {
    c.rawPath = std::move(rawPath);
    return c;
}

parseCase withQuery(parseCase c, std::string rawQuery, bool force = false) {
    c.rawQuery = std::move(rawQuery);
    c.forceQuery = force;
    return c;
}

parseCase withFragment(parseCase c, std::string fragment) {
    c.fragment = std::move(fragment);
    return c;
}

TEST(Url, ParseSchemesAndAuthorities) {
    const parseCase cases[] = {
        hier("wss://proxy.example/supply", "wss", "proxy.example", "proxy.example", "", "/supply"),
        hier("WSS://Proxy:443/p", "wss", "Proxy:443", "Proxy", "443", "/p"),
        hier("HtTp://h", "http", "h", "h", "", ""),
        hier("git+ssh.v-1://h/", "git+ssh.v-1", "h", "h", "", "/"),
        hier("ftp://x", "ftp", "x", "x", "", ""), hier("http://", "http", "", "", "", ""),
        hier("http://h:", "http", "h:", "h", "", ""),
        hier("http://h:8080/", "http", "h:8080", "h", "8080", "/"),
        hier("http://h:1///", "http", "h:1", "h", "1", "///"),
        // several colons outside brackets: the port is what follows the last one
        hier("http://a:b:80/", "http", "a:b:80", "a:b", "80", "/"),
        hier("http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x"),
        hier("http://[::1]", "http", "[::1]", "::1", "", ""),
        hier("http://[::1]:", "http", "[::1]:", "::1", "", ""),
        hier("http://[fe80::1%25en0]:8/", "http", "[fe80::1%en0]:8", "fe80::1%en0", "8", "/"),
        hier("http://[fe80::1%25%65n0]/", "http", "[fe80::1%en0]", "fe80::1%en0", "", "/"),
        hier("http://:80/", "http", ":80", "", "80", "/"),
        // escapes of non-ASCII bytes and of "%" itself are decoded in a host
        hier("http://h%C3%A9/", "http", "h\xC3\xA9", "h\xC3\xA9", "", "/"),
        hier("http://h%25/", "http", "h%", "h%", "", "/"),
        hier("http://a_b~c.d-e/", "http", "a_b~c.d-e", "a_b~c.d-e", "", "/"),
        hier("http://h!$&'()*+,;=<>\"/", "http", "h!$&'()*+,;=<>\"", "h!$&'()*+,;=<>\"", "", "/"),
        withUser(hier("http://u:p@h/", "http", "h", "h", "", "/")),
        // user information ends at the last "@"
        withUser(hier("http://a@b@h:1/", "http", "h:1", "h", "1", "/")),
        withUser(hier("http://@h", "http", "h", "h", "", "")),
        withUser(hier("http://u%41:p%42@h", "http", "h", "h", "", "")),
        // no scheme
        hier("//h/p", "", "h", "h", "", "/p"), parseCase{.input = "///p", .path = "///p"},
        parseCase{.input = "h/p", .path = "h/p"}, parseCase{.input = ""},
        parseCase{.input = "*", .path = "*"},
        // a scheme not followed by "//" has no authority
        parseCase{.input = "ws:host", .scheme = "ws"},
        parseCase{.input = "http:host:80/x", .scheme = "http"},
        parseCase{.input = "ws:/p", .scheme = "ws", .path = "/p"}};
    for (const auto& c : cases)
        expectParse(c);
}

TEST(Url, ParsePathQueryAndFragment) {
    // The first "?" starts the query and the first "#" the fragment; later ones are plain text of
    // the part they fall in. Escapes are decoded in the path and the fragment but left as written
    // in the query.
    const parseCase cases[] = {
        withRawPath(hier("http://h/a%2Fb", "http", "h", "h", "", "/a/b"), "/a%2Fb"),
        withRawPath(hier("http://h/a b", "http", "h", "h", "", "/a b"), "/a b"),
        hier("http://h/a%20b", "http", "h", "h", "", "/a b"),
        withRawPath(hier("http://h/%7e", "http", "h", "h", "", "/~"), "/%7e"),
        hier("http://h/a;b,c:d@e=f+g$h&", "http", "h", "h", "", "/a;b,c:d@e=f+g$h&"),
        withQuery(hier("http://h?x=1", "http", "h", "h", "", ""), "x=1"),
        withQuery(hier("http://h/p?", "http", "h", "h", "", "/p"), "", true),
        withQuery(hier("http://h/p??", "http", "h", "h", "", "/p"), "?"),
        withQuery(hier("http://h/p?a?", "http", "h", "h", "", "/p"), "a?"),
        // the query is not validated
        withQuery(hier("http://h/p?%zz", "http", "h", "h", "", "/p"), "%zz"),
        withFragment(hier("http://h/p#f", "http", "h", "h", "", "/p"), "f"),
        hier("http://h/p#", "http", "h", "h", "", "/p"),
        withFragment(hier("http://h/p#a%20b#c", "http", "h", "h", "", "/p"), "a b#c"),
        // the fragment is cut first, so a "?" after the "#" belongs to it
        withFragment(hier("http://h/p#f?x", "http", "h", "h", "", "/p"), "f?x"),
        withFragment(withQuery(hier("http://h/p?q#f?", "http", "h", "h", "", "/p"), "q"), "f?"),
        withQuery(hier("http://h?#", "http", "h", "h", "", ""), "", true)};
    for (const auto& c : cases)
        expectParse(c);
}

TEST(Url, ParseFailures) {
    const parseCase cases[] = {
        fail(":foo"), fail("://h"),
        // a colon in the first segment of a text without a valid scheme
        fail("1http://h"), fail("x_y:z"),
        // control characters anywhere, the fragment included
        fail("ws://h/\x01"), fail("ws://h\x7f"), fail("\tws://h"), fail("ws://h/p?q=\n"),
        fail("ws://h/#\x1f"), fail(std::string("ws://h/\0", 8)),
        // ports
        fail("ws://h:abc"), fail("http://h:8o"), fail("http://h:-1"), fail("http://[::1]x"),
        fail("http://[::1]:x"), fail("http://[::1"),
        // host characters and escapes
        fail("http://pro xy/"), fail("http://h^/"), fail("http://h{x}/"), fail("http://h|/"),
        fail("http://h\\/"), fail("http://h`/"), fail("http://h%41/"), fail("http://h%2/"),
        fail("http://h%/"), fail("http://[fe80::1%25en0%2F]/"),
        // user information
        fail("http://u%zz@h"), fail("http://u p@h"), fail("http://u[@h"), fail("http://\xC3\xA9@h"),
        fail("http://u:%@h"),
        // path and fragment escapes
        fail("http://h/a%zz"), fail("http://h/a%2"), fail("http://h/a%"), fail("http://h/p#%zz"),
        fail("http://h/p#%4")};
    for (const auto& c : cases)
        expectParse(c);
}

struct targetCase {
    std::string input;
    // The path alone, which may be empty; the query is not part of it.
    std::string escaped;
    std::string target;
};

TEST(Url, EscapedPathAndRequestTarget) {
    // Valid escapes come back as they were written, even the lower-case "%2f" and the needless
    // "%7e". Bytes that cannot stand in a path are escaped instead, so a space becomes "%20".
    const targetCase cases[] = {
        targetCase{"wss://h", "", "/"},
        targetCase{"wss://h/", "/", "/"},
        targetCase{"wss://h/a b", "/a%20b", "/a%20b"},
        targetCase{"wss://h/a%2Fb", "/a%2Fb", "/a%2Fb"},
        targetCase{"wss://h/a%2fb", "/a%2fb", "/a%2fb"},
        targetCase{"wss://h/%7e", "/%7e", "/%7e"},
        targetCase{"wss://h/a%21b", "/a%21b", "/a%21b"},
        targetCase{"wss://h/a!b", "/a!b", "/a!b"},
        targetCase{"wss://h/a[b]", "/a[b]", "/a[b]"},
        targetCase{"wss://h/a%3Fb", "/a%3Fb", "/a%3Fb"},
        targetCase{"wss://h/\xC3\xA9", "/%C3%A9", "/%C3%A9"},
        targetCase{"wss://h/%C3%A9", "/%C3%A9", "/%C3%A9"},
        targetCase{"wss://h/a;b,c:d@e=f+g$h&", "/a;b,c:d@e=f+g$h&", "/a;b,c:d@e=f+g$h&"},
        targetCase{"wss://h/p?", "/p", "/p?"},
        targetCase{"wss://h/p#f", "/p", "/p"},
        targetCase{"wss://h?x", "", "/?x"},
        targetCase{"wss://h?", "", "/?"},
        targetCase{"wss://h/p?a=1&b=%zz#f", "/p", "/p?a=1&b=%zz"},
        targetCase{"wss://h/p??", "/p", "/p??"},
        targetCase{"wss://h/p#f?x", "/p", "/p"},
        targetCase{"*", "*", "*"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("input: \"" + c.input + "\"");
        auto u = parseUrl(c.input);
        // Ends the whole test on failure, since the lines below dereference the result.
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(escapedPath(*u), c.escaped);
        EXPECT_EQ(requestTarget(*u), c.target);
    }
}

TEST(Url, EscapedPathOfBuiltParts) {
    // A raw path that does not decode to the path is ignored.
    urlParts stale;
    // Set by hand, because the two fields are meant to disagree: "/b" does not decode to "/a".
    stale.path = "/a";
    stale.rawPath = "/b";
    EXPECT_EQ(escapedPath(stale), "/a");
    // A raw path holding bytes a path may not show is ignored too.
    urlParts spaced;
    spaced.path = "/a b";
    // This one does decode to the path, so only the bare space can rule it out.
    spaced.rawPath = "/a b";
    EXPECT_EQ(escapedPath(spaced), "/a%20b");
    // "?" and "%" in the path are escaped; the query is appended as written.
    urlParts q;
    q.path = "/x?y%";
    q.rawQuery = "a b";
    // An unescaped "?" in the path would start the query too early, and a bare "%" would read as
    // the start of an escape. The space in the query shows that it is not escaped.
    EXPECT_EQ(requestTarget(q), "/x%3Fy%25?a b");
}

}  // namespace

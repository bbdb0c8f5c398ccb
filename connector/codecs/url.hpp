// URL parsing for the proxy and upstream addresses.
//
// parseUrl follows the rules of Go's net/url.Parse, which the rest of the
// system's behaviour was shaped by: the scheme is folded to lower case, the
// fragment is cut at the first "#" and the query at the first "?", the
// authority's user information ends at its last "@", hosts may be bracketed
// IPv6 literals, a port is digits after the last colon, and bad
// percent-escapes in the host, user information, path or fragment make the
// whole text unparsable. One deliberate difference: a control character
// (below U+0020, or DEL) anywhere, the fragment included, fails the parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace connector {

struct urlParts {
    std::string scheme;         // folded to lower case; empty when the text has none
    bool hasAuthority = false;  // the text continues with "//" after the scheme
    bool hasUserinfo = false;   // the authority holds an "@" (even with nothing before it)
    std::string host;           // authority host incl. ":port", percent-escapes decoded
    std::string hostname;       // host without port and without IPv6 brackets
    std::string port;           // digits after the host's last colon; may be empty
    std::string path;           // unescaped
    std::string rawPath;        // the path as written, kept only when plain escaping differs
    std::string rawQuery;       // text after the first "?", as written
    bool forceQuery = false;    // the text ends in its only "?"
    std::string fragment;       // unescaped text after the first "#"
};

// Parses a URL; nullopt when the text does not parse. A text with a scheme and
// no "/" after it (such as "ws:host") is opaque: it parses, with no authority
// and an empty path.
std::optional<urlParts> parseUrl(std::string_view text);

// The path in escaped form: the path as written when that is a valid encoding
// of the path, otherwise the path with "?", space, "%" and the other bytes a
// path may not hold percent-encoded.
std::string escapedPath(const urlParts& url);

// Target of an HTTP request for the URL: the escaped path ("/" when empty),
// then "?" and the raw query when the URL has a query or ends in a lone "?".
// The fragment is never part of it.
std::string requestTarget(const urlParts& url);

}  // namespace connector

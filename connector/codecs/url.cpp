/*
 * Splits a URL into decoded parts and builds the escaped path and request target back from them.
 * parseUrl cuts off the fragment, scheme, query and authority before it decodes anything, so an
 * escaped delimiter such as "%3F" stays data. Decoding, encoding and validation share one rule
 * set, shouldEscape, which depends on the part of the URL. The path as written is kept only when
 * encoding the decoded path would not reproduce it, and escapedPath checks that copy against the
 * decoded path before using it.
 */
#include "codecs/url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace connector {

namespace {

// The part of the URL a byte stands in. zone is the text from "%25" up to the closing bracket of
// an IPv6 literal; host covers the rest of the host and port.
enum class encoding { path, host, zone, userPassword, fragment };

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c must have passed isHex: any other byte falls through to the last line and gives a meaningless
// value.
unsigned char unhex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Whether a byte must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, encoding mode) {
    if (isAlnum(c)) return false;
    if (mode == encoding::host || mode == encoding::zone) {
        // Sub-delimiters may stand in a host name; ":" and the brackets belong to
        // "[ipv6]:port"; "<", ">" and '"' are let through because they cannot be
        // percent-encoded in a host either.
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            // In a path only "?" needs escaping here, as it would start the query. In user
            // information the four listed bytes would end or split it. Host and zone have already
            // let their own delimiters through above, so "/", "?" and "@" fall out of this switch
            // and are escaped.
            switch (mode) {
                case encoding::path:
                    return c == '?';
                case encoding::userPassword:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case encoding::fragment:
                    return false;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    if (mode == encoding::fragment) {
        switch (c) {
            case '!':
            case '(':
            case ')':
            case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Decodes percent-escapes; nullopt when an escape is malformed or, in a host,
// when it encodes an ASCII byte (other than "%25") or a byte a host may not hold.
std::optional<std::string> unescape(std::string_view s, encoding mode) {
    // The first pass checks every byte and counts the escapes, so the second can read two digits
    // after each "%" without bounds checks.
    size_t escapes = 0;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            ++escapes;
            // Both digits must be inside the text: for "%4", i + 2 equals the size and the escape
            // is refused.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
            std::string_view esc = s.substr(i, 3);
            // A first digit below 8 means an ASCII byte: "%41" is refused in a host, while "%C3"
            // is accepted as part of a non-ASCII name.
            if (mode == encoding::host && unhex(s[i + 1]) < 8 && esc != "%25") return std::nullopt;
            if (mode == encoding::zone) {
                auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may escape a space or any byte a host may hold plainly: "%20" and "%41"
                // pass, "%2F" fails. Unlike in a host, "%C3" fails too, because shouldEscape is
                // true for bytes from 0x80 up.
                if (esc != "%25" && v != ' ' && shouldEscape(v, encoding::host)) {
                    return std::nullopt;
                }
            }
            i += 3;
        } else {
            // Unescaped bytes from 0x80 up are let through, so a host name written directly in
            // UTF-8 parses.
            if ((mode == encoding::host || mode == encoding::zone) && c < 0x80 &&
                shouldEscape(c, mode)) {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (escapes == 0) return std::string(s);
    std::string out;
    // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and one escape, giving 3.
    out.reserve(s.size() - 2 * escapes);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
            // Skips the two digits; the loop's own increment moves past the "%".
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Expects decoded text. "%" is itself escaped in every mode, so passing text that is already
// escaped would encode it twice: "%41" becomes "%2541".
std::string escape(std::string_view s, encoding mode) {
    static constexpr char upperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (shouldEscape(c, mode)) {
            out.push_back('%');
            out.push_back(upperHex[c >> 4]);
            out.push_back(upperHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Whether s is an acceptable escaped form for the given part: every byte is
// allowed there unescaped, or is a sub-delimiter, ":", "@", a bracket or "%".
bool validEncoded(std::string_view s, encoding mode) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            // Only the "%" itself is accepted here, not its digits; escapedPath relies on unescape
            // to check those.
            case '%':
                break;
            default:
                if (shouldEscape(c, mode)) return false;
        }
    }
    return true;
}

// Looks at the text as written, so an escaped control byte such as "%0A" in a path passes and is
// decoded into url.path; escapedPath gives it back in escaped form.
bool hasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

// An empty text or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    // A lone ":" passes, since no characters follow it, and gives an empty port. The size of the
    // number is not checked, so whoever converts the port must check its range.
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both views point into the text given to splitScheme, which must outlive them. When ok is false
// they are empty.
struct schemeSplit {
    bool ok;
    std::string_view scheme, rest;
};

// Splits off a leading "scheme:". A text that begins with ":" is an error; a
// text whose start is not a well-formed scheme has none.
schemeSplit splitScheme(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme must start with a letter, so "1a:b" is reported as having none; parseUrl
            // then refuses it for the colon in its first segment.
            if (i == 0) return {true, {}, s};
            continue;
        }
        if (c == ':') {
            if (i == 0) return {false, {}, {}};
            return {true, s.substr(0, i), s.substr(i + 1)};
        }
        // Any other byte before a colon rules out a scheme: "/a:b" stops at the "/" and is
        // returned whole as rest.
        return {true, {}, s};
    }
    return {true, {}, s};
}

// Returns the decoded host with brackets and port still attached, or nullopt when the bracket,
// port or an escape is bad. The port is checked before decoding.
std::optional<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
        // "%25" inside the brackets starts an IPv6 zone, which may use escapes
        // a host name may not.
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            // "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", which join to
            // "[fe80::1%en0]:80". Only the middle piece gets the looser zone rules.
            auto a = unescape(host.substr(0, zone), encoding::host);
            auto b = unescape(host.substr(zone, close - zone), encoding::zone);
            auto c = unescape(host.substr(close), encoding::host);
            if (!a || !b || !c) return std::nullopt;
            return *a + *b + *c;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    }
    // Bracketed hosts without a zone also end up here.
    return unescape(host, encoding::host);
}

// Checks the bytes as written. "%" is allowed because unescape checks the digits afterwards, and
// "@" because parseAuthority splits at the last one.
bool validUserinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c)) return true;
        switch (c) {
            case '-':
            case '.':
            case '_':
            case ':':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case '%':
            case '@':
                return true;
            default:
                return false;
        }
    });
}

// Changes url only after every check has passed, so a false return leaves it as it was.
bool parseAuthority(std::string_view authority, urlParts& url) {
    // With "a@b@c" the user information is "a@b" and the host is "c".
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return false;
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (!validUserinfo(userinfo)) return false;
        size_t colon = userinfo.find(':');
        // Decoded only to find malformed escapes; the results are dropped, and url records just
        // that user information was present. Without a colon, this covers the whole text.
        if (!unescape(userinfo.substr(0, colon), encoding::userPassword)) return false;
        if (colon != std::string_view::npos &&
            !unescape(userinfo.substr(colon + 1), encoding::userPassword)) {
            return false;
        }
        url.hasUserinfo = true;
    }
    url.host = std::move(*host);
    // Host name and port: the port is split off only when the text after the
    // last colon is digits, so "[::1]" keeps its colons.
    std::string_view hostname = url.host;
    // hostname is a view into url.host, which must stay unchanged until the copy below. The port
    // comes off before the brackets: "[::1]:80" gives port "80", then "[::1]", then "::1".
    size_t colon = hostname.rfind(':');
    if (colon != std::string_view::npos && validOptionalPort(hostname.substr(colon))) {
        url.port = std::string(hostname.substr(colon + 1));
        hostname = hostname.substr(0, colon);
    }
    if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
        hostname = hostname.substr(1, hostname.size() - 2);
    }
    url.hostname = std::string(hostname);
    return true;
}

bool setPath(std::string_view raw, urlParts& url) {
    auto path = unescape(raw, encoding::path);
    if (!path) return false;
    url.path = std::move(*path);
    // "/a%20b" decodes to "/a b" and encodes back to the same text, so nothing is kept. "/a%2Fb"
    // decodes to "/a/b", which encodes to itself, so the written form is kept or the escaped slash
    // would be lost.
    url.rawPath = escape(url.path, encoding::path) == raw ? "" : std::string(raw);
    return true;
}

}  // namespace

std::optional<urlParts> parseUrl(std::string_view text) {
    if (hasControlByte(text)) return std::nullopt;
    std::string_view rest = text;
    std::string_view fragment;
    bool hasFragment = false;
    // The fragment goes first because any ":", "/" or "?" after the "#" belongs to it.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        hasFragment = true;
    }

    urlParts url;
    // A lone "*" is a complete request target and skips the scheme, query and authority steps.
    if (rest == "*") {
        url.path = "*";
    } else {
        auto split = splitScheme(rest);
        if (!split.ok) return std::nullopt;
        url.scheme = std::string(split.scheme);
        std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), asciiLower);
        rest = split.rest;

        size_t question = rest.find('?');
        if (question != std::string_view::npos && question == rest.size() - 1) {
            url.forceQuery = true;
            rest.remove_suffix(1);
        } else if (question != std::string_view::npos) {
            url.rawQuery = std::string(rest.substr(question + 1));
            rest = rest.substr(0, question);
        }

        bool opaque = false;
        if (rest.empty() || rest[0] != '/') {
            if (!url.scheme.empty()) {
                // A rootless text after the scheme ("ws:host") is opaque.
                opaque = true;
            } else {
                // Without a scheme, a colon in the first segment would be read
                // as a malformed scheme.
                std::string_view segment = rest.substr(0, rest.find('/'));
                // Catches texts such as "a_b:c", where splitScheme found no valid scheme. "x/a:b"
                // passes because its colon comes after the first slash.
                if (segment.find(':') != std::string_view::npos) return std::nullopt;
            }
        }
        if (!opaque) {
            // After a scheme, "///p" is an empty authority followed by the path "/p". Without a
            // scheme, three slashes are all part of a plain path.
            if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
                std::string_view authority = rest.substr(2);
                rest = {};
                if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
                    rest = authority.substr(slash);
                    authority = authority.substr(0, slash);
                }
                url.hasAuthority = true;
                if (!parseAuthority(authority, url)) return std::nullopt;
            }
            if (!setPath(rest, url)) return std::nullopt;
        }
    }

    if (hasFragment) {
        auto decoded = unescape(fragment, encoding::fragment);
        if (!decoded) return std::nullopt;
        url.fragment = std::move(*decoded);
    }
    return url;
}

std::string escapedPath(const urlParts& url) {
    // The written path may itself be invalid: for "/a b" rawPath holds the space, validEncoded
    // refuses it, and the result is "/a%20b". The comparison with url.path keeps a rawPath that no
    // longer matches from being used.
    if (!url.rawPath.empty() && validEncoded(url.rawPath, encoding::path)) {
        auto decoded = unescape(url.rawPath, encoding::path);
        if (decoded && *decoded == url.path) return url.rawPath;
    }
    // escape would turn "*" into "%2A".
    if (url.path == "*") return "*";
    return escape(url.path, encoding::path);
}

std::string requestTarget(const urlParts& url) {
    std::string target = escapedPath(url);
    if (target.empty()) target = "/";
    // The query is added as written, without re-encoding; forceQuery alone adds just the "?".
    if (url.forceQuery || !url.rawQuery.empty()) {
        target += '?';
        target += url.rawQuery;
    }
    return target;
}

}  // namespace connector

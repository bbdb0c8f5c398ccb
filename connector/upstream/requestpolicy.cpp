/*
 * Builds the head lines of an upstream request, derives proxy settings from environment values and
 * rewrites a request for each redirect. A redirect chain begins with startTrail, which keeps the
 * first request's headers and hostname. redirectRequest then rebuilds the headers from that trail
 * at each hop, so an Authorization left out for one host can return for a later one. The trail's
 * withBody flag only goes from true to false, so a dropped body never comes back.
 */
#include "upstream/requestpolicy.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "codecs/settings.hpp"

namespace connector {

bool headerValuesSafe(const std::vector<httpHeader>& headers) {
    // The explicit length 3 in the search set keeps its NUL, which would otherwise end the
    // literal.
    for (const auto& h : headers)
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
    return true;
}

void addUpstreamKey(std::vector<httpHeader>& headers) {
    if (std::string key = upstreamApiKey(); !key.empty())
        headers.push_back({"Authorization", "Bearer " + key});
}

std::vector<std::string> requestHeadLines(const httpRequest& req, const urlParts& url,
                                          std::string_view userAgent) {
    std::vector<std::string> lines;
    lines.push_back("Host: " + url.host);
    lines.push_back("User-Agent: " + std::string(userAgent));
    if (req.method != "GET" && req.method != "HEAD")
        lines.push_back("Content-Length: " + std::to_string(req.body.size()));
    std::vector<const httpHeader*> sorted;
    for (const auto& h : req.headers)
        sorted.push_back(&h);
    // Names compare by byte, so case matters; the stable sort keeps repeated names in the caller's
    // order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const httpHeader* a, const httpHeader* b) { return a->name < b->name; });
    for (const auto* h : sorted)
        lines.push_back(h->name + ": " + h->value);
    lines.push_back("Accept-Encoding: gzip");
    lines.push_back("Accept:");
    lines.push_back("Expect:");
    return lines;
}

proxySettings proxiesFrom(const std::function<std::string(const char*)>& getenv) {
    auto first = [&](const char* a, const char* b) {
        std::string v = getenv(a);
        return v.empty() ? getenv(b) : v;
    };
    proxySettings p;
    p.https = first("HTTPS_PROXY", "https_proxy");
    p.http = first("HTTP_PROXY", "http_proxy");
    std::string no = first("NO_PROXY", "no_proxy");
    p.noProxy = "localhost,127.0.0.0/8,::1";
    if (!no.empty()) p.noProxy = no + "," + p.noProxy;
    // A "*" entry excludes every host; curl honours it only as the whole list.
    for (size_t start = 0; start <= no.size();) {
        // For "a,*" the entries are [0,1) and [2,3); start then becomes 4, past the size of 3, and
        // the loop ends. An empty list gives one empty entry.
        size_t comma = std::min(no.find(',', start), no.size());
        if (trimOws(std::string_view(no).substr(start, comma - start)) == "*") p.noProxy = "*";
        start = comma + 1;
    }
    return p;
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
    if (equalsAsciiFold(host, parent)) return true;
    if (host.find_first_of(":%") != std::string_view::npos) return false;  // IPv6 literals
    // With parent "example.com" (11), "api.example.com" (15) has its dot at index 3 and matches;
    // "badexample.com" has a "d" there and does not.
    return host.size() > parent.size() &&
           equalsAsciiFold(host.substr(host.size() - parent.size()), parent) &&
           host[host.size() - parent.size() - 1] == '.';
}

std::optional<redirectTrail> startTrail(const httpRequest& first) {
    auto url = parseUrl(first.url);
    if (!url) return std::nullopt;
    return redirectTrail{first.headers, url->hostname, true};
}

namespace {

// The URL without its user information, for a Referer.
std::string withoutUserinfo(const std::string& text, const urlParts& url) {
    if (!url.hasUserinfo) return text;
    size_t start = text.find("//") + 2;
    size_t end = text.find_first_of("/?#", start);
    size_t at = text.find('@', start);
    // Moves to the last "@" before the path, query or fragment, so "//u:p@q@host/" keeps only
    // "host/" after the slashes.
    while (at != std::string::npos && (end == std::string::npos || at < end)) {
        size_t more = text.find('@', at + 1);
        if (more == std::string::npos || (end != std::string::npos && more > end)) break;
        at = more;
    }
    if (at == std::string::npos) return text;
    return text.substr(0, start) + text.substr(at + 1);
}

}  // namespace

bool redirectRequest(httpRequest& req, redirectTrail& trail, long status,
                     const std::string& location) {
    auto prevUrl = parseUrl(req.url);
    auto nextUrl = parseUrl(location);
    // Nothing has been changed yet, so a failed call leaves both the request and the trail as they
    // were.
    if (!nextUrl) return false;
    if (status == 301 || status == 302 || status == 303) {
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        trail.withBody = false;
    }
    // Tests the trail, not this status: a 307 after a 302 still goes without a body.
    if (!trail.withBody) req.body = {};
    req.headers.clear();
    for (const auto& h : trail.headers) {
        if (!trail.withBody && equalsAsciiFold(h.name, "Content-Type")) continue;
        if (equalsAsciiFold(h.name, "Authorization") &&
            !isDomainOrSubdomain(nextUrl->hostname, trail.firstHostname))
            continue;
        req.headers.push_back(h);
    }
    // Must run before req.url is overwritten, as the Referer is taken from it.
    if (!(prevUrl && prevUrl->scheme == "https" && nextUrl->scheme == "http"))
        req.headers.push_back({"Referer", prevUrl ? withoutUserinfo(req.url, *prevUrl) : req.url});
    req.url = location;
    return true;
}

}  // namespace connector

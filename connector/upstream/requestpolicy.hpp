// What the upstream client says and where it goes, apart from how curl and the
// event loop carry it: the request head, the redirect rules, the proxy
// settings taken from the environment, and the upstream key. Pure functions,
// except that the proxy settings and the key are read from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/url.hpp"

namespace connector {

struct httpHeader {
    std::string name;
    std::string value;
};

struct httpRequest {
    std::string method;
    std::string url;
    std::vector<httpHeader> headers;  // the caller's own headers
    std::string_view body;            // must stay valid until the response head has arrived
};

// True when no header value holds CR, LF or NUL.
bool headerValuesSafe(const std::vector<httpHeader>& headers);

// Adds "Authorization: Bearer <UPSTREAM_API_KEY>" when that variable, read
// now, is set and not empty.
void addUpstreamKey(std::vector<httpHeader>& headers);

// The whole request head after the request line, one line each without its
// line end: Host as written (with its port when given), User-Agent,
// Content-Length for a method with a body, the caller's headers sorted by
// name, Accept-Encoding gzip, then the empty "Accept:" and "Expect:" that keep
// curl from adding its own.
std::vector<std::string> requestHeadLines(const httpRequest& req, const urlParts& url,
                                          std::string_view userAgent);

// ---- Proxies ----

struct proxySettings {
    std::string https;    // for https upstreams
    std::string http;     // for http upstreams
    std::string noProxy;  // curl's list of exclusions
};

// HTTPS_PROXY (else https_proxy), HTTP_PROXY (else http_proxy) and NO_PROXY
// (else no_proxy); empty counts as unset. Loopback names and addresses are
// always excluded; a "*" entry anywhere in the list excludes every host.
proxySettings proxiesFrom(const std::function<std::string(const char*)>& getenv);

// ---- Redirects ----

// True for the answers that are followed: 301, 302, 303, 307 and 308.
bool isFollowedRedirect(long status);

// True when `host` is `parent` or a subdomain of it (ASCII case ignored; an
// IPv6 literal only equals itself).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

// What a chain of redirects carries from one request to the next.
struct redirectTrail {
    std::vector<httpHeader> headers;  // the caller's headers, as first given
    std::string firstHostname;
    bool withBody = true;  // false once a 301, 302 or 303 made the request a GET
};

// Nullopt when the first request's URL does not parse.
std::optional<redirectTrail> startTrail(const httpRequest& first);

// Turns `req`, which was answered with `status` (a followed redirect) and an
// absolute `location`, into the follow-up: after 301, 302 and 303 a GET (HEAD
// stays HEAD) without body or Content-Type; after 307 and 308 the same method
// and body. The caller's headers are taken again, Authorization only toward
// the first host or a subdomain of it; a Referer with the previous URL (never
// its user information) is added, except from https to http. False when the
// location is not a URL.
bool redirectRequest(httpRequest& req, redirectTrail& trail, long status,
                     const std::string& location);

}  // namespace connector

// Upstream HTTP client on libcurl (its multi interface, driven by the event
// loop in curlloop.hpp).
//
// One httpClient is one connection pool. Requests are bound to a context:
// when it ends, the exchange is aborted at once (the connection is closed, or
// over HTTP/2 only the stream is reset) and pending reads fail.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "upstream/requestpolicy.hpp"

namespace connector {

inline constexpr std::string_view upstreamCertificateCnOnly =
    "model server certificate names its host only in the subject CN, without a "
    "subjectAltName: refused";

struct httpClient;
struct httpTransfer;

struct httpClientOptions {
    // Connections to one host, idle ones included (0: no cap). Requests over
    // the cap wait for a connection.
    long maxHostConnections = 0;
    // Limit on a whole exchange: connecting, sending, the head and the body.
    std::chrono::milliseconds exchangeLimit{0};
    // Limit on the response head, counted from the moment the whole request
    // has been written.
    std::chrono::milliseconds headerLimit{0};
};

std::shared_ptr<httpClient> newHttpClient(asio::any_io_executor ex, httpClientOptions opts);

// Closes the idle connections now; connections that become idle later are
// closed instead of being kept.
void closeIdleConnections(httpClient& c);

// Ends every transfer still attached: those whose rest of a body was being
// waited for (a connection worth keeping) and those whose end is on its way.
// For a client going away; not for use inside a curl callback.
void dropTransfers(httpClient& c);

// Number of transfers attached to the client (running or draining).
size_t liveTransfers(const httpClient& c);

// Number of easy handles kept for the next transfers.
size_t spareHandles(const httpClient& c);

// Number of sockets the client's event loop holds a registration for (open
// connections, busy or idle).
size_t watchedSockets(const httpClient& c);

// An answer's head, and the transfer its body is read from. It owns the
// transfer: going out of scope (or being replaced) releases it as closeBody does.
struct httpResponse {
    std::shared_ptr<httpTransfer> transfer;
    long status = 0;
    std::string contentType;  // first Content-Type value, as sent
    std::string location;     // absolute redirect target of a 3xx answer, if any

    httpResponse() = default;
    httpResponse(const httpResponse&) = delete;
    httpResponse& operator=(const httpResponse&) = delete;
    httpResponse(httpResponse&& o) noexcept;
    httpResponse& operator=(httpResponse&& o) noexcept;
    ~httpResponse();
};

// The User-Agent sent on every request (the HTTP library's product token).
const std::string& userAgent();

// How the executable is linked ("linkage": "static" or "dynamic") and the versions of the
// TLS, HTTP, compression and name lookup libraries it runs with, as their own version
// functions report them: "openssl", "curl", "nghttp2", "cares" (when curl looks names up
// with c-ares) and "zlib". A library curl was built without is left out.
std::vector<std::pair<std::string, std::string>> libraryVersions();

// Sends the request and waits for the final response head. Redirects are not
// followed: a 3xx answer is returned as the answer. False when no response
// arrived (bad header value, connection failure, head limit, context ended).
asio::awaitable<bool> fetch(httpClient& c, const context& ctx, const httpRequest& req,
                            httpResponse& out);

// As fetch, following 301, 302, 303, 307 and 308 answers that carry a Location,
// at most `maxRedirects` times (one more fails the request). After 301, 302
// and 303 the follow-up is a GET without body or Content-Type; after 307 and
// 308 the request is repeated with its body. Authorization is dropped on the
// way to a host that is neither the first request's host nor a subdomain of
// it; a Referer with the previous URL is added, except from https to http.
asio::awaitable<bool> fetchFollowing(httpClient& c, const context& ctx, httpRequest req,
                                     httpResponse& out, int maxRedirects = 10);

// What a body read found besides its bytes.
enum class bodyRead {
    more,    // the body goes on
    ended,   // the body ended cleanly (possibly with bytes in this read)
    failed,  // truncated body, bad gzip, reset, context ended
};

// Replaces `out` with the next bytes of the decoded body, at most 32768 of them.
// Waits until at least one byte has arrived or the body has ended. The bytes are
// written into `out` as curl delivers them: a caller that reserves 32768 bytes
// once reads the whole body through that one buffer.
asio::awaitable<bodyRead> readBody(httpResponse& r, const context& ctx, std::string& out);

// Releases the response. A body not read to its end has its connection kept
// only when the rest (at most 256 KiB more) arrives within 50 ms.
void closeBody(httpResponse& r);

}  // namespace connector

#include "upstream/http.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "base/tls.hpp"
#include "codecs/settings.hpp"
#include "codecs/url.hpp"
#include "upstream/curlloop.hpp"

namespace connector {

using namespace std::chrono_literals;

namespace {

constexpr size_t readChunk = 32768;    // most bytes one body read returns
constexpr size_t drainLimit = 262144;  // rest of a body worth waiting for
constexpr auto drainTime = 50ms;       // how long to wait for that rest
constexpr auto tlsHandshakeLimit = 10s;
constexpr long connectLimitMs = 30000;
constexpr long idleConnectionsKept = 2;
constexpr long idleConnectionAgeSeconds = 90;
// Easy handles kept for the next requests once their transfer is over. A new
// handle costs more than the transfer's own work where curl resolves names
// with c-ares (the static executable): each one opens a resolver channel,
// which reads /etc/resolv.conf and sets up its tables. A client with a host
// limit (the link's: its concurrency) keeps as many as it may run at once:
// under full load many transfers end in one turn of the loop before the hub's
// next requests arrive, and with only a few kept most requests paid for a new
// handle. An idle client then holds what it held under load.
constexpr size_t spareHandlesKept = 4;

const proxySettings& processProxies() {
    // Read once, at the first upstream request.
    static const proxySettings p = proxiesFrom(processEnv);
    return p;
}

int transferExIndex() {
    static const int idx = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::weak_ptr<httpTransfer>*>(ptr);
        });
    return idx;
}

// A header line's value: optional white space and the line end removed.
std::string_view headerValue(std::string_view v) {
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return trimOws(v);
}

}  // namespace

struct httpClient : std::enable_shared_from_this<httpClient> {
    asio::any_io_executor ex;
    httpClientOptions opts;
    std::shared_ptr<curlLoop> loop;
    std::unordered_map<httpTransfer*, std::shared_ptr<httpTransfer>> live;
    std::vector<CURL*> spare;  // reset easy handles, at most sparesKept()
    bool closing = false;

    httpClient(asio::any_io_executor e, httpClientOptions o) : ex(e), opts(o) {}
    ~httpClient() {
        for (CURL* e : spare)
            curl_easy_cleanup(e);
    }
};

struct httpTransfer : std::enable_shared_from_this<httpTransfer> {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::shared_ptr<httpClient> client;  // set while the transfer is attached
    bool hasBody = false;
    size_t bodySize = 0;

    // Response head.
    long status = 0;
    std::string contentType;
    bool sawContentType = false;
    std::string location;  // first Location value, as sent
    bool sawLocation = false;
    bool headDone = false;
    bool requestWritten = false;

    // Decoded body bytes go straight into the waiting read's buffer (`sink`):
    // a stream needs no buffer of its own beside the reader's and curl's.
    // While nobody reads, or once the read is full, curl holds the bytes
    // (`paused`) and reads no more. `buf` is only for a single delivery larger
    // than a read, and lets go of its memory once taken.
    std::string* sink = nullptr;
    std::string buf;
    bool paused = false;

    bool finished = false;
    CURLcode result = CURLE_OK;

    // Early close: the rest of the body is discarded for a short while.
    bool draining = false;
    size_t drained = 0;

    wakeSignal wake;                               // the coroutine waiting on this transfer
    std::optional<asio::steady_timer> limitTimer;  // response head limit, then drain time
    std::optional<asio::steady_timer> tlsTimer;
    ctxHook ctxWatch;  // aborts the exchange when the request context ends

    ~httpTransfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

namespace {

// Wakes the coroutine waiting on `t`. News mostly comes from inside a socket
// action: the reader then runs as soon as curl returns.
void notify(httpTransfer& t) {
    if (!t.wake.waiter) return;
    if (t.client)
        whenActionReturns(*t.client->loop, [keep = t.shared_from_this()] { wakeNow(keep->wake); });
    else
        wakeLater(t.wake);
}

// At most `idleConnectionsKept` idle connections are held beside the busy ones.
// curl's cache limit counts the connections in use too, so a fixed limit of 2
// closed a finished request's connection whenever two others were busy: each
// request then paid a new connection. The limit follows the transfers: when a
// transfer's connection goes idle (the transfer is still counted then), the
// cache may hold one connection per other transfer plus the idle ones allowed.
// A client with a host limit (the link's: its concurrency) keeps up to that
// many: a hub that ends several requests before it sends the next ones (a
// slower link does) finds a connection for each of them, and the host never
// gets more connections than that limit allows anyway.
void fitIdleCap(httpClient& c) {
    if (!c.loop->multi) return;
    const long others = static_cast<long>(c.live.size()) - 1;
    curl_multi_setopt(c.loop->multi, CURLMOPT_MAXCONNECTS,
                      std::max(others + idleConnectionsKept, c.opts.maxHostConnections));
}

size_t sparesKept(const httpClient& c) {
    return std::max(spareHandlesKept, static_cast<size_t>(std::max(0L, c.opts.maxHostConnections)));
}

// Takes the transfer off the multi handle. Not for use inside curl callbacks.
void detachTransfer(httpTransfer& t) {
    if (!t.client) return;
    auto keep = t.shared_from_this();
    auto client = std::move(t.client);
    detach(t.ctxWatch);
    if (t.limitTimer) t.limitTimer->cancel();
    if (t.tlsTimer) t.tlsTimer->cancel();
    if (client->loop->multi) {
        curlCall call(*client->loop);
        curl_multi_remove_handle(client->loop->multi, t.easy);
    }
    // The handle serves the next request: reset, it keeps nothing of this
    // one but its resolver and its receive buffer.
    if (client->spare.size() < sparesKept(*client)) {
        curl_easy_reset(t.easy);
        client->spare.push_back(std::exchange(t.easy, nullptr));
    }
    client->live.erase(&t);
    fitIdleCap(*client);
    if (client->closing && client->live.empty()) {
        asio::post(client->ex, [client] {
            if (client->live.empty()) closeMulti(*client->loop);
        });
    }
    // Release the last references outside whatever called us.
    asio::post(client->ex, [keep, client] {});
}

// Ends a transfer that has not finished: its connection is closed (over
// HTTP/2 only its stream is reset).
void abortTransfer(httpTransfer& t, CURLcode why) {
    if (t.finished) return;
    t.finished = true;
    t.result = why;
    // The connection goes with the transfer unless other streams still use it.
    // An HTTP/1.1 connection would be closed anyway; for HTTP/2 this is what
    // tells the server at once: curl 7.88 queues the stream's reset behind its
    // send buffer, which nothing flushes on a connection left idle, so the
    // server would go on producing an answer nobody reads.
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    notify(t);
    if (t.client && t.client->loop->depth > 0) {
        auto keep = t.shared_from_this();
        asio::post(keep->client->ex, [keep] { detachTransfer(*keep); });
        return;
    }
    detachTransfer(t);
}

// curl reports the transfer finished.
void onDone(CURL* easy, CURLcode result) {
    httpTransfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (!t || t->finished) return;
    t->finished = true;
    t->result = result;
    notify(*t);
    detachTransfer(*t);
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<httpTransfer*>(ud);
    size_t len = size * n;
    if (t->draining) {
        t->drained += len;
        return t->drained > drainLimit ? 0 : len;  // too much left: fail, closing the connection
    }
    if (t->sink && t->sink->size() + len <= readChunk) {
        t->sink->append(p, len);
        notify(*t);
        return len;
    }
    if (!t->sink || !t->sink->empty()) {
        // Nobody reads, or the read is full: curl holds the bytes and reads
        // no more until a read takes them.
        t->paused = true;
        notify(*t);
        return CURL_WRITEFUNC_PAUSE;
    }
    t->buf.append(p, len);  // one delivery larger than a read: taken in parts
    notify(*t);
    return len;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 404 "): the
// three digits after the first space, not followed by a fourth, 100 to 999
// (what curl's own parser and nghttp2 accept). 0 when it is anything else.
long statusCodeOf(std::string_view line) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    long code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > sp + 4 && line[sp + 4] >= '0' && line[sp + 4] <= '9') return 0;
    return code >= 100 ? code : 0;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<httpTransfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
        // A new response head (an interim 1xx one may come first).
        t->status = 0;
        t->contentType.clear();
        t->sawContentType = false;
        t->location.clear();
        t->sawLocation = false;
        t->status = statusCodeOf(line);
        // Not a status code curl and nghttp2 would take either: the exchange
        // fails here rather than pass a wrapped or made-up number on.
        if (t->status == 0) return 0;
    } else if (line == "\r\n" || line == "\n") {
        if (t->status >= 200) {
            t->headDone = true;
            if (t->limitTimer) t->limitTimer->cancel();
            notify(*t);
        }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        if (!t->sawContentType && equalsAsciiFold(name, "content-type")) {
            t->sawContentType = true;
            t->contentType = headerValue(line.substr(colon + 1));
        } else if (!t->sawLocation && equalsAsciiFold(name, "location")) {
            t->sawLocation = true;
            t->location = headerValue(line.substr(colon + 1));
        }
    }
    return len;
}

void startHeadLimit(httpTransfer& t) {
    t.requestWritten = true;
    auto& c = *t.client;
    if (c.opts.headerLimit.count() <= 0 || t.headDone) return;
    t.limitTimer.emplace(c.ex, c.opts.headerLimit);
    std::weak_ptr<httpTransfer> weak = t.weak_from_this();
    t.limitTimer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto t = weak.lock(); t && !t->headDone) abortTransfer(*t, CURLE_OPERATION_TIMEDOUT);
    });
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<httpTransfer*>(ud);
    if (t->requestWritten || !t->client) return 0;
    if (t->hasBody && t->bodySize > 0) {
        if (ultotal > 0 && ulnow == ultotal) startHeadLimit(*t);
    } else {
        // Nothing to upload: the request is written once the transfer starts.
        curl_off_t pre = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0) startHeadLimit(*t);
    }
    return 0;
}

int onSockopt(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        int count = 9;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    return CURL_SOCKOPT_OK;
}

void onTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE))) return;
    auto* ref = static_cast<std::weak_ptr<httpTransfer>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferExIndex()));
    if (!ref) return;
    auto t = ref->lock();
    if (!t || !t->client) return;
    if (where & SSL_CB_HANDSHAKE_DONE) {
        if (t->tlsTimer) t->tlsTimer->cancel();
        return;
    }
    if (t->tlsTimer) return;  // one limit per connection's handshake
    t->tlsTimer.emplace(t->client->ex, tlsHandshakeLimit);
    std::weak_ptr<httpTransfer> weak = t;
    t->tlsTimer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto t = weak.lock()) abortTransfer(*t, CURLE_OPERATION_TIMEDOUT);
    });
}

// The model server's certificate (or an HTTPS forward proxy's) must name it in
// its subjectAltName: curl's own name check would still take the subject CN.
int verifyPeer(int ok, X509_STORE_CTX* store) {
    static bool said = false;
    return requireSubjectAltName(ok, store, upstreamCertificateCnOnly, said);
}

CURLcode onSslCtx(CURL*, void* sslctx, void* ud) {
    auto* t = static_cast<httpTransfer*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verifyPeer);
    SSL_CTX_set_ex_data(ctx, transferExIndex(),
                        new std::weak_ptr<httpTransfer>(t->weak_from_this()));
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    return CURLE_OK;
}

// The client's multi handle, opened with its connection limits when it has none.
CURLM* openPool(httpClient& c) {
    if (c.loop->multi) return c.loop->multi;
    CURLM* m = openMulti(*c.loop);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS,
                      std::max(idleConnectionsKept, c.opts.maxHostConnections));
    if (c.opts.maxHostConnections > 0)
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, c.opts.maxHostConnections);
    return m;
}

}  // namespace

std::shared_ptr<httpClient> newHttpClient(asio::any_io_executor ex, httpClientOptions opts) {
    auto c = std::make_shared<httpClient>(ex, opts);
    c->loop = newCurlLoop(ex, onDone);
    openPool(*c);
    return c;
}

void closeIdleConnections(httpClient& c) {
    c.closing = true;
    for (auto& [t, keep] : c.live)
        curl_easy_setopt(keep->easy, CURLOPT_FORBID_REUSE, 1L);
    if (c.live.empty()) closeMulti(*c.loop);
}

void dropTransfers(httpClient& c) {
    std::vector<std::shared_ptr<httpTransfer>> all;
    for (auto& [raw, t] : c.live)
        all.push_back(t);
    for (auto& t : all) {
        if (!t->finished) {
            t->finished = true;
            t->result = CURLE_ABORTED_BY_CALLBACK;
            curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
            notify(*t);
        }
        detachTransfer(*t);
    }
}

size_t liveTransfers(const httpClient& c) {
    return c.live.size();
}

size_t spareHandles(const httpClient& c) {
    return c.spare.size();
}

size_t watchedSockets(const httpClient& c) {
    return c.loop->socks.size();
}

const std::string& userAgent() {
    static const std::string ua =
        std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return ua;
}

std::vector<std::pair<std::string, std::string>> libraryVersions() {
#ifdef CONNECTOR_STATIC
    std::vector<std::pair<std::string, std::string>> v = {{"linkage", "static"}};
#else
    std::vector<std::pair<std::string, std::string>> v = {{"linkage", "dynamic"}};
#endif
    v.emplace_back("openssl", OpenSSL_version(OPENSSL_VERSION_STRING));
    const curl_version_info_data* c = curl_version_info(CURLVERSION_NOW);
    v.emplace_back("curl", c->version);
    if (c->nghttp2_version) v.emplace_back("nghttp2", c->nghttp2_version);
    if (c->ares) v.emplace_back("cares", c->ares);
    if (c->libz_version) v.emplace_back("zlib", c->libz_version);
    return v;
}

namespace {

// Builds the easy handle: the whole request head is ours (requestHeadLines),
// and nothing is taken from curl's defaults or environment.
bool setUp(httpTransfer& t, httpClient& c, const httpRequest& req, const urlParts& url) {
    CURL* e = nullptr;
    if (!c.spare.empty()) {
        e = c.spare.back();
        c.spare.pop_back();
    } else {
        e = curl_easy_init();
    }
    if (!e) return false;
    t.easy = e;
    for (const auto& line : requestHeadLines(req, url, userAgent()))
        t.headers = curl_slist_append(t.headers, line.c_str());
    t.hasBody = req.method != "GET" && req.method != "HEAD";
    t.bodySize = req.body.size();

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // One receive takes up to a whole read's worth: an answer arriving faster
    // than it is relayed costs half the system calls of curl's 16 KiB default.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(readChunk));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS a request waits to share an HTTP/2 connection being set up
    // rather than opening its own. Never for plain http: there the wait would
    // hold every request behind the first one's connection.
    if (url.scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs);
    if (c.opts.exchangeLimit.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.opts.exchangeLimit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
    adoptSockets(*c.loop, e);
    curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleConnectionAgeSeconds);
    if (c.closing) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

    const auto& px = processProxies();
    const std::string& proxy = url.scheme == "https" ? px.https : px.http;
    // The TLS settings only where TLS can happen: resolving the trusted roots
    // reads the whole bundle, which a plain local upstream never needs.
    if (url.scheme == "https" ||
        (proxy.size() >= 6 && equalsAsciiFold(std::string_view(proxy).substr(0, 6), "https:"))) {
        const auto& roots = trustedRoots();
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(e, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, roots.dir.c_str());
        // An https:// forward proxy is checked against the same roots (curl
        // would otherwise use its own built-in bundle for it).
        curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO,
                         roots.file.empty() ? nullptr : roots.file.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, roots.dir.c_str());
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    }

    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, px.noProxy.c_str());
    // The proxy's answer to CONNECT is not the upstream's: keep it out of the
    // header callback. A refused tunnel fails the transfer (no upstream answered).
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Only http and https, for the request and anything it leads to.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    return true;
}

// The absolute form of a Location value, resolved against the request's URL
// the way curl resolves it when following by itself. curl fills in
// CURLINFO_REDIRECT_URL only once the whole redirect body has arrived, while
// the answer is handed over as soon as its head is complete; so the value is
// taken from the head.
std::string resolveReference(const std::string& base, const std::string& ref) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) ==
            CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        out = full;
    }
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

// Waits until `t` has news (or the context ends).
asio::awaitable<void> waitNews(httpTransfer& t, const context& ctx) {
    co_await waitWake(t.wake, ctx);
}

}  // namespace

asio::awaitable<bool> fetch(httpClient& c, const context& ctx, const httpRequest& req,
                            httpResponse& out) {
    out = httpResponse{};
    if (ended(ctx) || !headerValuesSafe(req.headers)) co_return false;
    auto url = parseUrl(req.url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
        co_return false;
    CURLM* multi = openPool(c);

    auto t = std::make_shared<httpTransfer>();
    if (!setUp(*t, c, req, *url)) co_return false;
    t->client = c.shared_from_this();
    c.live.emplace(t.get(), t);
    fitIdleCap(c);
    t->ctxWatch.onEnd = [raw = t.get()] { abortTransfer(*raw, CURLE_ABORTED_BY_CALLBACK); };
    attach(ctx, t->ctxWatch);
    CURLMcode rc;
    {
        curlCall call(*c.loop);
        rc = curl_multi_add_handle(multi, t->easy);
    }
    if (rc != CURLM_OK) {
        t->finished = true;
        c.live.erase(t.get());
        t->client.reset();
        co_return false;
    }

    while (!t->headDone && !t->finished)
        co_await waitNews(*t, ctx);
    if (!t->headDone || ended(ctx)) {
        abortTransfer(*t, CURLE_ABORTED_BY_CALLBACK);
        co_return false;
    }
    out.transfer = t;
    out.status = t->status;
    out.contentType = t->contentType;
    if (t->status >= 300 && t->status < 400 && !t->location.empty())
        out.location = resolveReference(req.url, t->location);
    co_return true;
}

asio::awaitable<bodyRead> readBody(httpResponse& r, const context& ctx, std::string& out) {
    out.clear();
    httpTransfer* t = r.transfer.get();
    if (!t) co_return bodyRead::failed;
    auto endOrMore = [t] {
        // A finished transfer holds nothing back: what curl held when it
        // failed went with it.
        if (!t->finished || !t->buf.empty()) return bodyRead::more;
        return t->result == CURLE_OK ? bodyRead::ended : bodyRead::failed;
    };
    for (;;) {
        if (ended(ctx)) co_return bodyRead::failed;
        if (!t->buf.empty()) {
            size_t n = std::min(t->buf.size(), readChunk);
            out.assign(t->buf, 0, n);
            if (n == t->buf.size())
                std::string().swap(t->buf);
            else
                t->buf.erase(0, n);
            co_return endOrMore();
        }
        // What curl delivers from here on lands in `out`: first the bytes it
        // held while nobody read, then whatever arrives while this read waits.
        t->sink = &out;
        struct unsink {
            httpTransfer* t;
            ~unsink() { t->sink = nullptr; }
        } guard{t};
        if (t->paused && t->client && !t->finished) {
            t->paused = false;
            curlCall call(*t->client->loop);
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        if (out.empty() && t->buf.empty() && !t->finished) co_await waitNews(*t, ctx);
        if (!out.empty() || t->finished) co_return endOrMore();
    }
}

namespace {

// Lets go of a transfer whose response the caller is done with. Stopped before
// the end of the body, its connection is kept only if the rest arrives
// quickly; otherwise it is closed.
void release(std::shared_ptr<httpTransfer> t) {
    if (!t || t->finished || !t->client) return;
    detach(t->ctxWatch);
    t->draining = true;
    t->buf.clear();
    t->buf.shrink_to_fit();
    if (t->paused) {
        t->paused = false;
        {
            curlCall call(*t->client->loop);
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        if (t->finished) return;
    }
    if (t->limitTimer) t->limitTimer->cancel();
    t->limitTimer.emplace(t->client->ex, drainTime);
    std::weak_ptr<httpTransfer> weak = t;
    t->limitTimer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto t = weak.lock()) abortTransfer(*t, CURLE_ABORTED_BY_CALLBACK);
    });
}

}  // namespace

httpResponse::httpResponse(httpResponse&& o) noexcept
    : transfer(std::move(o.transfer)),
      status(std::exchange(o.status, 0)),
      contentType(std::move(o.contentType)),
      location(std::move(o.location)) {}

httpResponse& httpResponse::operator=(httpResponse&& o) noexcept {
    if (this != &o) {
        release(std::move(transfer));
        transfer = std::move(o.transfer);
        status = std::exchange(o.status, 0);
        contentType = std::move(o.contentType);
        location = std::move(o.location);
    }
    return *this;
}

httpResponse::~httpResponse() {
    release(std::move(transfer));
}

void closeBody(httpResponse& r) {
    r = httpResponse{};
}

asio::awaitable<bool> fetchFollowing(httpClient& c, const context& ctx, httpRequest req,
                                     httpResponse& out, int maxRedirects) {
    auto trail = startTrail(req);
    if (!trail) co_return false;
    for (int redirects = 0;; ++redirects) {
        bool answered = co_await fetch(c, ctx, req, out);
        if (!answered) co_return false;
        if (!isFollowedRedirect(out.status) || out.location.empty()) co_return true;
        std::string next = out.location;
        long status = out.status;
        closeBody(out);  // the redirect's own body is discarded, never relayed
        if (redirects >= maxRedirects || !redirectRequest(req, *trail, status, next))
            co_return false;
    }
}

}  // namespace connector

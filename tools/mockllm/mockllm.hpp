// mockllm: a scriptable HTTP/1.1 server that plays the upstream model server in tests.
//
// The server runs on its own thread with its own io_context and listens on an ephemeral
// loopback port. Each complete request is recorded and handed to the installed handler, which
// runs on the server thread and must not block: it fills a `responder` with a script of steps
// (write bytes, pause, wait for a gate, stall, close) that the server then plays on that
// connection. Connections are kept alive between requests unless the script closes them.
//
//   auto srv = mockllm::startServer({.onRequest = [](const mockllm::request& rq,
//                                                      mockllm::responder& r) {
//       if (rq.target == "/v1/models") return mockllm::answerModelList(r, {"a", "b"});
//       mockllm::answerChatStream(r, {.tokens = 5, .delay = std::chrono::milliseconds(20)});
//   }});
//   ASSERT_TRUE(srv);
//   std::string base = mockllm::baseUrl(*srv);          // "http://127.0.0.1:PORT"
//   ... run the code under test against base ...
//   ASSERT_TRUE(mockllm::waitRequests(*srv, 2, std::chrono::seconds(5)));
//   auto reqs = mockllm::requests(*srv);                 // copies, in arrival order
//
// Everything is in namespace mockllm so that its record names cannot meet the program's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mockllm {

using millis = std::chrono::milliseconds;

struct header {
    std::string name{};
    std::string value{};
    bool operator==(const header&) const = default;
};

// One request as the server received it.
struct request {
    int connection = 0;     // the connection's number, 1-based, in accept order
    int index = 0;          // 1-based position of this request on its connection
    std::string rawHead{};  // request line, header lines and the blank line, byte for byte
    std::string method{};
    std::string target{};           // as written on the request line ("/v1/models")
    std::string version{};          // "HTTP/1.1"
    std::vector<header> headers{};  // in order; names as sent, values with outer blanks removed
    std::string body{};             // the body with any chunked framing removed
    bool chunked = false;           // the body came with chunked transfer coding
};

// The first value of a header (names compared without regard to case).
std::optional<std::string> headerValue(const request& rq, std::string_view name);
// How many lines carry this header name.
std::size_t headerCount(const request& rq, std::string_view name);

// ---- Request parsing (pure: bytes in, result out) ----

enum class parseStatus { incomplete, complete, bad };

struct parseResult {
    parseStatus status = parseStatus::incomplete;
    request req{};             // filled when complete (connection and index left at 0)
    std::size_t consumed = 0;  // bytes of the input that made up the request when complete
};

// Parses one request from the front of `data`. Lines may end in CRLF or a bare LF. The body is
// framed by chunked transfer coding (takes precedence) or Content-Length, else it is empty.
// A head longer than 65536 bytes, a malformed line, conflicting lengths or bad chunk framing
// give `bad`.
parseResult parseRequest(std::string_view data);

// ---- Responses: a script of steps played on the connection ----

enum class stepKind {
    bytes,      // write `data` as it is
    pause,      // wait `delay` (ends early when the client goes away)
    gate,       // wait until the test opens the gate named `data` (see openGate)
    stall,      // answer nothing more; wait until the client goes away or the server stops
    closeHard,  // close abruptly: SO_LINGER 0, so the client sees a reset
    closeSoft,  // close gracefully: FIN, then the socket is closed once the client closes too
};

struct step {
    stepKind kind = stepKind::bytes;
    std::string data{};
    millis delay{0};
};

// What a handler produces. After the last step the connection waits for the next request,
// unless a step closed it, stalled, or the request asked for "Connection: close" (then the
// server closes gracefully after the script).
struct responder {
    std::vector<step> steps{};
    // When set, called on the server thread once the script is over: `finished` is true when
    // every step was played (a closing step counts as played), false when the script was cut
    // short (the client went away, a write failed, a stall, the server stopped).
    std::function<void(bool finished)> onEnd{};
};

void sendRaw(responder& r, std::string bytes);
// "HTTP/1.1 <status> <reason>\r\n", each header line, then the blank line. Nothing is added.
void sendHead(responder& r, int status, const std::vector<header>& headers);
// A head plus "Content-Length" (appended after `headers`) and the body.
void sendBody(responder& r, int status, std::vector<header> headers, std::string body);
// One chunk of a chunked body (an empty `data` writes nothing, as it would end the body).
void sendChunk(responder& r, std::string_view data);
// The last chunk and the empty trailer: "0\r\n\r\n".
void endChunks(responder& r);
void pause(responder& r, millis d);
void waitGate(responder& r, std::string name);
void stall(responder& r);
void closeAbruptly(responder& r);
void closeGracefully(responder& r);
// Declares Content-Length = body.size(), sends only the first `keep` bytes, then closes
// gracefully: the client sees a body that ends before its declared length.
void sendTruncated(responder& r, int status, std::vector<header> headers, std::string_view body,
                   std::size_t keep);

// The usual reason phrase of a status code ("OK", "Found", ...; "Status" when unknown).
std::string_view reasonPhrase(int status);

// ---- gzip (zlib, real gzip framing) ----

std::string gzipEncode(std::string_view data);
// Gzip framing around a stream cut into pieces: each piece is flushed (Z_SYNC_FLUSH), so a
// decoder can produce a piece's bytes as soon as that piece has arrived; the trailer is appended
// to the last piece. Concatenated, the pieces form one valid gzip member.
std::vector<std::string> gzipPieces(const std::vector<std::string>& pieces);
// A gzip stream that starts well (the first half of `data` decodes) and then holds a block of
// the reserved type, which every inflater rejects.
std::string gzipCorrupt(std::string_view data);

// ---- Canned OpenAI-compatible answers ----

// A complete answer: status line, "Content-Type", optional "Content-Encoding: gzip",
// "Content-Length" (or chunked when `chunked`), `extraHeaders`, then the body.
void answer(responder& r, int status, std::string_view contentType, std::string_view body,
            const std::vector<header>& extraHeaders = {}, bool gzip = false, bool chunked = false);

// A redirect with a "Location" header and a short text body.
void answerRedirect(responder& r, int status, std::string_view location);

struct modelListOptions {
    std::string extraModelMembers{};  // raw JSON members added to each model ("\"owned_by\":\"x\"")
    std::string extraListMembers{};   // raw JSON members added to the outer object
    bool gzip = false;
    bool chunked = false;
};

// {"object":"list","data":[{"id":"a","object":"model"},...]} (ids JSON-escaped).
std::string modelListJson(const std::vector<std::string>& ids, const modelListOptions& o = {});
void answerModelList(responder& r, const std::vector<std::string>& ids,
                     const modelListOptions& o = {});

struct usageCounts {
    long long promptTokens = 0;
    long long completionTokens = 0;
};

enum class framing {
    chunked,         // Transfer-Encoding: chunked, one chunk per event
    closeDelimited,  // no length: the body ends when the server closes the connection
    contentLength,   // the whole length declared up front, events still written one by one
};

struct chatStreamOptions {
    std::string model = "mock-model";
    std::string id = "chatcmpl-mock0001";
    int tokens = 8;   // content events between the opening and the finishing event
    millis delay{0};  // pause before every event after the first
    std::optional<usageCounts> usage = usageCounts{11, 8};  // a final usage event
    bool done = true;                                       // end with "data: [DONE]"
    framing frame = framing::chunked;
    bool gzip = false;  // Content-Encoding: gzip, each event flushed on its own
    std::string contentType = "text/event-stream";
    std::string lineEnd = "\n";  // ends every line of every event ("\r\n" for CRLF streams)
    bool holdOpen = false;       // after the last event, stall instead of ending the body
};

// The events of a streamed chat completion, each a whole event ("data: {...}" plus the blank
// line). In order: the opening event (role), `tokens` content events, the finishing event
// (finish_reason "stop"), the usage event when asked, "data: [DONE]" when asked. Each JSON event
// is 150 to 250 bytes long.
std::vector<std::string> chatStreamEvents(const chatStreamOptions& o = {});
// The decoded body: the events concatenated.
std::string chatStreamBody(const chatStreamOptions& o = {});
// The whole answer: 200, the head for the chosen framing and encoding, one write per event
// with `delay` before each after the first, then the end of the body (or a stall, or a close for
// close-delimited framing).
void answerChatStream(responder& r, const chatStreamOptions& o = {});

// A model list that can change while the server runs: the test (or the tool) replaces it, a
// handler reads it at every request. Thread-safe.
class liveModels {
  public:
    explicit liveModels(std::vector<std::string> ids = {}) : ids_(std::move(ids)) {}
    void set(std::vector<std::string> ids);
    std::vector<std::string> get() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> ids_;
};

// Model ids from a text: separated by line ends or commas, blanks around each removed, empty
// entries skipped, and a line whose first non-blank character is '#' ignored. In order, as
// written (a repeated id stays repeated).
std::vector<std::string> modelIdsFromText(std::string_view text);

// A handler that behaves like a small OpenAI-compatible server: GET /v1/models lists `models`;
// POST /v1/chat/completions streams a completion using `stream` (model taken from the request
// when it names one of `models`, else a 404 JSON error); anything else is a 404 JSON error.
//
// The rest plays a model server's life; all of it is off by default:
// - Warm-up: for `warmup` after openAiHandler() is called, chat completions answer 503 with a
//   JSON error ("Loading model"); GET /v1/models answers as usual. A new handler (setHandler)
//   warms up again, as a restarted server would.
// - Health: GET `healthPath` answers 200 {"status":"ok"}, or during the warm-up 503 with the
//   same JSON error as the completions.
// - Model loads: the first chat completion for each model starts its load, which takes
//   `loadDelay`; nothing of the answer, not even its head, is written before the load is over.
//   Requests for that model that arrive during the load wait for the same load; later ones
//   answer at once. A load goes on when its clients go away, and the model counts as loaded
//   once it is over. Some servers give a load up instead: with `abandonLoad` a load that every
//   waiting client has left is dropped, and the next request starts a new one.
// - A changing list: with `live` set, the list is read from it at every request in place of
//   `models` (an empty live list then accepts no model). A model missing from the list at a
//   request is forgotten as loaded, so that it loads again when it comes back.
struct openAiOptions {
    std::vector<std::string> models = {"mock-model"};
    modelListOptions list{};
    chatStreamOptions stream{};
    // The usage event (with the counts of `stream.usage`) only when the request body sets
    // "include_usage" to true, as in "stream_options": {"include_usage": true}.
    bool usageWhenAsked = false;
    std::shared_ptr<liveModels> live{};
    millis loadDelay{0};
    bool abandonLoad = false;
    std::string healthPath{};  // empty: no health path
    millis warmup{0};
};

// ---- The server ----

using handler = std::function<void(const request&, responder&)>;

handler openAiHandler(openAiOptions o = {});

struct serverOptions {
    handler onRequest{};             // empty: every request gets a 404
    std::string host = "127.0.0.1";  // or "::1"
    std::uint16_t port = 0;          // 0: an ephemeral port
    bool hang = false;               // start hung (see setHang)
};

struct server;  // the running server (opaque)
struct serverStopper {
    void operator()(server* s) const;  // stops and frees
};
using serverHandle = std::unique_ptr<server, serverStopper>;

// Binds and starts the server thread. Returns an empty handle when the address cannot be bound
// (the reason in `error` when given).
serverHandle startServer(serverOptions o = {}, std::string* error = nullptr);

// Closes the listener and every connection, and joins the server thread. Idempotent; the
// handle's destructor does it too. Recorded data stays readable.
void stop(server& s);

std::uint16_t port(const server& s);
std::string baseUrl(const server& s);  // "http://127.0.0.1:PORT" or "http://[::1]:PORT"

// Replaces the handler; requests that arrive afterwards use the new one.
void setHandler(server& s, handler h);
// Opens a gate: scripts waiting on it go on, and later waits on it pass at once.
void openGate(server& s, const std::string& name);
// Hangs the whole server, or ends the hang, as SIGSTOP and SIGCONT would a real one. While hung
// the server still accepts connections and reads and records requests, but writes nothing:
// requests wait before they reach the handler, and scripts already playing stop before their
// next step (a pause under way still runs out). Once the hang ends everything goes on where it
// stopped. A client that goes away during the hang ends its connection as usual.
void setHang(server& s, bool on);

// How a connection ended, as far as the server knows.
enum class connEnd {
    open,        // still open
    peerClosed,  // the client closed it (end of stream)
    peerReset,   // the client reset it
    server,      // the script closed it (or a bad request did)
    stopped,     // the server stopped
};

struct connectionRecord {
    int id = 0;
    connEnd end = connEnd::open;
    int requests = 0;  // requests received on it
};

struct counters {
    int accepted = 0;     // connections accepted so far
    int open = 0;         // connections the server holds open now
    int peak = 0;         // the most connections ever open at once
    int badRequests = 0;  // requests that could not be parsed (answered 400, connection closed)
};

// A consistent copy of everything recorded.
struct snapshot {
    std::vector<request> requests{};              // in arrival order
    std::vector<connectionRecord> connections{};  // in accept order
    counters stats{};
};

snapshot recorded(const server& s);
std::vector<request> requests(const server& s);
counters stats(const server& s);
// Blocks until `done(snapshot)` holds (true) or `limit` passes (false). The predicate is
// checked after every change.
bool waitUntil(const server& s, const std::function<bool(const snapshot&)>& done, millis limit);
bool waitRequests(const server& s, std::size_t n, millis limit);
// Forgets the recorded requests and connections (the counters too, except `open`).
void clearRecords(server& s);

}  // namespace mockllm

// mockllm: the steps of a response script and the helpers that write them.
#include "mockllm.hpp"

#include <algorithm>
#include <cstdio>

namespace mockllm {

// Builds a response script by appending steps to a responder; nothing reaches the socket until the
// server plays the steps, in the order of the calls. Heads, bodies and chunks are formatted as
// text and all pass through sendRaw, while the other helpers add pauses, waits or closes. A status
// without a phrase here still gets a valid line, with "Status" as its text.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

void sendRaw(responder& r, std::string bytes) {
    r.steps.push_back({stepKind::bytes, std::move(bytes), {}});
}

// Headers go out exactly as given; for a chunked response the caller must pass Transfer-Encoding
// itself.
void sendHead(responder& r, int status, const std::vector<header>& headers) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " ";
    s += reasonPhrase(status);
    s += "\r\n";
    for (const auto& h : headers)
        s += h.name + ": " + h.value + "\r\n";
    s += "\r\n";
    sendRaw(r, std::move(s));
}

void sendBody(responder& r, int status, std::vector<header> headers, std::string body) {
    // Added on top of the caller's headers, which should therefore not contain one. An empty body
    // gets length 0 and no bytes step.
    headers.push_back({"Content-Length", std::to_string(body.size())});
    sendHead(r, status, headers);
    if (!body.empty()) sendRaw(r, std::move(body));
}

void sendChunk(responder& r, std::string_view data) {
    // A chunk of size zero would end the body, which is the job of endChunks.
    if (data.empty()) return;
    char size[32];
    // The size is written in hex: 26 bytes give "1a\r\n".
    auto n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string s(size, std::size_t(n));
    s += data;
    s += "\r\n";
    sendRaw(r, std::move(s));
}

void endChunks(responder& r) {
    sendRaw(r, "0\r\n\r\n");
}

void pause(responder& r, millis d) {
    r.steps.push_back({stepKind::pause, {}, d});
}

// An opened gate stays open, so a later wait for the same name passes at once.
void waitGate(responder& r, std::string name) {
    r.steps.push_back({stepKind::gate, std::move(name), {}});
}

// Steps after this one are not played, and the script ends as unfinished.
void stall(responder& r) {
    r.steps.push_back({stepKind::stall, {}, {}});
}

void closeAbruptly(responder& r) {
    r.steps.push_back({stepKind::closeHard, {}, {}});
}

// The player shuts down the sending side, then gives the client up to two seconds to close before
// closing the socket.
void closeGracefully(responder& r) {
    r.steps.push_back({stepKind::closeSoft, {}, {}});
}

void sendTruncated(responder& r, int status, std::vector<header> headers, std::string_view body,
                   std::size_t keep) {
    // Announces the full length although fewer bytes may follow: a body of 10 with `keep` 4 sends
    // "Content-Length: 10", four bytes and then the close. A `keep` of 10 or more sends the body
    // whole.
    headers.push_back({"Content-Length", std::to_string(body.size())});
    sendHead(r, status, headers);
    keep = std::min(keep, body.size());
    if (keep > 0) sendRaw(r, std::string(body.substr(0, keep)));
    closeGracefully(r);
}

}  // namespace mockllm

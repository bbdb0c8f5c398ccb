// mockllm: canned answers of an OpenAI-compatible server (model lists, streamed chat
// completions, JSON errors) and the handler that serves them.
#include "mockllm.hpp"

#include <algorithm>
#include <cstdio>

namespace mockllm {

using namespace std::chrono_literals;

namespace {

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

void answer(responder& r, int status, std::string_view contentType, std::string_view body,
            const std::vector<header>& extraHeaders, bool gzip, bool chunked) {
    std::vector<header> h;
    if (!contentType.empty()) h.push_back({"Content-Type", std::string(contentType)});
    if (gzip) h.push_back({"Content-Encoding", "gzip"});
    h.insert(h.end(), extraHeaders.begin(), extraHeaders.end());
    std::string payload = gzip ? gzipEncode(body) : std::string(body);
    if (chunked) {
        h.push_back({"Transfer-Encoding", "chunked"});
        sendHead(r, status, h);
        sendChunk(r, payload);
        endChunks(r);
    } else {
        sendBody(r, status, std::move(h), std::move(payload));
    }
}

void answerRedirect(responder& r, int status, std::string_view location) {
    std::string body = "Redirecting to " + std::string(location) + "\n";
    sendBody(r, status,
             {{"Location", std::string(location)}, {"Content-Type", "text/plain; charset=utf-8"}},
             std::move(body));
}

std::string modelListJson(const std::vector<std::string>& ids, const modelListOptions& o) {
    std::string s = "{\"object\":\"list\",\"data\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) s += ',';
        s += "{\"id\":" + jsonString(ids[i]) + ",\"object\":\"model\"";
        if (!o.extraModelMembers.empty()) s += "," + o.extraModelMembers;
        s += '}';
    }
    s += ']';
    if (!o.extraListMembers.empty()) s += "," + o.extraListMembers;
    s += '}';
    return s;
}

void answerModelList(responder& r, const std::vector<std::string>& ids, const modelListOptions& o) {
    answer(r, 200, "application/json", modelListJson(ids, o), {}, o.gzip, o.chunked);
}

std::vector<std::string> chatStreamEvents(const chatStreamOptions& o) {
    static const char* const words[] = {"Hello", " there", ",",       " this", " is",
                                        " a",    " mock",  " answer", "."};
    const std::string prefix = "{\"id\":" + jsonString(o.id) +
                               ",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                               "\"model\":" +
                               jsonString(o.model) + ",\"system_fingerprint\":\"fp_mock\",";
    auto choice = [&](std::string_view delta, std::string_view finish) {
        return prefix + "\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
               ",\"logprobs\":null,\"finish_reason\":" + std::string(finish) + "}]}";
    };
    auto event = [&](std::string_view payload) {
        return "data: " + std::string(payload) + o.lineEnd + o.lineEnd;
    };
    std::vector<std::string> ev;
    ev.push_back(event(choice("{\"role\":\"assistant\",\"content\":\"\"}", "null")));
    for (int i = 0; i < o.tokens; ++i) {
        std::string word = words[std::size_t(i) % std::size(words)];
        ev.push_back(event(choice("{\"content\":" + jsonString(word) + "}", "null")));
    }
    ev.push_back(event(choice("{}", "\"stop\"")));
    if (o.usage) {
        const auto& u = *o.usage;
        ev.push_back(event(
            prefix +
            "\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(u.promptTokens) +
            ",\"completion_tokens\":" + std::to_string(u.completionTokens) +
            ",\"total_tokens\":" + std::to_string(u.promptTokens + u.completionTokens) + "}}"));
    }
    if (o.done) ev.push_back(event("[DONE]"));
    return ev;
}

std::string chatStreamBody(const chatStreamOptions& o) {
    std::string s;
    for (const auto& e : chatStreamEvents(o))
        s += e;
    return s;
}

void answerChatStream(responder& r, const chatStreamOptions& o) {
    auto pieces = chatStreamEvents(o);
    if (o.gzip) pieces = gzipPieces(pieces);
    std::vector<header> h;
    if (!o.contentType.empty()) h.push_back({"Content-Type", o.contentType});
    h.push_back({"Cache-Control", "no-cache"});
    if (o.gzip) h.push_back({"Content-Encoding", "gzip"});
    switch (o.frame) {
        case framing::chunked:
            h.push_back({"Transfer-Encoding", "chunked"});
            break;
        case framing::closeDelimited:
            h.push_back({"Connection", "close"});
            break;
        case framing::contentLength: {
            std::size_t total = 0;
            for (const auto& p : pieces)
                total += p.size();
            h.push_back({"Content-Length", std::to_string(total)});
            break;
        }
    }
    sendHead(r, 200, h);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && o.delay > 0ms) pause(r, o.delay);
        if (o.frame == framing::chunked) {
            sendChunk(r, pieces[i]);
        } else {
            sendRaw(r, pieces[i]);
        }
    }
    if (o.holdOpen) return stall(r);
    if (o.frame == framing::chunked) endChunks(r);
    if (o.frame == framing::closeDelimited) closeGracefully(r);
}

namespace {

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// The string value of the first "model" member in a JSON text, found by a plain scan (enough
// for the request bodies tests send; no escapes inside the value).
std::optional<std::string> modelOf(std::string_view body) {
    auto k = body.find("\"model\"");
    if (k == std::string_view::npos) return std::nullopt;
    auto p = k + 7;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
        ++p;
    if (p >= body.size() || body[p] != ':') return std::nullopt;
    ++p;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
        ++p;
    if (p >= body.size() || body[p] != '"') return std::nullopt;
    auto e = body.find('"', p + 1);
    if (e == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(p + 1, e - p - 1));
}

void jsonError(responder& r, int status, std::string_view message) {
    answer(r, status, "application/json",
           "{\"error\":{\"message\":" + jsonString(message) +
               ",\"type\":\"invalid_request_error\",\"code\":null}}");
}

}  // namespace

handler openAiHandler(openAiOptions o) {
    return [o = std::move(o)](const request& rq, responder& r) {
        auto path = pathOf(rq.target);
        if (rq.method == "GET" && path == "/v1/models") return answerModelList(r, o.models, o.list);
        if (rq.method == "POST" && path == "/v1/chat/completions") {
            auto model = modelOf(rq.body);
            if (!model) return jsonError(r, 400, "missing model");
            if (!o.models.empty() &&
                std::find(o.models.begin(), o.models.end(), *model) == o.models.end())
                return jsonError(r, 404, "The model `" + *model + "` does not exist");
            auto s = o.stream;
            s.model = *model;
            return answerChatStream(r, s);
        }
        jsonError(r, 404, "Unknown request URL: " + rq.method + " " + std::string(path));
    };
}

}  // namespace mockllm

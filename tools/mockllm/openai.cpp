// mockllm: canned answers of an OpenAI-compatible server (model lists, streamed chat
// completions, JSON errors) and the handler that serves them, with the life of a model server
// around it: warm-up, health, model loads and a list that changes.
#include "mockllm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

namespace mockllm {

using namespace std::chrono_literals;

namespace {

// Escapes what JSON forbids inside a string: the quote, the backslash and bytes below 0x20. Bytes
// are read as unsigned char because a signed one would make UTF-8 bytes from 0x80 up negative and
// send them into the control branch; as it is they pass through unchanged.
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
    // Compression comes before framing, so the length or chunk size written below counts the bytes
    // sent, not the decoded ones.
    std::string payload = gzip ? gzipEncode(body) : std::string(body);
    if (chunked) {
        h.push_back({"Transfer-Encoding", "chunked"});
        sendHead(r, status, h);
        // An empty payload adds no chunk here, and the body is then just the last chunk from
        // endChunks.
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
        // The comma is supplied here, so the extra members must come without a leading one. They
        // go in unescaped and have to be valid JSON members already.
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
    // The part shared by every JSON event. It ends with a comma, so whatever is appended must
    // start with a member and close the outer object itself.
    const std::string prefix = "{\"id\":" + jsonString(o.id) +
                               ",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                               "\"model\":" +
                               jsonString(o.model) + ",\"system_fingerprint\":\"fp_mock\",";
    // Both arguments are raw JSON, not plain text: an unfinished event passes null bare, while the
    // finishing one passes "stop" with its quotes.
    auto choice = [&](std::string_view delta, std::string_view finish) {
        return prefix + "\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
               ",\"logprobs\":null,\"finish_reason\":" + std::string(finish) + "}]}";
    };
    auto event = [&](std::string_view payload) {
        // The first line end closes the data line, the second makes the blank line that ends the
        // event.
        return "data: " + std::string(payload) + o.lineEnd + o.lineEnd;
    };
    std::vector<std::string> ev;
    ev.push_back(event(choice("{\"role\":\"assistant\",\"content\":\"\"}", "null")));
    for (int i = 0; i < o.tokens; ++i) {
        // The word list repeats when tokens exceeds its nine entries: the tenth content event says
        // "Hello" again. The default of 8 tokens stops at " answer". Zero tokens leave just the
        // opening and finishing events around no content.
        std::string word = words[std::size_t(i) % std::size(words)];
        ev.push_back(event(choice("{\"content\":" + jsonString(word) + "}", "null")));
    }
    ev.push_back(event(choice("{}", "\"stop\"")));
    // The counts come from the options and are not derived from the events, so a test that changes
    // tokens must set usage too if the two should agree. Only the total is computed: the default
    // 11 and 8 give 19.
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
    // Must happen before the head is built, since the Content-Length case sums the pieces as they
    // will be sent. Flushing per event lets a client decode each one when it arrives instead of at
    // the end of the stream.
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
        // The first event follows the head at once. With the defaults there are 12 events, so a
        // delay of 20 ms adds 11 pauses, 220 ms in all.
        if (i > 0 && o.delay > 0ms) pause(r, o.delay);
        if (o.frame == framing::chunked) {
            sendChunk(r, pieces[i]);
        } else {
            sendRaw(r, pieces[i]);
        }
    }
    // Comes before the two endings below, so a held stream gets neither its last chunk nor its
    // close. With contentLength framing the declared bytes have all been written by then, and only
    // the connection is held.
    if (o.holdOpen) return stall(r);
    // With contentLength framing neither line applies: the body ends by its length and the
    // connection can take another request.
    if (o.frame == framing::chunked) endChunks(r);
    if (o.frame == framing::closeDelimited) closeGracefully(r);
}

namespace {

using steadyClock = std::chrono::steady_clock;

std::string_view pathOf(std::string_view target) {
    // Without a query, find gives npos and substr keeps the whole target. "/v1/models?limit=5"
    // becomes "/v1/models".
    return target.substr(0, target.find('?'));
}

// The string value of the first "model" member in a JSON text, found by a plain scan (enough
// for the request bodies tests send; no escapes inside the value).
std::optional<std::string> modelOf(std::string_view body) {
    auto k = body.find("\"model\"");
    if (k == std::string_view::npos) return std::nullopt;
    // 7 is the length of the name with its quotes. In {"model": "a"} the name starts at 1, the
    // colon is at 8, the value's quotes are at 10 and 12, and the result is the one character
    // between them.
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

// Whether the request body asks for the usage event: "include_usage" set to true. The member is
// looked for by name only, which is all a fake server needs.
bool wantsUsage(std::string_view body) {
    auto at = body.find("\"include_usage\"");
    if (at == std::string_view::npos) return false;
    // 15 is the length of the name with its quotes.
    auto rest = body.substr(at + 15);
    std::size_t i = 0;
    auto blank = [&] {
        while (i < rest.size() &&
               (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r'))
            ++i;
    };
    blank();
    if (i >= rest.size() || rest[i] != ':') return false;
    ++i;
    blank();
    // i is at most rest.size(), so a body that ends after the colon yields an empty view and
    // false.
    return rest.substr(i).starts_with("true");
}

void jsonError(responder& r, int status, std::string_view message) {
    // The message is escaped because callers put text from the request into it, such as the model
    // name or the path.
    answer(r, status, "application/json",
           "{\"error\":{\"message\":" + jsonString(message) +
               ",\"type\":\"invalid_request_error\",\"code\":null}}");
}

// What llama.cpp's server answers while it is still loading.
void unavailable(responder& r) {
    answer(r, 503, "application/json",
           "{\"error\":{\"message\":\"Loading model\",\"type\":\"unavailable_error\","
           "\"code\":503}}");
}

// What one handler (and its copies) remembers between requests.
struct serverLife {
    struct load {
        // Fixed when the load starts. No timer marks a load as over; it is over once the clock
        // reaches this time.
        steadyClock::time_point end{};
        std::uint64_t round = 0;  // tells a load from a later one of the same model
        int waiting = 0;          // clients waiting for it (counted with abandonLoad only)
    };
    std::mutex mu;  // the server thread is the only caller, but a handler can be called anywhere
    steadyClock::time_point warmAt{};
    std::map<std::string, load, std::less<>> loads;  // started or over; absent: not loaded
    // Shared by all models and only counted up, so no two loads of one handler have the same
    // round.
    std::uint64_t rounds = 0;
};

// Forgets the loads of the models that are no longer listed.
void forgetUnlisted(serverLife& life, const std::vector<std::string>& models) {
    std::lock_guard lk(life.mu);
    std::erase_if(life.loads, [&](const auto& kv) {
        return std::find(models.begin(), models.end(), kv.first) == models.end();
    });
}

// Holds the answer until the model's load is over: the first request for a model starts the
// load, later ones during it wait for the same end, and once it is over nothing waits.
void waitForLoad(responder& r, const std::shared_ptr<serverLife>& life, const std::string& model,
                 millis delay, bool abandon) {
    // Held while ld is used, since another call could erase the map entry it refers to.
    std::lock_guard lk(life->mu);
    auto now = steadyClock::now();
    auto it = life->loads.find(model);
    // With a delay of 500 ms, a request at 0 sets the end to 500 and pauses 500; one at 200 finds
    // that entry and pauses 300; one at 600 returns below without a pause.
    if (it == life->loads.end())
        it = life->loads.emplace(model, serverLife::load{now + delay, ++life->rounds, 0}).first;
    auto& ld = it->second;
    if (now >= ld.end) return;
    // Rounded up, because rounding down would let the answer start just before the load ends:
    // 299.4 ms left gives a pause of 300.
    pause(r, std::chrono::ceil<millis>(ld.end - now));
    if (!abandon) return;
    ++ld.waiting;
    // Replaces any onEnd already set on this responder. The captured pointer keeps the state alive
    // until the script ends, even if the handler has been replaced by then.
    r.onEnd = [life, model, round = ld.round, end = ld.end](bool finished) {
        std::lock_guard lk(life->mu);
        auto at = life->loads.find(model);
        // The model may have been unlisted meanwhile and perhaps loaded anew. Without the round
        // check, a client of the old load would lower the count of the new one.
        if (at == life->loads.end() || at->second.round != round) return;
        --at->second.waiting;
        // Cut short before the end: this client left during the load. The last one to leave
        // takes the load with it.
        if (!finished && at->second.waiting == 0 && steadyClock::now() < end) life->loads.erase(at);
    };
}

}  // namespace

void liveModels::set(std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    ids_ = std::move(ids);
}

std::vector<std::string> liveModels::get() const {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so a caller can go through the list while set replaces
    // it.
    return ids_;
}

std::vector<std::string> modelIdsFromText(std::string_view text) {
    auto trim = [](std::string_view s) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!s.empty() && blank(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && blank(s.back()))
            s.remove_suffix(1);
        return s;
    };
    std::vector<std::string> ids;
    while (!text.empty()) {
        // When no line end is left, npos is cut down to the text's size, so a last line without
        // one is still read. The commas below work the same way.
        auto eol = std::min(text.find('\n'), text.size());
        auto line = trim(text.substr(0, eol));
        text.remove_prefix(std::min(eol + 1, text.size()));
        // Tested before the split at commas, so '#' counts only at the start of a line: "#a, b"
        // gives nothing, while "a, #b" gives "a" and "#b".
        if (line.starts_with('#')) continue;
        while (!line.empty()) {
            auto comma = std::min(line.find(','), line.size());
            if (auto id = trim(line.substr(0, comma)); !id.empty()) ids.emplace_back(id);
            line.remove_prefix(std::min(comma + 1, line.size()));
        }
    }
    return ids;
}

handler openAiHandler(openAiOptions o) {
    auto life = std::make_shared<serverLife>();
    // The warm-up is timed from this call, not from the first request. Copies of the handler share
    // the state, so copying does not restart it.
    life->warmAt = steadyClock::now() + o.warmup;
    return [o = std::move(o), life](const request& rq, responder& r) {
        auto path = pathOf(rq.target);
        const auto models = o.live ? o.live->get() : o.models;
        // Done for every request, whatever its path. A model removed and put back between two
        // requests is not noticed and stays loaded.
        if (o.live) forgetUnlisted(*life, models);
        const bool warming = steadyClock::now() < life->warmAt;
        if (!o.healthPath.empty() && rq.method == "GET" && path == o.healthPath) {
            if (warming) return unavailable(r);
            return answer(r, 200, "application/json", "{\"status\":\"ok\"}");
        }
        if (rq.method == "GET" && path == "/v1/models") return answerModelList(r, models, o.list);
        if (rq.method == "POST" && path == "/v1/chat/completions") {
            if (warming) return unavailable(r);
            auto model = modelOf(rq.body);
            if (!model) return jsonError(r, 400, "missing model");
            // An empty fixed list accepts any model name, whereas an empty live list rejects them
            // all.
            if ((o.live || !models.empty()) &&
                std::find(models.begin(), models.end(), *model) == models.end())
                return jsonError(r, 404, "The model `" + *model + "` does not exist");
            // A copy, because the options are shared by all requests and const inside this lambda.
            auto s = o.stream;
            s.model = *model;
            // This can only take the usage event away; when stream.usage is empty, asking for it
            // adds nothing.
            if (o.usageWhenAsked && !wantsUsage(rq.body)) s.usage.reset();
            // Must come before answerChatStream: steps play in the order they were added, so the
            // load's pause has to precede the head.
            if (o.loadDelay > 0ms) waitForLoad(r, life, *model, o.loadDelay, o.abandonLoad);
            return answerChatStream(r, s);
        }
        // Also reached by a known path with another method, such as POST to /v1/models.
        jsonError(r, 404, "Unknown request URL: " + rq.method + " " + std::string(path));
    };
}

}  // namespace mockllm

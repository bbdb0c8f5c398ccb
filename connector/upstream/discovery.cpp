/*
 * Fetches the upstream's model list, decodes it and hands the ids to `selectModels`, which trims,
 * filters and bounds them. A separate probe looks only at a status code. Failures are reported as
 * text, and a failed discovery leaves the model list empty.
 */
#include "upstream/discovery.hpp"

#include <unordered_set>

#include "base/text.hpp"
#include "codecs/url.hpp"
#include "codecs/wire.hpp"

namespace connector {

discoveryResult selectModels(const std::vector<std::string>& ids, std::string_view allowList) {
    discoveryResult r;
    std::unordered_set<std::string_view> allow;
    if (!allowList.empty()) {
        std::string_view rest = allowList;
        for (;;) {
            size_t comma = rest.find(',');
            // Without a further comma, `substr` takes all that is left. An empty piece is an
            // error, not skipped: "a,,b" and "a," are both refused.
            std::string_view piece = trimSpace(rest.substr(0, comma));
            if (piece.empty() || piece.size() > maxModelIdBytes) {
                r.error = "invalid LIMIT_MODELS_TO";
                return r;
            }
            allow.insert(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Holds views into `ids`; an id is copied only when it is accepted below.
    std::unordered_set<std::string_view> seen;
    for (const auto& raw : ids) {
        std::string_view id = trimSpace(raw);
        // Checked before the filter, so one bad id fails the whole list even if the allow-list
        // would have dropped it.
        if (id.empty() || id.size() > maxModelIdBytes) {
            r.models.clear();
            r.error = "invalid model ID";
            return r;
        }
        // Compared after trimming: "m" and " m" are one model, kept at its first position.
        if (seen.count(id)) continue;
        if (!allowList.empty() && !allow.count(id)) continue;
        seen.insert(id);
        r.models.emplace_back(id);
    }
    // Counts what the filter kept: 3000 ids pass if the allow-list leaves 1024 or fewer. An
    // allow-list that matches nothing ends here too.
    if (r.models.empty() || r.models.size() > maxModels) {
        r.models.clear();
        r.error = "advertise 1\u20131024 models; use LIMIT_MODELS_TO to restrict discovery";
    }
    return r;
}

asio::awaitable<discoveryResult> discoverModels(const context& ctx, httpClient& client,
                                                std::string_view base, std::string_view allowList) {
    discoveryResult r;
    httpRequest req;
    req.method = "GET";
    req.url = std::string(base) + "/v1/models";
    // The parsed result is not kept; this only turns a bad base address into a clear error before
    // any request is made.
    if (!parseUrl(req.url)) {
        r.error = "parse \"" + req.url + "\": invalid URL";
        co_return r;
    }
    addUpstreamKey(req.headers);

    httpResponse resp;
    if (!co_await fetch(client, ctx, req, resp)) {
        r.error = "model discovery request failed";
        co_return r;
    }
    if (resp.status != 200) {
        r.error = "model discovery returned non-200 status";
        co_return r;
    }
    std::string body, piece;
    for (;;) {
        bodyRead rd = co_await readBody(resp, ctx, piece);
        body += piece;
        // The piece is already appended, and the size is tested before the end, so a last piece
        // that crosses the limit is refused too. The body exceeds the limit by at most one piece.
        if (rd == bodyRead::failed || body.size() > maxModelListBytes) {
            r.error = "model discovery response exceeds limit or could not be read";
            co_return r;
        }
        if (rd == bodyRead::ended) break;
    }

    std::vector<std::string> ids;
    if (!decodeModelIds(body, ids)) {
        r.error = "invalid model discovery response";
        co_return r;
    }
    co_return selectModels(ids, allowList);
}

asio::awaitable<std::string> checkHealth(const context& ctx, httpClient& client,
                                         std::string_view base, std::string_view path) {
    httpRequest req;
    req.method = "GET";
    req.url = std::string(base) + std::string(path);
    addUpstreamKey(req.headers);
    httpResponse resp;
    if (!co_await fetch(client, ctx, req, resp)) co_return "model server health check failed";
    // A redirect status that arrives here counts as a failure.
    if (resp.status < 200 || resp.status > 299)
        co_return "model server health check returned non-2xx status";
    co_return "";
}

}  // namespace connector

// Model discovery: asks the upstream once, at start-up, which models it
// serves, then cleans and filters the answer into the list every hello
// advertises.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "upstream/http.hpp"

namespace connector {

struct discoveryResult {
    std::vector<std::string> models;  // 1 to 1024 distinct ids, in the upstream's order
    std::string error;                // empty on success
};

inline constexpr size_t maxModelListBytes = 4194304;
inline constexpr size_t maxModelIdBytes = 200;
inline constexpr size_t maxModels = 1024;

// `client` is discovery's own client: a 30 s limit on the whole exchange, no
// redirects followed.
asio::awaitable<discoveryResult> discoverModels(const context& ctx, httpClient& client,
                                                std::string_view base, std::string_view allowList);

// GET base + path (UPSTREAM_HEALTH_PATH) must answer 2xx; the body is not
// read. Empty when it did, else the reason: "model server health check failed"
// (no answer) or "model server health check returned non-2xx status".
asio::awaitable<std::string> checkHealth(const context& ctx, httpClient& client,
                                         std::string_view base, std::string_view path);

// The cleaning and filtering rules alone, applied to the decoded ids.
discoveryResult selectModels(const std::vector<std::string>& ids, std::string_view allowList);

}  // namespace connector

// Command-line options, their environment defaults, the help listing and the
// start-up checks that turn the options into a usable configuration.
//
// Option parsing and the help listing behave like Go's flag package (a flag
// set that reports errors instead of exiting), so the program accepts exactly
// the command lines, and prints exactly the texts, that operators know.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codecs/url.hpp"

namespace connector {

struct options {
    std::string proxy, key, upstream;
    int64_t concurrency = 1;
};

struct optionsResult {
    enum kind { ok, help, error } k;
    // ok: the defaults overridden by the command line. help and error: the
    // defaults alone, which is what the help listing shows.
    options opts;
    // error: the line to print before the help listing, e.g.
    // "flag provided but not defined: -x".
    std::string errorLine;
};

// Reads an environment variable; returns "" when it is unset.
using envReader = std::function<std::string(const char*)>;

// Upstream used when UPSTREAM_URL is unset or empty.
inline constexpr std::string_view defaultUpstream = "http://127.0.0.1:11434";

// The option defaults: PROXY_URL, SUPPLIER_KEY and UPSTREAM_URL (unset and
// empty alike), the built-in upstream when UPSTREAM_URL is empty, concurrency 1.
options optionDefaults(const envReader& getenv);

// Parses the arguments after the program name on top of optionDefaults.
// Parsing stops at the first argument that is not an option, at a lone "-",
// and after "--"; the rest is ignored. -h, -help, --h and --help (also with
// "=value") ask for help.
optionsResult parseOptions(std::span<const std::string> args, const envReader& getenv);

// "Usage of <programName>:" and the option list, for standard error. The key's
// default is never shown.
std::string helpListing(std::string_view programName, const options& defaults);

// Go's strconv.Quote: a double-quoted string with Go escapes.
std::string goQuote(std::string_view s);

struct config {
    std::string proxyUrl;      // the proxy option unchanged
    std::string key;           // the key option unchanged
    std::string upstreamBase;  // the upstream option without any trailing "/"
    int concurrency = 1;       // 1 to 32
    bool unencrypted = false;  // the proxy scheme is "ws" (validate has warned)
    urlParts proxy;
    urlParts upstream;
};

inline constexpr std::string_view proxyConfigError =
    "valid proxy URL, supplier key and concurrency required";
inline constexpr std::string_view upstreamConfigError = "invalid upstream URL";
inline constexpr std::string_view wsWarning =
    "WARNING: ws is unencrypted; use only for local development";

// Checks the options; on failure returns the fatal message (proxyConfigError
// or upstreamConfigError), the proxy being checked first. Between the two
// checks a "ws" proxy URL is reported through `warn` (wsWarning), so the
// warning comes before an upstream error.
std::variant<config, std::string> validate(const options& opts,
                                           const std::function<void(std::string_view)>& warn = {});

}  // namespace connector

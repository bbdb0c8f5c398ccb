// Option parsing: arguments are the input split at NUL bytes. Never crashes, and the supplier
// key never shows in the help listing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/options.hpp"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    constexpr std::string_view envKey = "envKEY-9f3a7c";
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string> args;
    while (!text.empty()) {
        size_t nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    envReader env = [&](const char* name) -> std::string {
        std::string_view n(name);
        if (n == "SUPPLIER_KEY") return std::string(envKey);
        if (n == "PROXY_URL") return "wss://proxy.example/supply";
        return "";
    };
    optionsResult r = parseOptions(args, env);
    // The listing never depends on the key: the same with any other key.
    options other = r.opts;
    other.key = r.opts.key.empty() ? "x" : "";
    if (helpListing("connector", r.opts) != helpListing("connector", other)) std::abort();
    if (helpListing("connector", optionDefaults(env)).find(envKey) != std::string::npos)
        std::abort();
    if (r.k == optionsResult::ok) (void)validate(r.opts);
    for (const auto& a : args) {
        std::string q = goQuote(a);
        if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
    }
    return 0;
}

// URL parsing: never crashes; a parsed URL's escaped path reads back as the same path, and with
// an authority its request target starts with "/".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codecs/url.hpp"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto url = parseUrl(text);
    if (!url) return 0;
    for (char c : url->scheme)
        if (c >= 'A' && c <= 'Z') std::abort();
    std::string target = requestTarget(*url);
    if (url->hasAuthority && (target.empty() || target[0] != '/')) std::abort();
    std::string path = escapedPath(*url);
    if (!url->path.empty() && url->path[0] == '/' && url->path.rfind("//", 0) != 0) {
        auto again = parseUrl(path);
        if (!again || again->path != url->path) std::abort();
    }
    return 0;
}

// Standard base64 (A-Z a-z 0-9 + /) with '=' padding and no line breaks: the data of a chunk
// on the link and the WebSocket handshake's key. The encoder is on the relay's hot path: it
// has vector loops for the CPUs that run them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace connector {

// Characters of the base64 text of n bytes.
inline size_t base64Size(size_t n) {
    return (n + 2) / 3 * 4;
}
char* writeBase64(char* out, std::string_view bytes);
void base64Encode(std::string& out, std::string_view bytes);  // appends

// writeBase64's loops by instruction set: it runs the fastest one this CPU has (scalar where
// the x86 ones are not built in). Each one writes the same text; the tests run them one by one.
enum class base64Isa { scalar, ssse3, avx2 };
bool base64IsaAvailable(base64Isa isa);  // built in and supported by this CPU
// writeBase64 with the given loop, which must be available.
char* writeBase64With(base64Isa isa, char* out, std::string_view bytes);

// Decodes standard base64 as Go's StdEncoding: padding required, CR and LF skipped anywhere,
// non-zero trailing bits accepted. Replaces out's content; false on malformed input.
bool base64Decode(std::string_view text, std::string& out);
// The same, decoding buf in place.
bool base64DecodeInPlace(std::string& buf);

}  // namespace connector

// The supplier key and the upstream's API key, from wherever the operator keeps them:
//
//   supplier key      -key, else SUPPLIER_KEY (the option's default), else the file that
//                     SUPPLIER_KEY_FILE names, else $CREDENTIALS_DIRECTORY/supplier-key
//                     (systemd's LoadCredential=) when that file exists
//   upstream API key  UPSTREAM_API_KEY (read at every request), else the file that
//                     UPSTREAM_API_KEY_FILE names, else $CREDENTIALS_DIRECTORY/upstream-api-key
//                     when that file exists
//
// A key that comes from two of these is a fatal start: nobody can tell which one was meant.
// The one pair that is no conflict is -key with SUPPLIER_KEY, as the option has always
// overridden its variable. A key file holds the key and at most one line feed after it; a file
// that anyone may read is used, with a warning. SIGHUP reads the files again (a file that can
// no longer be read leaves the key in use as it was). No line ever holds a key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codecs/options.hpp"

namespace connector {

// The longest key a file may hold, in bytes (a long bearer token fits many times over).
inline constexpr size_t maxKeyBytes = 8192;

enum class keyKind : uint8_t { supplier, upstream };

// Where a key comes from when it is read from a file.
struct keyFile {
    std::string name;  // for lines: "SUPPLIER_KEY_FILE", "credential supplier-key"
    std::string path;
};

// The key file for `kind`, if the key comes from one; or the fatal line when two sources give
// it. `givenOtherwise`: the key was also given without a file (-key or SUPPLIER_KEY; for the
// upstream, UPSTREAM_API_KEY). `exists` says whether a path names a file (for systemd's
// credentials, which count only when present).
std::variant<std::optional<keyFile>, std::string> keyFileOf(
    keyKind kind, const envReader& env, bool givenOtherwise,
    const std::function<bool(const std::string&)>& exists);

// A key, or why there is none (`error` empty: `key` holds it).
struct keyRead {
    std::string key;
    std::string error;             // "the file is empty", "cannot open it: Permission denied", ...
    bool everyoneMayRead = false;  // readKey: the file's mode lets every user read it
};

// The key in a file's content, one trailing line feed removed, or why there is none: "the
// file is empty", "the key is longer than 8192 bytes", "the key holds a control character
// (...)". Pure.
keyRead keyFromContent(std::string_view content);

// Reads the key in `path`. Only a regular file is read (a FIFO or a device would hold the loop).
keyRead readKey(const std::string& path);

// Start-up's reading: as readKey, with the fatal line in `error` ("invalid SUPPLIER_KEY_FILE:
// the file is empty"); a file anyone may read is reported through `warn`.
keyRead loadKey(const keyFile& f, const std::function<void(std::string_view)>& warn);

// "WARNING: SUPPLIER_KEY_FILE can be read by every user of this system".
std::string everyoneMayReadWarning(const keyFile& f);

// The upstream API key read from a file: upstreamApiKey() gives it in place of
// UPSTREAM_API_KEY from then on.
void setUpstreamKeyFromFile(std::string key);
const std::optional<std::string>& upstreamKeyFromFile();

}  // namespace connector

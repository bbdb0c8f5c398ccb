/*
 * Finds the one file a key comes from, reads and checks its content, and holds the upstream key
 * for later callers. keyFileOf picks the file or returns a conflict line; loadKey takes the chosen
 * file through readKey and keyFromContent and adds the file's name to an error. Failures travel as
 * text in the result, and that text never includes the key. The upstream key is stored only when a
 * caller passes it to setUpstreamKeyFromFile.
 */
#include "codecs/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace connector {

namespace {

// Unset until setUpstreamKeyFromFile runs. Access takes no lock, so setting and reading must not
// overlap across threads.
std::optional<std::string> upstreamFileKey;

struct keyNames {
    const char* variable;       // "SUPPLIER_KEY_FILE"
    const char* credential;     // "supplier-key"
    const char* givenOtherwise; // "-key or SUPPLIER_KEY"
    const char* what;           // "supplier key"
};

keyNames namesOf(keyKind kind) {
    if (kind == keyKind::supplier)
        return {"SUPPLIER_KEY_FILE", "supplier-key", "-key or SUPPLIER_KEY", "supplier key"};
    return {"UPSTREAM_API_KEY_FILE", "upstream-api-key", "UPSTREAM_API_KEY", "upstream API key"};
}

}  // namespace

std::variant<std::optional<keyFile>, std::string> keyFileOf(
    keyKind kind, const envReader& env, bool givenOtherwise,
    const std::function<bool(const std::string&)>& exists) {
    const keyNames n = namesOf(kind);
    std::vector<std::string> sources;
    if (givenOtherwise) sources.push_back(n.givenOtherwise);
    std::optional<keyFile> file;
    // An empty value counts as not set.
    if (std::string path = env(n.variable); !path.empty()) {
        sources.push_back(n.variable);
        file = keyFile{n.variable, path};
    }
    // systemd sets CREDENTIALS_DIRECTORY whenever the unit loads any credential; only the
    // one named for this key counts.
    if (std::string dir = env("CREDENTIALS_DIRECTORY"); !dir.empty()) {
        std::string path = dir + "/" + n.credential;
        if (exists(path)) {
            sources.push_back(std::string("credential ") + n.credential);
            // With a file already chosen by the variable, the credential is still listed in
            // sources, so the conflict check below sees it.
            if (!file) file = keyFile{sources.back(), path};
        }
    }
    // Only the first two sources are named, even when all three are present.
    if (sources.size() > 1)
        return std::string(n.what) + " given twice: by " + sources[0] + " and by " + sources[1];
    return file;
}

keyRead keyFromContent(std::string_view content) {
    keyRead r;
    // Only one line feed goes: "abc\n" gives "abc", while "abc\n\n" keeps one and is refused below
    // as a control character.
    if (content.ends_with('\n')) content.remove_suffix(1);
    if (content.empty()) {
        r.error = "the file is empty";
    } else if (content.size() > maxKeyBytes) {
        r.error = "the key is longer than " + std::to_string(maxKeyBytes) + " bytes";
    } else {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the <
        // 0x20 test.
        for (unsigned char c : content)
            if (c < 0x20 || c == 0x7f) {
                r.error = "the key holds a control character (a line break inside it, or the "
                          "CR of a CRLF line end)";
                return r;
            }
        r.key = content;
    }
    return r;
}

keyRead readKey(const std::string& path) {
    keyRead r;
    // Non-blocking: a FIFO put in the key's place must not hold the process at open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        r.error = std::string("cannot open it: ") + std::strerror(errno);
        return r;
    }
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file tested is the file read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.error = "not a regular file";
        return r;
    }
    // One byte more than the longest key with its line feed tells an over-long one.
    std::string content(maxKeyBytes + 2, '\0');
    size_t have = 0;
    // Reads may come back short, so this repeats until end of file or a full buffer. A full buffer
    // is 8194 bytes; less one line feed that is still 8193, over the limit of 8192.
    while (have < content.size()) {
        ssize_t n = ::read(fd, content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = std::string("cannot read it: ") + std::strerror(errno);
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        have += size_t(n);
    }
    ::close(fd);
    content.resize(have);
    r = keyFromContent(content);
    // Set after keyFromContent, whose result replaces the whole of r.
    r.everyoneMayRead = (st.st_mode & S_IROTH) != 0;
    return r;
}

std::string everyoneMayReadWarning(const keyFile& f) {
    return "WARNING: " + f.name + " can be read by every user of this system";
}

keyRead loadKey(const keyFile& f, const std::function<void(std::string_view)>& warn) {
    keyRead r = readKey(f.path);
    if (!r.error.empty()) {
        r.error = "invalid " + f.name + ": " + r.error;
        return r;
    }
    if (r.everyoneMayRead && warn) warn(everyoneMayReadWarning(f));
    return r;
}

void setUpstreamKeyFromFile(std::string key) {
    upstreamFileKey = std::move(key);
}

const std::optional<std::string>& upstreamKeyFromFile() {
    return upstreamFileKey;
}

}  // namespace connector

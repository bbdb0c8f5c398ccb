/*
 * Reads and checks the settings that come from the environment alone, and turns each into a typed
 * value. readSettings goes through the variables in a fixed order and returns the message of the
 * first invalid one, so later ones are not looked at after a failure. The parsers it uses report
 * failure as nullopt or false and leave the choice of message to their caller. The reader and the
 * process id are passed in, so readSettings depends on no global state; processEnv and
 * upstreamApiKey read the live process instead.
 */
#include "codecs/settings.hpp"

#include <sys/un.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codecs/keys.hpp"

namespace connector {

using asio::ip::tcp;

std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, from which a std::string must not be built. The
    // copy stays valid if the environment changes later.
    return v ? std::string(v) : std::string();
}

std::string upstreamApiKey() {
    // Tests whether there is a key from a file, not what it contains; the variable is read only
    // when there is none.
    if (const auto& fromFile = upstreamKeyFromFile()) return *fromFile;
    return processEnv("UPSTREAM_API_KEY");
}

namespace {

bool parseUnsigned(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    // from_chars takes no leading space, plus sign or base prefix, and no minus for an unsigned
    // type. It stops quietly at the first non-digit, so the end is compared as well: "12a" would
    // otherwise pass as 12.
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
    return err == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::variant<notifySettings, std::string> readNotifySettings(const envReader& env, pid_t self) {
    notifySettings s;
    std::string socket = env("NOTIFY_SOCKET");
    // Without a socket the watchdog variables are not read, so a bad WATCHDOG_USEC is no error
    // then.
    if (socket.empty()) return s;
    // The strict size limit leaves room for a terminating NUL in sun_path. The search for NUL has
    // to come before '@' is replaced, since that puts a NUL in front itself.
    if ((socket[0] != '/' && socket[0] != '@') || socket.size() < 2 ||
        socket.size() >= sizeof(sockaddr_un::sun_path) || socket.find('\0') != std::string::npos)
        return std::string(notifySocketError);
    if (socket[0] == '@') socket[0] = '\0';
    s.socket = socket;

    std::string usec = env("WATCHDOG_USEC");
    if (usec.empty()) return s;
    uint64_t us = 0;
    if (!parseUnsigned(usec, us) || us == 0 || us > uint64_t(1) << 48)
        return std::string(watchdogError);
    std::string pid = env("WATCHDOG_PID");
    uint64_t owner = 0;
    // A WATCHDOG_PID that is malformed or names another process turns the watchdog off without an
    // error; the socket stays in use.
    if (!pid.empty() && (!parseUnsigned(pid, owner) || owner != uint64_t(self))) return s;
    s.watchdog = std::chrono::microseconds(us);
    return s;
}

std::optional<tcp::endpoint> parseListenAddress(std::string_view text) {
    // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:9464"
    // splits into "[::1]" and "9464".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (perr != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
        return std::nullopt;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    boost::system::error_code ec;
    asio::ip::address addr;
    // The brackets decide the address family, so "::1:80" fails as an IPv4 literal. Host names
    // fail too, as nothing is resolved here. An IPv6 address with a non-zero scope is refused.
    if (bracketed) {
        auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        if (ec || v6.scope_id() != 0) return std::nullopt;
        addr = v6;
    } else {
        auto v4 = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return std::nullopt;
        addr = v4;
    }
    return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text,
                                                      std::chrono::milliseconds minimum) {
    using std::chrono::milliseconds;
    constexpr double maxMs = 24.0 * 3600 * 1000;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty()) return milliseconds(0);
    bool allDigits = true;
    for (char c : text)
        if (!digit(c)) allDigits = false;
    if (allDigits) {
        // Seconds; more than 5 digits is over the maximum whatever they are.
        size_t first = text.find_first_not_of('0');
        // Zero is returned whatever the minimum is, so callers can give it a meaning of its own,
        // such as off.
        if (first == std::string_view::npos) return milliseconds(0);
        if (text.size() - first > 5) return std::nullopt;
        long long s = 0;
        for (char c : text.substr(first))
            s = s * 10 + (c - '0');
        if (s * 1000.0 > maxMs || milliseconds(s * 1000) < minimum) return std::nullopt;
        return milliseconds(s * 1000);
    }
    double total = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && digit(text[i]))
            ++i;
        size_t intDigits = i - start;
        size_t fracDigits = 0;
        if (i < text.size() && text[i] == '.') {
            ++i;
            size_t fracStart = i;
            while (i < text.size() && digit(text[i]))
                ++i;
            fracDigits = i - fracStart;
        }
        // Either side of the point may be missing, so ".5s" is 500 ms and "5.s" is 5000 ms, but
        // not both. The digit limits count leading zeros.
        if (intDigits + fracDigits == 0 || intDigits > 12 || fracDigits > 12) return std::nullopt;
        double value = 0;
        for (size_t k = start; k < start + intDigits; ++k)
            value = value * 10 + (text[k] - '0');
        double scale = 1;
        // Starts one past the integer digits to skip the point. Without a point, i already stands
        // before that start and the loop does not run.
        for (size_t k = start + intDigits + 1; k < i; ++k) {
            scale /= 10;
            value += (text[k] - '0') * scale;
        }
        double unitMs;
        std::string_view rest = text.substr(i);
        // "ms" has to be tried before "m", or "500ms" would be read as 500 minutes followed by a
        // stray "s".
        if (rest.starts_with("ms")) {
            unitMs = 1;
            i += 2;
        } else if (rest.starts_with("s")) {
            unitMs = 1000;
            i += 1;
        } else if (rest.starts_with("m")) {
            unitMs = 60 * 1000;
            i += 1;
        } else if (rest.starts_with("h")) {
            unitMs = 3600 * 1000;
            i += 1;
        } else {
            return std::nullopt;  // a number without its unit
        }
        // Pairs add up in the order written, with no rule on order or repetition: "1m30s" is 60000
        // + 30000 = 90000 ms.
        total += value * unitMs;
        if (total > maxMs) return std::nullopt;
    }
    // Compared before rounding, so that a value just under the minimum is not rounded up to it.
    if (total > 0 && total < static_cast<double>(minimum.count())) return std::nullopt;
    return milliseconds(static_cast<long long>(std::llround(total)));
}

bool validHealthPath(std::string_view path) {
    if (path.empty() || path.size() > 1024 || path[0] != '/' || path.starts_with("//"))
        return false;
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (c == '%') {
            // Both digits must lie inside the path: in "/a%2" the '%' is at 2 and the size is 4,
            // so it fails. On success they are skipped along with the '%'.
            if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2])) return false;
            i += 2;
            continue;
        }
        if (std::string_view("-._~!$&'()*+,;=:@/?").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::variant<envSettings, std::string> readSettings(const envReader& env, pid_t self) {
    envSettings s;
    s.allowList = env("LIMIT_MODELS_TO");
    // Unset and "0" both come out as 0 ms and leave stopDrain without a value.
    auto drain = parseDuration(env("DRAIN_TIMEOUT"));
    if (!drain) return std::string(drainTimeoutError);
    if (drain->count() > 0) s.stopDrain = *drain;
    // The upstream's limits: unset keeps the default, zero is no limit and not allowed.
    if (std::string v = env("UPSTREAM_HEADER_TIMEOUT"); !v.empty()) {
        auto d = parseDuration(v);
        if (!d || d->count() == 0) return std::string(headerTimeoutError);
        s.upstreamHeaderLimit = *d;
    }
    if (std::string v = env("REQUEST_TIMEOUT"); !v.empty()) {
        auto d = parseDuration(v);
        if (!d || d->count() == 0) return std::string(requestTimeoutError);
        s.requestLimit = *d;
    }
    if (std::string v = env("UPSTREAM_WAIT"); v == "forever") {
        // The largest duration serves as a marker; added to a time point past the clock's epoch it
        // would overflow, so code that uses it has to test for it first.
        s.upstreamWait = monoClock::duration::max();
    } else {
        auto d = parseDuration(v);
        if (!d) return std::string(upstreamWaitError);
        if (d->count() > 0) s.upstreamWait = *d;
    }
    if (std::string v = env("UPSTREAM_CHECK_INTERVAL"); !v.empty()) {
        // The minimum rejects "0.5s", while "0" passes and leaves the checks off, the same as an
        // unset variable.
        auto d = parseDuration(v, minCheckInterval);
        if (!d) return std::string(checkIntervalError);
        if (d->count() > 0) s.checkInterval = *d;
    }
    s.healthPath = env("UPSTREAM_HEALTH_PATH");
    if (!s.healthPath.empty()) {
        if (!validHealthPath(s.healthPath)) return std::string(healthPathError);
        // Relies on checkInterval having been set above. An interval of "0" counts as no checks,
        // so it also fails here when a health path is given.
        if (!s.checkInterval) return std::string(healthWithoutChecksError);
    }
    if (std::string addr = env("METRICS_ADDR"); !addr.empty()) {
        s.metricsAddr = parseListenAddress(addr);
        if (!s.metricsAddr) return std::string(metricsAddrError);
    }
    if (std::string v = env("SUPPLIER_KEY_ROTATION"); v == "redial") {
        s.redialOnNewKey = true;
    } else if (!v.empty() && v != "next-dial") {
        // An unknown word stops start-up instead of quietly falling back to the default.
        return std::string(keyRotationError);
    }
    auto notify = readNotifySettings(env, self);
    if (auto* err = std::get_if<std::string>(&notify)) return *err;
    s.notify = std::get<notifySettings>(notify);
    return s;
}

}  // namespace connector

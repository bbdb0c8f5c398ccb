/*
 * Turns the command line and three environment variables into a checked configuration, and
 * produces the help and error texts that go with them. Data flows from optionDefaults, which
 * parseOptions calls first, through the argument loop into an options value, which validate then
 * turns into a config or a fatal message. helpListing works from the defaults alone, so the
 * options that parseOptions returns for help and error can be passed straight to it. Integer
 * values go through parseGoInt, and goQuote escapes text for both error lines and the listing. No
 * function here keeps state between calls.
 */
#include "codecs/options.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace connector {

namespace {

constexpr std::string_view proxyUsage = "wss://proxy/supply URL";
constexpr std::string_view keyUsage = "supplier key (prefer environment)";
constexpr std::string_view upstreamUsage = "local OpenAI-compatible base URL, without /v1";
// The range in this text repeats the bounds that validate enforces, so the two have to change
// together.
constexpr std::string_view concurrencyUsage = "concurrent requests, 1\u201332";

// ---- integers, as Go's strconv.ParseInt(s, 0, 64) reads them ----

struct intParse {
    enum kind { ok, syntax, range } k;
    // Meaningful for ok alone; parseGoInt sets it to 0 with the other two kinds.
    int64_t value;
};

// Sets bit 0x20, which lowers A-Z and leaves a-z alone. Other bytes may change too ('_' becomes
// 0x7F), but none of them lands in a-z, so callers can compare the result with letters without
// testing first that c is one.
unsigned char lowerAscii(unsigned char c) {
    return c | ('x' - 'X');
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOk(std::string_view s) {
    // One character of memory is enough: each underscore needs a '0' before it, and whatever
    // follows it must set '0' again. So "1_000" passes, while "_1", "1__0" and "1_" fail.
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        unsigned char p = lowerAscii(s[1]);
        if (p == 'b' || p == 'o' || p == 'x') {
            // The prefix counts as a digit, which lets "0x_1F" through. A plain leading 0 needs no
            // such step, because the loop sees it as an ordinary digit.
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Unsigned part: base from the prefix (0b, 0o, 0x, or a leading 0 for octal),
// "_" allowed between digits. Overflow is reported as soon as it happens, so it
// wins over a bad character further on.
intParse::kind parseUnsigned(std::string_view s, uint64_t& out) {
    if (s.empty()) return intParse::syntax;
    std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A letter prefix needs at least one character after it. "0x" alone therefore falls to the
        // octal branch, where 'x' is no valid digit and gives syntax; "0" alone leaves nothing to
        // read there and yields 0.
        unsigned char p = s.size() >= 3 ? lowerAscii(s[1]) : 0;
        if (p == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (p == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (p == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr uint64_t maxValue = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base no longer fits in 64 bits. Testing n against it before
    // multiplying catches the overflow without performing it.
    const uint64_t cutoff = maxValue / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
            d = lowerAscii(c) - 'a' + 10;
        } else {
            return intParse::syntax;
        }
        // Letters up to z were turned into 10 to 35 above, so this one test rejects both '8' in
        // octal and 'g' in hexadecimal.
        if (d >= base) return intParse::syntax;
        if (n >= cutoff) return intParse::range;
        n *= base;
        // The product fits, but adding the digit can still wrap. For 18446744073709551616, n is
        // 1844674407370955161 before the last digit, just under the cutoff; times 10 plus 6 gives
        // 2^64, which wraps to 0 and is caught as smaller than n.
        uint64_t next = n + d;
        if (next < n) return intParse::range;
        n = next;
    }
    // The loop skipped underscores wherever they stood, so their places are checked here, on the
    // text with its prefix, since "0x_1" is judged by what precedes the underscore.
    if (underscores && !underscoreOk(whole)) return intParse::syntax;
    out = n;
    return intParse::ok;
}

// Takes off at most one sign and leaves the rest to parseUnsigned, so "--5" is a syntax error, as
// the second dash is no digit.
intParse parseGoInt(std::string_view s) {
    if (s.empty()) return {intParse::syntax, 0};
    bool negative = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    auto k = parseUnsigned(s, magnitude);
    if (k != intParse::ok) return {k, 0};
    // The negative side reaches one further than the positive: 9223372036854775808 is out of
    // range, but with a minus sign it is the smallest int64_t. The negation is done unsigned
    // because that magnitude has no positive int64_t counterpart.
    constexpr uint64_t limit = uint64_t{1} << 63;
    if (!negative && magnitude >= limit) return {intParse::range, 0};
    if (negative && magnitude > limit) return {intParse::range, 0};
    if (negative) return {intParse::ok, static_cast<int64_t>(0 - magnitude)};
    return {intParse::ok, static_cast<int64_t>(magnitude)};
}

// ---- Go's strconv.Quote ----

// Whether Go's strconv.IsPrint holds for the rune: letters, marks, numbers,
// punctuation, symbols and the ASCII space. This is an approximation by a
// short list of the non-printable ranges (controls, spaces other than U+0020,
// format characters, surrogates, private use, noncharacters); unassigned code
// points, which Go also treats as non-printable, count as printable here.
bool isPrintable(char32_t r) {
    struct range {
        char32_t lo, hi;
    };
    static constexpr range nonPrintable[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
        {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
    for (const auto& x : nonPrintable) {
        if (r >= x.lo && r <= x.hi) return false;
    }
    return true;
}

// Writes exactly `digits` hexadecimal digits, highest first and zero-padded; higher bits of v are
// dropped, so the caller picks a width that fits. With 4 digits, 0x2028 is shifted by 12, 8, 4 and
// 0 and gives 2028.
void appendHex(std::string& out, std::string_view prefix, char32_t v, int digits) {
    static constexpr char lowerHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(lowerHex[v >> shift & 0xF]);
}

// ---- the option set ----

struct optionInfo {
    std::string_view name;
    bool isInt;
};

// The names parseOptions accepts. An entry with isInt false must also have a branch in
// stringTarget, whose result is dereferenced without a null test; one with isInt true is stored in
// concurrency, whatever its name.
constexpr std::array<optionInfo, 4> optionTable{{
    {"concurrency", true},
    {"key", false},
    {"proxy", false},
    {"upstream", false},
}};

std::string* stringTarget(options& o, std::string_view name) {
    if (name == "proxy") return &o.proxy;
    if (name == "key") return &o.key;
    if (name == "upstream") return &o.upstream;
    return nullptr;
}

}  // namespace

// Consumes the input one rune at a time. The order of tests matters: quote and backslash are
// printable, so they must be escaped before the isPrintable branch would copy them as they are.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        auto [r, len] = decodeRune(s);
        // The length tells a broken byte from a real U+FFFD in the input, which takes more than
        // one byte and is copied as a printable rune.
        if (len == 1 && r == runeError) {  // a byte that is not valid UTF-8
            appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        s.remove_prefix(static_cast<size_t>(len));
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintable(r)) {
            appendRune(out, r);
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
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
                case '\v':
                    out += "\\v";
                    break;
                default:
                    // Control characters without a short escape get two digits, so 0x01 becomes
                    // \x01 and 0x7F becomes \x7f. From 0x80 on the rune form is used, as \x80
                    // would stand for a single byte and not for the rune U+0080.
                    if (r < ' ' || r == 0x7F) {
                        appendHex(out, "\\x", r, 2);
                    } else if (r < 0x10000) {
                        appendHex(out, "\\u", r, 4);
                    } else {
                        appendHex(out, "\\U", r, 8);
                    }
            }
        }
    }
    out.push_back('"');
    return out;
}

options optionDefaults(const envReader& getenv) {
    options o;
    o.proxy = getenv("PROXY_URL");
    o.key = getenv("SUPPLIER_KEY");
    o.upstream = getenv("UPSTREAM_URL");
    // Only the upstream has a fallback. An empty proxy or key stays empty here and is turned down
    // by validate, unless the command line supplies it.
    if (o.upstream.empty()) o.upstream = std::string(defaultUpstream);
    return o;
}

optionsResult parseOptions(std::span<const std::string> args, const envReader& getenv) {
    const options defaults = optionDefaults(getenv);
    // Returns the untouched defaults, not the values collected so far, so options given before the
    // faulty one do not show up as defaults in the help listing.
    auto fail = [&](std::string line) {
        return optionsResult{optionsResult::error, defaults, std::move(line)};
    };
    // Options are applied in order onto this copy, so when one is repeated the last value wins.
    options current = defaults;
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // Splits at the first '=', so "-key=a=b" gives the value "a=b". "-key=" counts as having a
        // value, the empty one, and so does not take the next argument.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
            hasValue = true;
        }
        const optionInfo* known = nullptr;
        for (const auto& o : optionTable) {
            if (o.name == name) known = &o;
        }
        if (known == nullptr) {
            // Tested before a value is looked for, so a help request at the end of the line is not
            // reported as lacking an argument.
            if (name == "help" || name == "h") return {optionsResult::help, defaults, {}};
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue && i < args.size()) {
            value = args[i++];  // taken even when it begins with a dash
            hasValue = true;
        }
        if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
        if (known->isInt) {
            // Any int64_t is accepted at this stage, including 0 and negative numbers; the range 1
            // to 32 is left to validate. The base prefixes apply, so "0x10" is 16 and "010" is 8.
            auto parsed = parseGoInt(value);
            if (parsed.k != intParse::ok) {
                return fail(
                    "invalid value " + goQuote(value) + " for flag -" + std::string(name) +
                    (parsed.k == intParse::syntax ? ": parse error" : ": value out of range"));
            }
            current.concurrency = parsed.value;
        } else {
            *stringTarget(current, name) = std::move(value);
        }
    }
    return {optionsResult::ok, std::move(current), {}};
}

std::string helpListing(std::string_view programName, const options& defaults) {
    std::string out = "Usage of ";
    out += programName;
    out += ":\n";
    auto entry = [&](std::string_view name, std::string_view type, std::string_view usage,
                     std::string_view shownDefault) {
        out += "  -";
        out += name;
        out += ' ';
        out += type;
        out += "\n    \t";
        out += usage;
        // An empty string means that no default is shown.
        if (!shownDefault.empty()) {
            out += " (default ";
            out += shownDefault;
            out += ')';
        }
        out += '\n';
    };
    // Zero and the empty string are left out of the listing, as Go's flag package does with zero
    // values. Without the test in `quoted`, goQuote would turn an empty default into a visible
    // pair of quotes.
    std::string concurrency =
        defaults.concurrency == 0 ? std::string() : std::to_string(defaults.concurrency);
    auto quoted = [](const std::string& s) { return s.empty() ? std::string() : goQuote(s); };
    entry("concurrency", "int", concurrencyUsage, concurrency);
    entry("key", "string", keyUsage, {});  // never reveal the key
    entry("proxy", "string", proxyUsage, quoted(defaults.proxy));
    entry("upstream", "string", upstreamUsage, quoted(defaults.upstream));
    return out;
}

std::variant<config, std::string> validate(const options& opts,
                                           const std::function<void(std::string_view)>& warn) {
    auto proxy = parseUrl(opts.proxy);
    // A line break or NUL inside the key would end the Authorization header
    // and let the rest of the key write header lines of its own.
    bool keyUsable = !opts.key.empty() && trimSpace(opts.key).find_first_of(std::string_view(
                                              "\r\n\0", 3)) == std::string_view::npos;
    // The null test comes first because the later terms dereference proxy. The upper bound on
    // concurrency also makes the narrowing to int further down lossless.
    if (!proxy || (proxy->scheme != "wss" && proxy->scheme != "ws") || proxy->host.empty() ||
        proxy->hasUserinfo || !proxy->rawQuery.empty() || !keyUsable || opts.concurrency < 1 ||
        opts.concurrency > 32) {
        return std::string(proxyConfigError);
    }
    // Calling an empty std::function throws, and the default argument is an empty one, hence the
    // test of warn.
    if (proxy->scheme == "ws" && warn) warn(wsWarning);
    auto upstream = parseUrl(opts.upstream);
    if (!upstream || (upstream->scheme != "http" && upstream->scheme != "https") ||
        upstream->host.empty() || upstream->hasUserinfo || !upstream->rawQuery.empty()) {
        return std::string(upstreamConfigError);
    }
    config c;
    c.proxyUrl = opts.proxy;
    c.key = opts.key;
    std::string_view base = opts.upstream;
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    c.upstreamBase = std::string(base);
    c.concurrency = static_cast<int>(opts.concurrency);
    // Must stay ahead of the move of *proxy, which may leave its scheme empty.
    c.unencrypted = proxy->scheme == "ws";
    c.proxy = std::move(*proxy);
    c.upstream = std::move(*upstream);
    return c;
}

}  // namespace connector

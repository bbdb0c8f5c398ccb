// An independent strict JSON syntax check (Boost.JSON's parser with no handler work) for the
// differential fuzz targets.
#pragma once

#include <boost/json/basic_parser.hpp>

#include <string_view>

namespace strictJson {

enum class verdict { accepted, rejected, excluded };

// Accepts every event: only the syntax matters.
struct nullHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_key_part(std::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_key(std::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string_part(std::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_number_part(std::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, boost::json::error_code&) { return true; }
    bool on_double(double, std::string_view, boost::json::error_code&) { return true; }
    bool on_bool(bool, boost::json::error_code&) { return true; }
    bool on_null(boost::json::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::json::error_code&) { return true; }
    bool on_comment(std::string_view, boost::json::error_code&) { return true; }
};

inline boost::json::parse_options strictOptions() {
    boost::json::parse_options o;
    o.max_depth = 10000;  // the connector's nesting limit
    return o;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
inline int escapedUnit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(text[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// True when the text holds an escaped surrogate that is not part of a high-low pair.
inline bool hasLoneSurrogate(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        int u = escapedUnit(text, i);
        if (u < 0) {
            ++i;  // the escaped byte
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            int low = escapedUnit(text, i + 6);
            if (low < 0xDC00 || low > 0xDFFF) return true;
            i += 11;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return true;
        } else {
            i += 5;
        }
    }
    return false;
}

// Checks the first value of a text (leading white space allowed); with `whole`, only white space
// may follow it. Escaped surrogates that do not pair are accepted by the connector (as Go does)
// but rejected here: such texts are excluded, as are numbers whose exponent overflows.
inline verdict check(std::string_view text, bool whole) {
    if (hasLoneSurrogate(text)) return verdict::excluded;
    boost::json::basic_parser<nullHandler> p(strictOptions());
    boost::json::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // An exponent too large for a double is valid syntax; only its range is out of reach here.
    if (ec == boost::json::error::illegal_leading_surrogate ||
        ec == boost::json::error::illegal_trailing_surrogate ||
        ec == boost::json::error::exponent_overflow)
        return verdict::excluded;
    if (ec || !p.done()) return verdict::rejected;
    if (whole) {
        for (char c : text.substr(n))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return verdict::rejected;
    }
    return verdict::accepted;
}

}  // namespace strictJson

#include "codecs/wire.hpp"

#include <cassert>
#include <cstring>

#if defined(__SSE2__) && !defined(CONNECTOR_NO_SIMD)
#include <immintrin.h>
#define WIRE_USE_X86 1
#endif

#include "base/text.hpp"
#include "codecs/base64.hpp"
#include "codecs/json.hpp"

namespace connector {

namespace {

// ---- output ----

constexpr std::string_view typeKey = "{\"type\":";
constexpr std::string_view versionKey = ",\"version\":";
constexpr std::string_view idKey = ",\"id\":";
constexpr std::string_view modelsKey = ",\"models\":";
constexpr std::string_view capacityKey = ",\"capacity\":";
constexpr std::string_view bodyKey = ",\"body\":";
constexpr std::string_view dataKey = ",\"data\":";
constexpr std::string_view statusKey = ",\"status\":";
constexpr std::string_view usageKey = ",\"usage\":";
constexpr std::string_view promptKey = "{\"prompt_tokens\":";
constexpr std::string_view completionKey = ",\"completion_tokens\":";
constexpr std::string_view nullText = "null";

inline char* put(char* w, std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    return w + s.size();
}

inline size_t optionalIntSize(const std::optional<int64_t>& v) {
    return v ? json::intSize(*v) : nullText.size();
}

inline char* writeOptionalInt(char* w, const std::optional<int64_t>& v) {
    return v ? json::writeInt(w, *v) : put(w, nullText);
}

// ---- input ----

// A string member: null leaves the field as it was.
bool readStringField(json::reader& r, std::string& field) {
    if (json::consumeNull(r)) return true;
    return json::readString(r, field);
}

// An integer member: null leaves the field as it was.
bool readIntField(json::reader& r, int64_t& field) {
    if (json::consumeNull(r)) return true;
    return json::readInt64(r, field);
}

// An optional count: null makes it absent.
bool readOptionalInt(json::reader& r, std::optional<int64_t>& field) {
    if (json::consumeNull(r)) {
        field.reset();
        return true;
    }
    int64_t v;
    if (!json::readInt64(r, v)) return false;
    field = v;
    return true;
}

// Reads into an existing record, so a repeated "usage" member adds to the earlier one.
bool readUsageInto(json::reader& r, usage& u) {
    return json::readObject(r, [&](std::string_view name, json::reader& r) {
        if (equalFoldName(name, "prompt_tokens")) return readOptionalInt(r, u.prompt);
        if (equalFoldName(name, "completion_tokens")) return readOptionalInt(r, u.completion);
        return json::skipValue(r);
    });
}

// An optional record: null makes it absent, an object is read into the record present so far.
bool readOptionalUsage(json::reader& r, std::optional<usage>& field) {
    if (json::consumeNull(r)) {
        field.reset();
        return true;
    }
    if (json::peek(r) != '{') return false;
    if (!field) field.emplace();
    return readUsageInto(r, *field);
}

// A list member, read the way Go's encoding/json fills a slice: in place. Element i of a
// repeated member starts from the value element i held before (so a null element keeps it),
// elements past the earlier length start from their earlier values too as long as that storage
// is still in use, and null or an empty array starts a new, empty list. backing holds every
// element storage that may be reused; len is the list's length; the caller trims backing to len
// when the whole decode is done.
template <class List, class F>
bool readListInPlace(json::reader& r, List& backing, size_t& len, F&& readElement) {
    if (json::consumeNull(r)) {
        backing.clear();
        len = 0;
        return true;
    }
    size_t i = 0;
    const bool ok = json::readArray(r, [&](json::reader& r) {
        if (i == backing.size()) backing.resize(i + 1);
        return readElement(r, backing[i++]);
    });
    if (!ok) return false;
    len = i;
    if (i == 0) backing.clear();
    return true;
}

bool readModelName(json::reader& r, std::string& name) {
    return readStringField(r, name);
}

// "data": base64 text, an array of integers 0..255, or null.
bool readDataField(json::reader& r, std::string& data, size_t& len) {
    const char c = json::peek(r);
    if (c == '"') {
        if (!json::readString(r, data) || !base64DecodeInPlace(data)) return false;
        len = data.size();
        return true;
    }
    return readListInPlace(r, data, len, [](json::reader& r, char& b) {
        if (json::consumeNull(r)) return true;
        uint8_t v;
        if (!json::readByte(r, v)) return false;
        b = char(v);
        return true;
    });
}

enum class messageField { none, type, version, id, models, capacity, body, data, status, use };

messageField findMessageField(std::string_view name) {
    struct entry {
        std::string_view name;
        messageField field;
    };
    static constexpr entry fields[] = {
        {"type", messageField::type},
        {"version", messageField::version},
        {"id", messageField::id},
        {"models", messageField::models},
        {"capacity", messageField::capacity},
        {"body", messageField::body},
        {"data", messageField::data},
        {"status", messageField::status},
        {"usage", messageField::use},
    };
    for (const entry& e : fields) {
        if (equalFoldName(name, e.name)) return e.field;
    }
    return messageField::none;
}

void resetMessage(message& m) {
    m.type.clear();
    m.version = 0;
    m.id.clear();
    m.models.clear();
    m.capacity = 0;
    m.body.clear();
    m.data.clear();
    m.status = 0;
    m.use.reset();
}

}  // namespace

size_t encodedMessageSize(const message& m) {
    size_t n = typeKey.size() + json::quotedSize(m.type);
    if (m.version != 0) n += versionKey.size() + json::intSize(m.version);
    if (!m.id.empty()) n += idKey.size() + json::quotedSize(m.id);
    if (!m.models.empty()) {
        n += modelsKey.size() + 2 + (m.models.size() - 1);  // brackets and commas
        for (const std::string& s : m.models)
            n += json::quotedSize(s);
    }
    if (m.capacity != 0) n += capacityKey.size() + json::intSize(m.capacity);
    if (!m.body.empty()) n += bodyKey.size() + json::quotedSize(m.body);
    if (!m.data.empty()) n += dataKey.size() + 2 + base64Size(m.data.size());
    if (m.status != 0) n += statusKey.size() + json::intSize(m.status);
    if (m.use) {
        n += usageKey.size() + promptKey.size() + optionalIntSize(m.use->prompt) +
             completionKey.size() + optionalIntSize(m.use->completion) + 1;
    }
    return n + 2;  // "}\n"
}

void encodeMessage(const message& m, std::string& out) {
    const size_t n = encodedMessageSize(m);
    // Overwrites the whole content; a buffer that already holds n bytes or more is only trimmed.
    out.resize(n);
    char* w = out.data();
    w = put(w, typeKey);
    w = json::writeQuoted(w, m.type);
    if (m.version != 0) {
        w = put(w, versionKey);
        w = json::writeInt(w, m.version);
    }
    if (!m.id.empty()) {
        w = put(w, idKey);
        w = json::writeQuoted(w, m.id);
    }
    if (!m.models.empty()) {
        w = put(w, modelsKey);
        *w++ = '[';
        for (size_t i = 0; i < m.models.size(); ++i) {
            if (i != 0) *w++ = ',';
            w = json::writeQuoted(w, m.models[i]);
        }
        *w++ = ']';
    }
    if (m.capacity != 0) {
        w = put(w, capacityKey);
        w = json::writeInt(w, m.capacity);
    }
    if (!m.body.empty()) {
        w = put(w, bodyKey);
        w = json::writeQuoted(w, m.body);
    }
    if (!m.data.empty()) {
        w = put(w, dataKey);
        *w++ = '"';
        w = writeBase64(w, m.data);
        *w++ = '"';
    }
    if (m.status != 0) {
        w = put(w, statusKey);
        w = json::writeInt(w, m.status);
    }
    if (m.use) {
        w = put(w, usageKey);
        w = put(w, promptKey);
        w = writeOptionalInt(w, m.use->prompt);
        w = put(w, completionKey);
        w = writeOptionalInt(w, m.use->completion);
        *w++ = '}';
    }
    *w++ = '}';
    *w++ = '\n';
    assert(w == out.data() + n);
}

bool decodeMessage(std::string_view text, message& out) {
    resetMessage(out);
    size_t modelsLen = 0;
    size_t dataLen = 0;
    const bool ok = json::readFirst(text, [&](json::reader& r) {
        if (json::consumeNull(r)) return true;
        return json::readObject(r, [&](std::string_view name, json::reader& r) {
            switch (findMessageField(name)) {
                case messageField::type:
                    return readStringField(r, out.type);
                case messageField::version:
                    return readIntField(r, out.version);
                case messageField::id:
                    return readStringField(r, out.id);
                case messageField::models:
                    return readListInPlace(r, out.models, modelsLen, readModelName);
                case messageField::capacity:
                    return readIntField(r, out.capacity);
                case messageField::body:
                    return readStringField(r, out.body);
                case messageField::data:
                    return readDataField(r, out.data, dataLen);
                case messageField::status:
                    return readIntField(r, out.status);
                case messageField::use:
                    return readOptionalUsage(r, out.use);
                case messageField::none:
                    break;
            }
            return json::skipValue(r);
        });
    });
    if (!ok) return false;
    out.models.resize(modelsLen);
    out.data.resize(dataLen);
    return true;
}

bool decodeRequestModel(std::string_view body, std::string& model) {
    model.clear();
    return json::readWhole(body, [&](json::reader& r) {
        if (json::consumeNull(r)) return true;
        return json::readObject(r, [&](std::string_view name, json::reader& r) {
            if (equalFoldName(name, "model")) return readStringField(r, model);
            return json::skipValue(r);
        });
    });
}

usageScan decodeUsagePayload(std::string_view payload, usage& out) {
    std::optional<usage> found;
    const bool ok = json::readWhole(payload, [&](json::reader& r) {
        if (json::consumeNull(r)) return true;
        return json::readObject(r, [&](std::string_view name, json::reader& r) {
            if (equalFoldName(name, "usage")) return readOptionalUsage(r, found);
            return json::skipValue(r);
        });
    });
    if (!ok) return usageScan::failed;
    if (!found) return usageScan::noUsage;
    out = *found;
    return usageScan::found;
}

namespace {

bool jsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when p[at..] is the end of a member name with a null value: `"`, `:`, `null`, white
// space allowed around the colon.
bool nullAfterName(std::string_view p, size_t at) {
    if (at >= p.size() || p[at] != '"') return false;
    ++at;
    while (at < p.size() && jsonSpace(p[at]))
        ++at;
    if (at >= p.size() || p[at] != ':') return false;
    ++at;
    while (at < p.size() && jsonSpace(p[at]))
        ++at;
    return p.substr(at).starts_with("null");
}

}  // namespace

namespace {

char lowerLetter(char c) {
    return static_cast<char>(c | 0x20);  // maps exactly 'G'/'g' to 'g', 'E'/'e' to 'e' and so on
}

bool isPair(const char* d, size_t i) {
    return (lowerLetter(d[i]) == 'g' && lowerLetter(d[i + 1]) == 'e') ||
           (d[i] == '\\' && d[i + 1] == 'u');
}

// At a "ge" (any case) or a "\u" starting at i: true when a member named "usage" with a value
// other than null may be written here.
bool usageAt(std::string_view p, size_t i) {
    if (p[i] == '\\') return true;  // an escape may spell any letter of the name
    const bool ascii = i >= 3 && lowerLetter(p[i - 3]) == 'u' && lowerLetter(p[i - 2]) == 's' &&
                       lowerLetter(p[i - 1]) == 'a';
    const bool longS = i >= 4 && lowerLetter(p[i - 4]) == 'u' && p[i - 3] == '\xC5' &&
                       p[i - 2] == '\xBF' && lowerLetter(p[i - 1]) == 'a';
    return (ascii || longS) && !nullAfterName(p, i + 2);
}

#if WIRE_USE_X86
// The pair search of mayCarryUsage, 32 positions at a time, from i for as long
// as a whole block and the byte after it are there; i is left at the first
// position not looked at.
__attribute__((target("avx2"))) bool usagePairsAvx2(std::string_view p, size_t& i) {
    const char* d = p.data();
    const __m256i caseBit = _mm256_set1_epi8(0x20);
    const __m256i g = _mm256_set1_epi8('g'), e = _mm256_set1_epi8('e');
    const __m256i backslash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u');
    for (; i + 33 <= p.size(); i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
        const __m256i ge = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, caseBit), g),
                                            _mm256_cmpeq_epi8(_mm256_or_si256(b, caseBit), e));
        const __m256i escape =
            _mm256_and_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, u));
        for (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(ge, escape)));
             m; m &= m - 1)
            if (usageAt(p, i + static_cast<size_t>(__builtin_ctz(m)))) return true;
    }
    return false;
}

bool haveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}
#endif

}  // namespace

bool mayCarryUsage(std::string_view p) {
    // Written out, a name that reads "usage" ends in "ge" (any case) right after "usa", or
    // "u" U+017F "a"; written with escapes it holds a \u. So only those pairs are looked at,
    // sixteen positions at a time where the loop can.
    const char* d = p.data();
    const size_t n = p.size();
    size_t i = 0;
#if WIRE_USE_X86
    if (n >= 33 && haveAvx2() && usagePairsAvx2(p, i)) return true;
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i g = _mm_set1_epi8('g'), e = _mm_set1_epi8('e');
    const __m128i backslash = _mm_set1_epi8('\\'), u = _mm_set1_epi8('u');
    for (; i + 17 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
        const __m128i ge = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, caseBit), g),
                                         _mm_cmpeq_epi8(_mm_or_si128(b, caseBit), e));
        const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(a, backslash), _mm_cmpeq_epi8(b, u));
        for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ge, escape))); m;
             m &= m - 1)
            if (usageAt(p, i + static_cast<size_t>(__builtin_ctz(m)))) return true;
    }
#endif
    for (; i + 1 < n; ++i)
        if (isPair(d, i) && usageAt(p, i)) return true;
    return false;
}

bool decodeModelIds(std::string_view body, std::vector<std::string>& ids) {
    ids.clear();
    size_t len = 0;
    const bool ok = json::readWhole(body, [&](json::reader& r) {
        if (json::consumeNull(r)) return true;
        return json::readObject(r, [&](std::string_view name, json::reader& r) {
            if (!equalFoldName(name, "data")) return json::skipValue(r);
            return readListInPlace(r, ids, len, [](json::reader& r, std::string& id) {
                if (json::consumeNull(r)) return true;
                return json::readObject(r, [&](std::string_view name, json::reader& r) {
                    if (equalFoldName(name, "id")) return readStringField(r, id);
                    return json::skipValue(r);
                });
            });
        });
    });
    if (!ok) return false;
    ids.resize(len);
    return true;
}

}  // namespace connector

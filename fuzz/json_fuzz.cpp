// The JSON reader against an independent strict parser: on valid UTF-8, a whole text's syntax is
// accepted by both or by neither; every decoder accepts only texts of valid syntax; a decoded
// message written back out parses (independently) to the same fields and decodes to itself.
#include <boost/json/src.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "codecs/base64.hpp"
#include "codecs/json.hpp"
#include "codecs/wire.hpp"
#include "strict_json.hpp"

using namespace connector;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool syntaxOk(std::string_view text, bool whole) {
    auto skip = [](json::reader& r) { return json::skipValue(r); };
    return whole ? json::readWhole(text, skip) : json::readFirst(text, skip);
}

// Our syntax verdict agrees with the strict parser's on valid UTF-8.
void compareSyntax(std::string_view text, bool whole, bool utf8) {
    bool ours = syntaxOk(text, whole);
    if (!utf8) return;
    strictJson::verdict theirs = strictJson::check(text, whole);
    if (theirs == strictJson::verdict::excluded) return;
    require(ours == (theirs == strictJson::verdict::accepted));
}

std::string stringMember(const boost::json::object& o, std::string_view name) {
    auto it = o.find(name);
    if (it == o.end()) return "";
    return std::string(it->value().as_string());
}

int64_t intMember(const boost::json::object& o, std::string_view name) {
    auto it = o.find(name);
    return it == o.end() ? 0 : it->value().as_int64();
}

// The written form of m, read by the strict parser, holds m's fields.
void checkWrittenForm(const message& m) {
    std::string out;
    encodeMessage(m, out);
    require(!out.empty() && out.back() == '\n');
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    require(!ec && v.is_object());
    const auto& o = v.as_object();
    require(stringMember(o, "type") == m.type);
    require(intMember(o, "version") == m.version);
    require(stringMember(o, "id") == m.id);
    require(intMember(o, "capacity") == m.capacity);
    require(stringMember(o, "body") == m.body);
    require(intMember(o, "status") == m.status);
    std::string data;
    require(base64Decode(stringMember(o, "data"), data) && data == m.data);
    std::vector<std::string> models;
    if (auto it = o.find("models"); it != o.end())
        for (const auto& e : it->value().as_array())
            models.emplace_back(e.as_string());
    require(models == m.models);
    require(o.contains("usage") == m.use.has_value());

    message back;
    require(decodeMessage(out, back) && back == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    bool utf8 = isValidUtf8(text);
    compareSyntax(text, true, utf8);
    compareSyntax(text, false, utf8);

    message m;
    if (decodeMessage(text, m)) {
        require(syntaxOk(text, false));
        checkWrittenForm(m);
    }
    std::vector<std::string> ids;
    if (decodeModelIds(text, ids)) require(syntaxOk(text, true));
    usage u;
    if (decodeUsagePayload(text, u) != usageScan::failed) require(syntaxOk(text, true));
    std::string model;
    if (decodeRequestModel(text, model)) require(syntaxOk(text, true));
    return 0;
}

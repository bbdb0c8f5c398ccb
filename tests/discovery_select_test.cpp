// The model list's cleaning and filtering rules, without any HTTP.
#include <gtest/gtest.h>

#include "upstream/discovery.hpp"

using namespace connector;

namespace {

using strings = std::vector<std::string>;
// The same message is expected at both ends of the range, when no model is left and when more than
// 1024 are.
const std::string tooMany =
    "advertise 1\u20131024 models; use LIMIT_MODELS_TO to restrict discovery";

}  // namespace

// Rows compare the whole result, order included. Rows that expect an error also expect an empty
// model list, so a failure must not hand back the ids accepted before it.
TEST(DiscoverySelect, CleaningAndFiltering) {
    struct row {
        const char* name;
        strings ids;
        // Comma-separated names that filter without reordering: "c, a" over a, b, c gives a, c.
        std::string allow;
        strings models;
        std::string error;
    };
    // The two sides of the length limit, which the same 201-byte name also breaks inside an
    // allow-list.
    const std::string long200(200, 'm'), long201(201, 'm');
    const row rows[] = {
        {"order kept", {"b", "a", "c"}, "", {"b", "a", "c"}, ""},
        {"duplicates once at first place", {"a", "b", "a", "c", "b"}, "", {"a", "b", "c"}, ""},
        {"trimmed forms are one model", {" a ", "a", "\u3000a\t"}, "", {"a"}, ""},
        {"empty id anywhere", {"a", ""}, "", {}, "invalid model ID"},
        {"blank id", {"a", " \u00a0 "}, "", {}, "invalid model ID"},
        {"empty id even with an allow-list", {"a", ""}, "a", {}, "invalid model ID"},
        {"bad id after a repeat", {"a", "a", long201}, "", {}, "invalid model ID"},
        {"200 bytes fine", {long200}, "", {long200}, ""},
        {"201 bytes", {long201}, "", {}, "invalid model ID"},
        {"allow-list filters", {"a", "b", "c"}, "c, a", {"a", "c"}, ""},
        {"allow-list entries trimmed", {"a", "b"}, " b ,\ta", {"a", "b"}, ""},
        {"allow-list name without effect", {"a"}, "a,zzz", {"a"}, ""},
        {"allow-list trailing comma", {"a"}, "a,", {}, "invalid LIMIT_MODELS_TO"},
        {"allow-list double comma", {"a"}, "a,,b", {}, "invalid LIMIT_MODELS_TO"},
        {"allow-list blank piece", {"a"}, "a, ", {}, "invalid LIMIT_MODELS_TO"},
        {"allow-list long piece", {"a"}, "a," + long201, {}, "invalid LIMIT_MODELS_TO"},
        {"allow-list matches nothing", {"a", "b"}, "c", {}, tooMany},
        {"no ids", {}, "", {}, tooMany},
        {"exact match after trimming only", {"Model"}, "model", {}, tooMany},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = selectModels(r.ids, r.allow);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(got.models, r.models);
    }
}

TEST(DiscoverySelect, AtMost1024Models) {
    strings ids;
    std::string allow;
    for (int i = 0; i < 1025; ++i) {
        ids.push_back("model-" + std::to_string(i));
        // Skipping i = 0 leaves model-1 to model-1024, exactly 1024 names. The comma starts at i =
        // 2, since an empty piece would make the list invalid.
        if (i > 0) allow += (i > 1 ? "," : "") + ids.back();
    }
    EXPECT_EQ(selectModels(ids, "").error, tooMany);
    // The limit counts what remains after filtering, so the same 1025 ids now pass.
    auto limited = selectModels(ids, allow);
    EXPECT_EQ(limited.error, "");
    ASSERT_EQ(limited.models.size(), 1024u);
    EXPECT_EQ(limited.models.front(), "model-1");
    // Without model-1024 the unfiltered list holds exactly 1024 ids, the largest count accepted.
    ids.pop_back();
    EXPECT_EQ(selectModels(ids, "").models.size(), 1024u);
}

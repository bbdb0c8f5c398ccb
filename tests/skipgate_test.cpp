// The test script's skip gate (scripts/check-skips.py): ctest counts a skipped test as passed,
// so a stage fails when one of its tests skips that the stage does not expect to, and names it
// with the reason it gave; an expected skip, or none, passes. Both report forms: ctest's JUnit
// file and a gtest executable's XML.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "realserver.hpp"

namespace {

// A ctest JUnit report with one passed test and one skipped by gtest (as ctest records it).
const std::string ctestReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="2" failures="0" disabled="0" skipped="1">
  <testcase name="Json.Strict" classname="Json.Strict" time="0.01" status="run">
    <system-out>[       OK ] Json.Strict (0 ms)</system-out>
  </testcase>
  <testcase name="ProxyEnv.HttpUpstream" classname="ProxyEnv.HttpUpstream" time="0.02" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] ProxyEnv.HttpUpstream
tests/proxyenv_test.cpp:104: Skipped
this machine has no non-loopback address
[  SKIPPED ] ProxyEnv.HttpUpstream (0 ms)</system-out>
  </testcase>
</testsuite>
)";

// A gtest XML report with one skipped parameterised test.
const std::string gtestReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0">
  <testsuite name="Base64/Base64Loops" tests="2" failures="0" disabled="0" skipped="1" errors="0">
    <testcase name="MatchReferenceEncoder/scalar" status="run" result="completed" classname="Base64/Base64Loops"/>
    <testcase name="MatchReferenceEncoder/avx2" status="run" result="skipped" classname="Base64/Base64Loops">
      <skipped message="tests/base64_test.cpp:81&#x0A;not built in or not on this CPU"/>
    </testcase>
  </testsuite>
</testsuites>
)";

struct gateRun {
    std::optional<int> status;
    std::string out;
};

gateRun runGate(const std::string& report, const std::string& expected) {
    tempDir dir = makeTempDir("skipgate");
    const auto python = findProgram("python3");
    writeFile(dir.path + "/report.xml", report);
    writeFile(dir.path + "/expected", expected);
    gateRun r;
    if (!python) return r;
    r.status = runProgram({*python, std::string(CONNECTOR_SOURCE_DIR) + "/scripts/check-skips.py",
                           "demo", dir.path + "/report.xml"},
                          dir.path + "/expected", dir.path + "/out", std::chrono::seconds(30));
    r.out = readFile(dir.path + "/out");
    return r;
}

}  // namespace

TEST(SkipGate, AnUnexpectedSkipFailsWithItsNameAndReason) {
    if (auto why = missingProgram({"python3"}); !why.empty()) GTEST_SKIP() << why;
    struct row {
        const char* name;
        const std::string& report;
        std::string expected;
        int status;
        std::string said;
    };
    const std::vector<row> rows = {
        {"a skip nobody expects", ctestReport, "", 1,
         "UNEXPECTED skip of ProxyEnv.HttpUpstream: this machine has no non-loopback address"},
        {"another test expected to skip", ctestReport, "ProxyEnv\\.HttpsUpstream\tneeds root\n", 1,
         "UNEXPECTED skip of ProxyEnv.HttpUpstream"},
        {"a pattern must match the whole name", ctestReport, "ProxyEnv\tneeds root\n", 1,
         "UNEXPECTED skip of ProxyEnv.HttpUpstream"},
        {"the expected skip", ctestReport, "# why\nProxyEnv\\..*\tno address here\n", 0,
         "ProxyEnv.HttpUpstream skipped as expected (no address here)"},
        {"gtest's own report", gtestReport, "", 1,
         "UNEXPECTED skip of Base64/Base64Loops.MatchReferenceEncoder/avx2"},
        {"gtest's own report, expected", gtestReport, "Base64/Base64Loops\\..*\tno AVX2\n", 0,
         "skipped as expected (no AVX2)"},
        {"an expected line without its reason", ctestReport, "ProxyEnv\\..*\n", 1,
         "has no tab and reason"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gateRun g = runGate(r.report, r.expected);
        EXPECT_EQ(g.status, r.status) << g.out;
        EXPECT_NE(g.out.find(r.said), std::string::npos) << g.out;
    }
    // A report that cannot be read is no pass either.
    gateRun missing = runGate("<testsuite", "");
    EXPECT_EQ(missing.status, 2) << missing.out;
}

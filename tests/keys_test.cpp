// Keys from files: which source a key comes from, what a key file may hold, and how the file
// itself is read (its kind, its size, its mode; the links a Kubernetes Secret volume is made of).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "codecs/keys.hpp"
#include "realserver.hpp"

using namespace connector;

namespace {

// Builds a fake environment that owns its map, so the reader stays usable after the argument is
// gone. A variable that is not in the map reads as an empty string.
envReader envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// mode is set. chmod is needed because the umask filters the mode of a new file and truncating an
// existing file keeps its old one. A failed ASSERT here leaves only this helper, not the calling
// test.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

TEST(Keys, EachKeyComesFromOneSource) {
    // One situation and its outcome: either fatal is set, or file and source describe the choice,
    // both empty when no file is used.
    struct row {
        const char* name;
        keyKind kind;
        // True when the key was already supplied directly, by the flag or the variable, which
        // keyFileOf has to be told.
        bool givenOtherwise;
        std::map<std::string, std::string> env;
        std::set<std::string> present;  // files that exist
        std::string file;               // the file the key comes from ("" none)
        std::string source;             // its name in lines
        std::string fatal;
    };
    const std::string creds = "/run/credentials/connector.service";
    // There is no precedence between sources: two for the same key are an error that names both. A
    // credential counts only if its file is present, while a path from a _FILE variable is taken
    // without that check, as /k/s shows. Sources of the other kind of key are ignored.
    const row rows[] = {
        {"nothing but the variable", keyKind::supplier, true, {}, {}, "", "", ""},
        {"no key at all (the proxy check says so)", keyKind::supplier, false, {}, {}, "", "", ""},
        {"a file", keyKind::supplier, false, {{"SUPPLIER_KEY_FILE", "/k/s"}}, {}, "/k/s",
         "SUPPLIER_KEY_FILE", ""},
        {"a credential", keyKind::supplier, false, {{"CREDENTIALS_DIRECTORY", creds}},
         {creds + "/supplier-key"}, creds + "/supplier-key", "credential supplier-key", ""},
        {"another credential only", keyKind::supplier, true, {{"CREDENTIALS_DIRECTORY", creds}},
         {creds + "/upstream-api-key"}, "", "", ""},
        {"the upstream's credential", keyKind::upstream, false, {{"CREDENTIALS_DIRECTORY", creds}},
         {creds + "/upstream-api-key"}, creds + "/upstream-api-key", "credential upstream-api-key",
         ""},
        {"the variable and a file", keyKind::supplier, true, {{"SUPPLIER_KEY_FILE", "/k/s"}}, {},
         "", "", "supplier key given twice: by -key or SUPPLIER_KEY and by SUPPLIER_KEY_FILE"},
        {"a file and a credential", keyKind::supplier, false,
         {{"SUPPLIER_KEY_FILE", "/k/s"}, {"CREDENTIALS_DIRECTORY", creds}},
         {creds + "/supplier-key"}, "", "",
         "supplier key given twice: by SUPPLIER_KEY_FILE and by credential supplier-key"},
        {"the variable and a credential", keyKind::upstream, true,
         {{"CREDENTIALS_DIRECTORY", creds}}, {creds + "/upstream-api-key"}, "", "",
         "upstream API key given twice: by UPSTREAM_API_KEY and by credential upstream-api-key"},
        {"the upstream's variable and its file", keyKind::upstream, true,
         {{"UPSTREAM_API_KEY_FILE", "/k/u"}}, {}, "", "",
         "upstream API key given twice: by UPSTREAM_API_KEY and by UPSTREAM_API_KEY_FILE"},
        {"the supplier's file is not the upstream's", keyKind::upstream, true,
         {{"SUPPLIER_KEY_FILE", "/k/s"}}, {}, "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The existence test is passed in as a function, so the made-up paths are looked up in the
        // row's set and not on the disk.
        auto got = keyFileOf(r.kind, envOf(r.env), r.givenOtherwise,
                             [&](const std::string& p) { return r.present.count(p) > 0; });
        if (!r.fatal.empty()) {
            // The result is a variant: index 1 holds the error text, index 0 an optional file.
            ASSERT_EQ(got.index(), 1u);
            EXPECT_EQ(std::get<1>(got), r.fatal);
            // The checks below read alternative 0, which does not exist in the error case.
            continue;
        }
        // The message is evaluated only when the assertion fails; with index 0, std::get<1> would
        // throw.
        ASSERT_EQ(got.index(), 0u) << std::get<1>(got);
        const auto& f = std::get<0>(got);
        EXPECT_EQ(f.has_value(), !r.file.empty());
        if (f) {
            EXPECT_EQ(f->path, r.file);
            EXPECT_EQ(f->name, r.source);
        }
    }
}

TEST(Keys, AFileHoldsTheKeyAndOneLineFeedAtMost) {
    const std::string control =
        "the key holds a control character (a line break inside it, or the CR of a CRLF line end)";
    struct row {
        std::string content;
        std::string key;
        std::string error;
    };
    // At most one final line feed is removed before the checks. So "sk-abc\n\n" keeps one and
    // fails as a control character, and a key of maxKeyBytes plus a line feed is still within the
    // limit. Bytes above 0x7F are allowed, but 0x7F itself is not.
    const row rows[] = {
        {"sk-abc", "sk-abc", ""},
        {"sk-abc\n", "sk-abc", ""},
        {"  sk abc  \n", "  sk abc  ", ""},  // a key is taken as it is written
        {"sk-\xc3\xa9t\xc3\xa9", "sk-\xc3\xa9t\xc3\xa9", ""},
        {std::string(maxKeyBytes, 'k'), std::string(maxKeyBytes, 'k'), ""},
        {std::string(maxKeyBytes, 'k') + "\n", std::string(maxKeyBytes, 'k'), ""},
        {"", "", "the file is empty"},
        {"\n", "", "the file is empty"},
        {"sk-abc\n\n", "", control},
        {"sk-abc\r\n", "", control},
        {"sk-a\nX-Injected: 1\n", "", control},
        {std::string("sk-a\0b", 6), "", control},
        {"sk-a\tb", "", control},
        {"sk-a\x7f", "", control},
        {std::string(maxKeyBytes + 1, 'k'), "", "the key is longer than 8192 bytes"},
    };
    for (const auto& r : rows) {
        // Shows just the first 40 bytes, as some rows are thousands of bytes long.
        SCOPED_TRACE(testing::PrintToString(r.content.substr(0, 40)));
        keyRead got = keyFromContent(r.content);
        EXPECT_EQ(got.error, r.error);
        // Error rows expect an empty key, so a refused key is never handed back in part.
        EXPECT_EQ(got.key, r.key);
    }
}

// The steps reuse one path and rewrite its content and mode each time, so their order matters and
// each writeFile has to come before the read it prepares.
TEST(Keys, OnlyARegularFileIsReadAndItsModeIsReported) {
    tempDir dir = makeTempDir("keys");
    ASSERT_FALSE(dir.path.empty());
    const std::string p = dir.path + "/key";

    writeFile(p, "sk-1\n", 0600);
    keyRead r = readKey(p);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.key, "sk-1");
    EXPECT_FALSE(r.everyoneMayRead);

    // 0644 sets the read bit for others, which is what everyoneMayRead reports.
    writeFile(p, "sk-2", 0644);
    r = readKey(p);
    EXPECT_EQ(r.key, "sk-2");
    EXPECT_TRUE(r.everyoneMayRead);
    // The warning names the source of the key and not its path.
    EXPECT_EQ(everyoneMayReadWarning({"SUPPLIER_KEY_FILE", p}),
              "WARNING: SUPPLIER_KEY_FILE can be read by every user of this system");

    // Far longer than a key: read only as far as it takes to know.
    writeFile(p, std::string(1 << 20, 'k'), 0600);
    EXPECT_EQ(readKey(p).error, "the key is longer than 8192 bytes");

    // A Secret volume: the name is a link to a link to the file, swapped at each update.
    ASSERT_EQ(::mkdir((dir.path + "/..2026_12_18").c_str(), 0755), 0);
    // 0440 lets owner and group read but not others, so no warning is due.
    writeFile(dir.path + "/..2026_12_18/supplier-key", "sk-3\n", 0440);
    ASSERT_EQ(::symlink("..2026_12_18", (dir.path + "/..data").c_str()), 0);
    ASSERT_EQ(::symlink("..data/supplier-key", (dir.path + "/supplier-key").c_str()), 0);
    // The path resolves through two relative links, supplier-key to ..data/supplier-key and ..data
    // to the real directory, each taken from the directory that holds the link.
    r = readKey(dir.path + "/supplier-key");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.key, "sk-3");
    EXPECT_FALSE(r.everyoneMayRead);  // the mode of the file, not of the links

    EXPECT_EQ(readKey(dir.path + "/missing").error,
              "cannot open it: No such file or directory");
    EXPECT_EQ(readKey(dir.path).error, "not a regular file");
    // Reading this device would give no bytes, so the error has to come from the kind of file and
    // not from empty content.
    EXPECT_EQ(readKey("/dev/null").error, "not a regular file");
    // A FIFO with no writer: refused without waiting for one.
    ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain blocking open
    // would hang the test here.
    EXPECT_EQ(readKey(dir.path + "/fifo").error, "not a regular file");

    // Start-up's form of the same: the fatal line names the source, a warning the mode.
    std::vector<std::string> warnings;
    // Copies each line, since the callback receives only a view.
    auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
    writeFile(p, "", 0600);
    EXPECT_EQ(loadKey({"credential supplier-key", p}, warn).error,
              "invalid credential supplier-key: the file is empty");
    // 0604 grants reading to others but not to the group, so the bit for others alone must trigger
    // the warning.
    writeFile(p, "sk-4\n", 0604);
    r = loadKey({"UPSTREAM_API_KEY_FILE", p}, warn);
    EXPECT_EQ(r.key, "sk-4");
    // Comparing the whole list also shows that the failed load of the empty 0600 file added no
    // warning.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "WARNING: UPSTREAM_API_KEY_FILE can be read by every user of this system"});
}

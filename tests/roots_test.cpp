// Where the trusted roots come from when SSL_CERT_FILE and SSL_CERT_DIR are
// unset: the well-known places of the major distributions, searched in order
// under a fake root directory.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/tls.hpp"
#include "realserver.hpp"

using namespace connector;
namespace fs = std::filesystem;

namespace {

enum class content { ca, otherCa, empty, notPem };

void put(const std::string& path, content c, const testPki& pki) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    auto copy = [&](const std::string& from) {
        std::ifstream in(from);
        out << in.rdbuf();
    };
    switch (c) {
        case content::ca:
            copy(pki.caCert);
            break;
        case content::otherCa:
            copy(pki.otherCaCert);
            break;
        case content::empty:
            break;
        case content::notPem:
            out << "not a certificate\n";
            break;
    }
}

const std::string openSslFile = X509_get_default_cert_file();
const std::string openSslDir = X509_get_default_cert_dir();
const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
const std::string rhel = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string rhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string suse = "/etc/ssl/ca-bundle.pem";
const std::string alpine = "/etc/ssl/cert.pem";

}  // namespace

TEST(TrustedRoots, SearchOrderOfTheDistributionsPlaces) {
    if (auto why = missingProgram({"openssl"}); !why.empty()) GTEST_SKIP() << why;
    tempDir pkiDir = makeTempDir("roots-pki");
    std::string error;
    auto pki = makeTestPki(pkiDir.path, {}, error);
    ASSERT_TRUE(pki) << error;

    // A bundle in /etc/ssl/certs makes that directory too, which then holds the roots
    // directory when OpenSSL's own is missing.
    const std::string sharedDir = "/etc/ssl/certs";
    struct row {
        const char* name;
        std::map<std::string, content> files;  // below the fake root
        std::vector<std::string> dirs;         // below the fake root
        std::string wantFile;                  // below the fake root; "" for none
        std::string wantDir;                   // below the fake root
    };
    const row rows[] = {
        {"nothing anywhere", {}, {}, "", openSslDir},
        {"OpenSSL's default first",
         {{openSslFile, content::ca}, {debian, content::otherCa}},
         {},
         openSslFile,
         sharedDir},
        {"Debian and Ubuntu",
         {{debian, content::ca}, {rhel, content::otherCa}},
         {},
         debian,
         sharedDir},
        {"RHEL and Fedora",
         {{rhel, content::ca}, {rhelExtracted, content::otherCa}, {alpine, content::otherCa}},
         {},
         rhel,
         openSslDir},
        {"RHEL's extracted bundle",
         {{rhelExtracted, content::ca}, {suse, content::otherCa}},
         {},
         rhelExtracted,
         openSslDir},
        {"SUSE", {{suse, content::ca}, {alpine, content::otherCa}}, {}, suse, openSslDir},
        {"Alpine", {{alpine, content::ca}}, {}, alpine, openSslDir},
        {"an empty bundle is passed over",
         {{openSslFile, content::empty}, {debian, content::empty}, {alpine, content::ca}},
         {},
         alpine,
         sharedDir},
        {"a file without certificates is passed over",
         {{debian, content::notPem}, {suse, content::ca}},
         {},
         suse,
         sharedDir},
        {"the shared directory when OpenSSL's is missing",
         {},
         {"/etc/ssl/certs"},
         "",
         "/etc/ssl/certs"},
        {"OpenSSL's directory first", {}, {"/etc/ssl/certs", openSslDir}, "", openSslDir},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tempDir root = makeTempDir("roots");
        for (const auto& [path, c] : r.files)
            put(root.path + path, c, *pki);
        for (const auto& d : r.dirs)
            fs::create_directories(root.path + d);
        trustStore t = findTrustedRoots(nullptr, nullptr, root.path);
        EXPECT_EQ(t.file, r.wantFile.empty() ? "" : root.path + r.wantFile);
        EXPECT_EQ(t.dir, root.path + r.wantDir);
        // No bundle, and a directory with no certificate in it: nothing to trust.
        EXPECT_EQ(t.problem.empty(), !r.wantFile.empty()) << t.problem;
        // Unset and empty are alike.
        trustStore e = findTrustedRoots("", "", root.path);
        EXPECT_EQ(e.file, t.file);
        EXPECT_EQ(e.dir, t.dir);
    }
}

// The variables win over every well-known place, found or not; a file named by
// SSL_CERT_FILE that holds no certificate leaves only the directory.
TEST(TrustedRoots, VariablesOverrideTheSearch) {
    if (auto why = missingProgram({"openssl"}); !why.empty()) GTEST_SKIP() << why;
    tempDir pkiDir = makeTempDir("roots-pki");
    std::string error;
    auto pki = makeTestPki(pkiDir.path, {}, error);
    ASSERT_TRUE(pki) << error;
    tempDir root = makeTempDir("roots");
    put(root.path + debian, content::otherCa, *pki);
    fs::create_directories(root.path + "/etc/ssl/certs");

    trustStore named = findTrustedRoots(pki->caCert.c_str(), pki->caDir.c_str(), root.path);
    EXPECT_EQ(named.file, pki->caCert);
    EXPECT_EQ(named.dir, pki->caDir);

    trustStore emptyFile = findTrustedRoots(pki->emptyFile.c_str(), nullptr, root.path);
    EXPECT_EQ(emptyFile.file, "");
    EXPECT_EQ(emptyFile.dir, root.path + "/etc/ssl/certs");

    std::string missing = root.path + "/missing.pem";
    trustStore missingFile = findTrustedRoots(missing.c_str(), pki->caDir.c_str(), root.path);
    EXPECT_EQ(missingFile.file, "");
    EXPECT_EQ(missingFile.dir, pki->caDir);

    trustStore dirOnly = findTrustedRoots(nullptr, pki->caDir.c_str(), root.path);
    EXPECT_EQ(dirOnly.file, root.path + debian);
    EXPECT_EQ(dirOnly.dir, pki->caDir);
}

// Nothing to trust is a start-up line that names what was searched; a setting that names no
// roots is named, unless the other one is set too and holds some.
TEST(TrustedRoots, NoRootsIsNamedAsSuch) {
    if (auto why = missingProgram({"openssl"}); !why.empty()) GTEST_SKIP() << why;
    tempDir pkiDir = makeTempDir("roots-pki");
    std::string error;
    auto pki = makeTestPki(pkiDir.path, {}, error);
    ASSERT_TRUE(pki) << error;
    tempDir root = makeTempDir("roots");

    std::string searched;
    for (const auto& f : wellKnownRootFiles())
        searched += (searched.empty() ? "" : ", ") + root.path + f;
    EXPECT_EQ(findTrustedRoots(nullptr, nullptr, root.path).problem,
              "no trusted roots: no certificate in " + searched + " or in the directory " +
                  root.path + openSslDir + "; set SSL_CERT_FILE or SSL_CERT_DIR");
    // A directory of roots under their hash names is enough.
    put(root.path + openSslDir + "/0123abcd.0", content::ca, *pki);
    EXPECT_EQ(findTrustedRoots(nullptr, nullptr, root.path).problem, "");
    fs::remove(root.path + openSslDir + "/0123abcd.0");
    put(root.path + openSslDir + "/ca.pem", content::ca, *pki);  // not where OpenSSL looks
    EXPECT_NE(findTrustedRoots(nullptr, nullptr, root.path).problem, "");
    put(root.path + debian, content::ca, *pki);
    EXPECT_EQ(findTrustedRoots(nullptr, nullptr, root.path).problem, "");

    // The well-known places hold roots now; a setting that names none is still refused.
    const std::string missing = root.path + "/missing.pem";
    EXPECT_EQ(findTrustedRoots(missing.c_str(), nullptr, root.path).problem,
              "no trusted roots: SSL_CERT_FILE names " + missing +
                  ", which is missing, unreadable or holds no certificate");
    EXPECT_EQ(findTrustedRoots(pki->emptyFile.c_str(), "", root.path).problem,
              "no trusted roots: SSL_CERT_FILE names " + pki->emptyFile +
                  ", which is missing, unreadable or holds no certificate");
    const std::string nowhere = root.path + "/nowhere";
    EXPECT_EQ(findTrustedRoots(nullptr, nowhere.c_str(), root.path).problem,
              "no trusted roots: SSL_CERT_DIR names " + nowhere +
                  ", which is missing or holds no certificate");
    EXPECT_EQ(findTrustedRoots(missing.c_str(), nowhere.c_str(), root.path).problem,
              "no trusted roots: neither SSL_CERT_FILE (" + missing + ") nor SSL_CERT_DIR (" +
                  nowhere + ") holds a certificate");
    // Both set, one of them good: what it holds is trusted.
    EXPECT_EQ(findTrustedRoots(missing.c_str(), pki->caDir.c_str(), root.path).problem, "");
    EXPECT_EQ(findTrustedRoots(pki->caCert.c_str(), nowhere.c_str(), root.path).problem, "");
    // A name with a line break in it cannot start a log line of its own.
    const std::string odd = root.path + "/a\nb";
    EXPECT_EQ(findTrustedRoots(odd.c_str(), nullptr, root.path).problem,
              "no trusted roots: SSL_CERT_FILE names " + root.path +
                  "/a?b, which is missing, unreadable or holds no certificate");
}

// Every place the search names is absolute, and each distribution's place is
// among them.
TEST(TrustedRoots, PlacesCoverTheDistributions) {
    const auto& files = wellKnownRootFiles();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), openSslFile);
    for (const auto& f : files)
        EXPECT_TRUE(f.starts_with("/")) << f;
    for (const auto& f : {debian, rhel, rhelExtracted, suse, alpine})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
    const auto& dirs = wellKnownRootDirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), openSslDir);
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/etc/ssl/certs"), dirs.end());
}

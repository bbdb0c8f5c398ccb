// Another Debian release (a debootstrap root made by scripts/chroot.sh, kept in the build
// directory): the static connector runs the demo inside it whatever its nsswitch.conf names,
// looking names up itself from the root's /etc/hosts, and the .deb of this build installs there
// with its dependencies and runs the demo too. mockllm and devhub run outside, on loopback, which
// the root shares.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "portable.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string chrootScript = std::string(CONNECTOR_SOURCE_DIR) + "/scripts/chroot.sh";

void requireRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "chroot and debootstrap need root";
    ASSERT_EQ(shell("command -v debootstrap").status, 0)
        << "debootstrap is not installed (scripts/install-deps.sh test installs it)";
}

// A copy of the other release's root, made (once per cache) when missing.
void copyRoot(const fs::path& dest) {
    auto r = shell("bash " + shellQuoted(chrootScript) + " copy " + shellQuoted(chrootCache()) +
                       " " + shellQuoted(dest),
                   600s);
    ASSERT_EQ(r.status, 0) << "no root of the other release: " << r.out << r.err;
}

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
}

// Host names only the root knows: found in its /etc/hosts, not the build host's.
constexpr const char* hostsFile =
    "127.0.0.1 localhost\n::1 localhost\n"
    "127.0.0.1 hub.portability.test models.portability.test\n";

// The demo's connector started in `root`, linked to the hub and the model server by the names
// above rather than by address.
std::string inRoot(const fs::path& root, const std::string& exe) {
    return "export PROXY_URL=\"${PROXY_URL/127.0.0.1/hub.portability.test}\"\n"
           "export UPSTREAM_URL=\"${UPSTREAM_URL/127.0.0.1/models.portability.test}\"\n"
           "exec chroot " +
           shellQuoted(root) + " " + exe + " \"$@\"";
}

// nsswitch.conf lines to try: the usual one, a module that is not there, and one that is there
// but that a static binary must not load (hesiod, as glibc itself ships it).
struct hostsCase {
    const char* line;
    bool loadable;  // a static glibc lookup survives it
};
const std::vector<hostsCase> hostsCases = {
    {"hosts: files dns", true},
    {"hosts: nosuchmodule files dns", true},
    {"hosts: hesiod files dns", false},
};

void setHostsLine(const fs::path& root, const std::string& line) {
    auto r = shell("sed -i 's/^hosts:.*/" + line + "/' " + shellQuoted(root / "etc/nsswitch.conf") +
                   " && grep -qx '" + line + "' " + shellQuoted(root / "etc/nsswitch.conf"));
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

// What the cases below guard against: in this root, a static program that looks names up with
// glibc's getaddrinfo dies once nsswitch.conf names a module of the root's own glibc.
TEST(Chroot, StaticGlibcLookupDiesOnTheRootsOwnHostsModule) {
    requireRoot();
    if (IsSkipped() || HasFatalFailure()) return;
    scratchDir s("chroot-probe");
    const auto root = s.path / "root";
    copyRoot(root);
    if (HasFatalFailure()) return;
    writeFile(root / "etc/hosts", hostsFile);
    writeFile(s.path / "probe.cpp", R"(#include <netdb.h>
#include <cstdio>
int main(int argc, char** argv) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    int e = getaddrinfo(argv[1], "80", &hints, &res);
    std::puts(e == 0 ? "found" : gai_strerror(e));
    return e == 0 ? 0 : 1;
}
)");
    // The linker's note that such a program needs the shared NSS modules is the point here.
    auto built = shell("c++ -static -O1 -o " + shellQuoted(root / "probe") + " " +
                       shellQuoted(s.path / "probe.cpp") + " 2>/dev/null");
    ASSERT_EQ(built.status, 0) << "cannot link a static probe";
    for (const auto& tc : hostsCases) {
        SCOPED_TRACE(tc.line);
        setHostsLine(root, tc.line);
        auto r = shell("chroot " + shellQuoted(root) + " /probe hub.portability.test", 30s);
        if (tc.loadable) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "found\n");
        } else {
            EXPECT_GT(r.status, 128) << "the static lookup survived: " << r.out << r.err;
        }
    }
}

TEST(Chroot, StaticConnectorRunsTheDemoWhateverTheHostsLineNames) {
    std::string why;
    auto exe = staticConnector(why);
    if (!exe) GTEST_SKIP() << why;
    requireRoot();
    if (IsSkipped() || HasFatalFailure()) return;
    scratchDir s("chroot-static");
    const auto root = s.path / "root";
    copyRoot(root);
    if (HasFatalFailure()) return;
    writeFile(root / "etc/hosts", hostsFile);
    fs::copy_file(*exe, root / "usr/local/bin/connector");
    for (const auto& tc : hostsCases) {
        SCOPED_TRACE(tc.line);
        setHostsLine(root, tc.line);
        EXPECT_TRUE(demoRunsWith(inRoot(root, "/usr/local/bin/connector")));
    }
}

TEST(Chroot, DebInstallsWithItsDependenciesAndRunsTheDemo) {
    requireRoot();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"cpack", "dpkg-shlibdeps"})
        ASSERT_EQ(shell(std::string("command -v ") + tool).status, 0) << tool << " is missing";
    scratchDir s("chroot-deb");
    auto built = shell("cpack --config " +
                       shellQuoted(fs::path(CONNECTOR_BINARY_DIR) / "CPackConfig.cmake") + " -B " +
                       shellQuoted(s.path / "out"));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(s.path / "out"))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u) << built.out;

    const auto root = s.path / "root";
    auto installed =
        shell("bash " + shellQuoted(chrootScript) + " install-deb " + shellQuoted(chrootCache()) +
                  " " + shellQuoted(root) + " " + shellQuoted(debs[0]),
              600s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("connector "), std::string::npos) << installed.out;
    EXPECT_NE(installed.out.find(" install ok installed"), std::string::npos) << installed.out;
    ASSERT_TRUE(fs::is_regular_file(root / "usr/bin/connector"));
    // Every library the installed binary needs is found in the root.
    auto ldd = shell("chroot " + shellQuoted(root) + " ldd /usr/bin/connector");
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;

    writeFile(root / "etc/hosts", hostsFile);
    EXPECT_TRUE(demoRunsWith(inRoot(root, "/usr/bin/connector")));
}

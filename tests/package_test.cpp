// The Debian package: built with cpack from this build directory, unpacked with dpkg -x into a
// scratch root, and checked for its files, its metadata, a binary that runs, and a systemd unit
// that systemd-analyze accepts (when that tool is here).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line, bounded.
ran shell(const std::string& line, std::chrono::milliseconds limit = 300s) {
    auto c =
        spawnChild({"/bin/sh", "-c", line}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"});
    auto st = waitExit(c, limit);
    ran r{st.value_or(-1), c.out, c.err};
    reap(c);
    return r;
}

bool have(const std::string& tool) {
    return shell("command -v " + tool + " >/dev/null").status == 0;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

struct scratchDir {
    fs::path path;
    scratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "package-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~scratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(Package, DebBuildsUnpacksAndHoldsBinaryManPageAndHardenedUnit) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"})
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    scratchDir scratch;
    auto out = scratch.path / "out";
    auto built =
        shell("cpack --config " + quote(fs::path(CONNECTOR_BINARY_DIR) / "CPackConfig.cmake") +
              " -B " + quote(out));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u) << built.out;
    const auto deb = debs[0];

    // Metadata: the name, and library dependencies found by dpkg-shlibdeps.
    auto fields = shell("dpkg-deb -f " + quote(deb) + " Package Depends Section");
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: connector\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libcurl"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Section: net"), std::string::npos) << fields.out;

    auto root = scratch.path / "root";
    auto unpacked = shell("dpkg -x " + quote(deb) + " " + quote(root));
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;

    const auto exe = root / "usr/bin/connector";
    const auto man = root / "usr/share/man/man1/connector.1";
    const auto unitFile = root / "usr/lib/systemd/system/connector.service";
    const auto templateFile = root / "usr/lib/systemd/system/connector@.service";
    const auto envExample = root / "usr/share/doc/connector/connector.env.example";
    for (const auto& p : {exe, man, unitFile, templateFile, envExample})
        EXPECT_TRUE(fs::is_regular_file(p)) << p << " missing from the package";
    if (HasFailure()) return;
    EXPECT_EQ(access(exe.c_str(), X_OK), 0);

    // The packaged binary runs and prints its listing.
    auto help = shell(quote(exe) + " -h");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE((help.out + help.err).find("-concurrency"), std::string::npos);

    // The man page documents every option and renders without warnings.
    auto page = readFile(man);
    for (const char* needle :
         {"-proxy", "-key", "-upstream", "-concurrency", "SUPPLIER_KEY", "LIMIT_MODELS_TO",
          "model discovery request failed", "0600", "DRAIN_TIMEOUT", "SIGHUP", "METRICS_ADDR",
          "NOTIFY_SOCKET", "WATCHDOG_USEC", "UPSTREAM_HEADER_TIMEOUT", "REQUEST_TIMEOUT",
          "UPSTREAM_WAIT", "UPSTREAM_CHECK_INTERVAL", "UPSTREAM_HEALTH_PATH", "connector@.service"})
        EXPECT_NE(page.find(needle), std::string::npos) << "man page lacks " << needle;
    if (have("man")) {
        auto rendered = shell("MANWIDTH=80 man --warnings -l " + quote(man));
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.err, "");
        EXPECT_NE(rendered.out.find("EXIT STATUS"), std::string::npos);
    }

    // The units: the installed binary, the key from a root-only file (the template's instance
    // names it), restarts and hardening.
    auto unit = readFile(unitFile);
    auto templ = readFile(templateFile);
    EXPECT_NE(unit.find("EnvironmentFile=/etc/connector/connector.env\n"), std::string::npos);
    EXPECT_NE(templ.find("EnvironmentFile=/etc/connector/%i.env\n"), std::string::npos);
    EXPECT_EQ(templ.find("/etc/connector/connector.env"), std::string::npos);
    for (const char* line :
         {"ExecStart=/usr/bin/connector -concurrency ${CONCURRENCY}\n", "Restart=on-failure\n",
          "DynamicUser=yes\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
          "PrivateTmp=yes\n", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
          "CapabilityBoundingSet=\n", "ProtectHome=yes\n", "ExecReload=/bin/kill -HUP $MAINPID\n",
          "TimeoutStopSec=90s\n", "Type=notify\n", "NotifyAccess=main\n", "WatchdogSec=30s\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << "unit lacks " << line;
        EXPECT_NE(templ.find(line), std::string::npos) << "template lacks " << line;
    }

    // The example environment file shows the drain, commented out.
    EXPECT_NE(readFile(envExample).find("\n# DRAIN_TIMEOUT="), std::string::npos);

    if (!have("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed; the unit was not verified";
    }
    // Verified as installed (the template as an instance of it), except that ExecStart names
    // the unpacked binary (the host has no /usr/bin/connector) and the man page is not looked up.
    for (auto [text, name] :
         {std::pair{unit, "connector.service"}, std::pair{templ, "connector@gpu0.service"}}) {
        SCOPED_TRACE(name);
        auto unitCopy = scratch.path / name;
        std::string local = text;
        auto at = local.find("ExecStart=/usr/bin/connector");
        ASSERT_NE(at, std::string::npos);
        local.replace(at, std::string("ExecStart=/usr/bin/connector").size(),
                      "ExecStart=" + exe.string());
        std::ofstream(unitCopy) << local;
        auto verified = shell("systemd-analyze verify --man=no " + quote(unitCopy), 60s);
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_EQ(verified.err, "") << verified.err;
    }
}

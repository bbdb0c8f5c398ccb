#include "portable.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

shellResult shell(const std::string& line, std::chrono::milliseconds limit) {
    auto c = spawnChild({"/bin/bash", "-c", line},
                        {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "HOME=/root"});
    auto st = waitExit(c, limit);
    // waitExit yields no value when the limit passes, which becomes -1 here.
    shellResult r{st.value_or(-1), c.out, c.err};
    reap(c);
    return r;
}

std::string shellQuoted(const fs::path& p) {
    std::string out = "'";
    for (char ch : p.string()) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

scratchDir::scratchDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in tmpl itself, so path is taken from tmpl afterwards. Throwing
    // here means the destructor never runs.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

scratchDir::~scratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool isStaticExecutable(const fs::path& exe) {
    std::ifstream in(exe, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return false;
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        // Headers are found by offset: with e_phoff 64 and 56-byte entries, entry 2 starts at 176.
        in.seekg(std::streamoff(eh.e_phoff + uint64_t(i) * sizeof ph));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
        if (ph.p_type == PT_INTERP) return false;
    }
    return true;
}

std::optional<fs::path> staticConnector(std::string& why) {
    if (const char* named = std::getenv("CONNECTOR_STATIC_EXE"); named && *named) {
        fs::path p = named;
        // A bad explicit name throws instead of falling back, so a typo cannot turn into a skipped
        // check.
        if (access(p.c_str(), X_OK) != 0)
            throw std::runtime_error("CONNECTOR_STATIC_EXE names " + p.string() +
                                     ", which is not an executable file");
        return p;
    }
    // The connector under test: this build's, or another build's that $CONNECTOR_EXE names.
    const char* named = std::getenv("CONNECTOR_EXE");
    fs::path exe = named && *named ? named : CONNECTOR_EXE;
    if (isStaticExecutable(exe)) return exe;
    why = "no static connector to check: " + exe.string() +
          " is dynamically linked and CONNECTOR_STATIC_EXE is not set";
    return std::nullopt;
}

fs::path chrootCache() {
    if (const char* dir = std::getenv("CONNECTOR_CHROOT_DIR"); dir && *dir) return dir;
    return fs::path(CONNECTOR_BINARY_DIR) / "chroot-trixie";
}

testing::AssertionResult demoRunsWith(const std::string& connectorScript,
                                      const std::vector<std::string>& env) {
    scratchDir bin("demo-bin");
    fs::create_symlink(DEVHUB_EXE, bin.path / "devhub");
    fs::create_symlink(MOCKLLM_EXE, bin.path / "mockllm");
    {
        // The inner scope closes the script, and so flushes it, before the demo can start it.
        std::ofstream script(bin.path / "connector");
        script << "#!/bin/bash\nset -euo pipefail\n" << connectorScript << "\n";
    }
    fs::permissions(bin.path / "connector", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
    std::vector<std::string> demoEnv = {"DEMO_BIN_DIR=" + bin.path.string(),
                                        "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    demoEnv.insert(demoEnv.end(), env.begin(), env.end());
    auto c = spawnChild({"/bin/bash", CONNECTOR_SOURCE_DIR "/scripts/demo.sh"}, demoEnv);
    auto status = waitExit(c, 180s);
    // Reaping comes before every return below, so no failure path leaves the child behind.
    reap(c);
    if (!status)
        return testing::AssertionFailure() << "the demo did not finish within 180 s\n"
                                           << c.out << c.err;
    if (*status != 0)
        return testing::AssertionFailure() << "the demo exited with " << *status << "\n"
                                           << c.out << c.err;
    if (c.out.find("demo: the hub received: {\"type\":\"hello\"") == std::string::npos)
        return testing::AssertionFailure() << "no hello reached the hub\n" << c.out;
    if (c.out.find("demo: reply: Hello there, this is a mock answer.\n") == std::string::npos)
        return testing::AssertionFailure() << "the reply did not come back whole\n" << c.out;
    if (c.out.find("demo: done\n") == std::string::npos)
        return testing::AssertionFailure() << "the demo did not stop cleanly\n" << c.out;
    return testing::AssertionSuccess();
}

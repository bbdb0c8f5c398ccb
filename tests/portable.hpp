// What the image and chroot tests share: bounded shell commands, scratch directories, the
// static connector under test, and the demo script run with a connector started some other way
// (in a container, in another release's root).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct shellResult {
    int status = -1;  // exit status, 128 + signal, or -1 when the time ran out
    std::string out;
    std::string err;
};

// Runs a shell command line with a plain PATH and LC_ALL=C, bounded.
shellResult shell(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(300));

// A path quoted for the shell.
std::string shellQuoted(const std::filesystem::path& p);

// A fresh directory under the temporary directory, removed with everything in it.
struct scratchDir {
    std::filesystem::path path;
    explicit scratchDir(const std::string& prefix);
    ~scratchDir();
    scratchDir(const scratchDir&) = delete;
    scratchDir& operator=(const scratchDir&) = delete;
};

// True when `exe` is an ELF executable without a program interpreter: the kernel starts it
// without the dynamic loader.
bool isStaticExecutable(const std::filesystem::path& exe);

// The static connector to check: $CONNECTOR_STATIC_EXE when set, else the connector under test
// ($CONNECTOR_EXE when set, else this build's) when it is static. nullopt (with the reason in
// `why`) when there is none; a variable naming a missing file is an error, not an absence.
std::optional<std::filesystem::path> staticConnector(std::string& why);

// Where the chroot of the other Debian release is kept: $CONNECTOR_CHROOT_DIR, else
// chroot-trixie in this build directory.
std::filesystem::path chrootCache();

// Runs scripts/demo.sh with mockllm and devhub of this build and, as its connector, a script
// whose body (after "#!/bin/bash" and "set -euo pipefail") is `connectorScript`; it gets the
// demo's arguments and environment. Succeeds when the demo exits 0 after the hub received the
// hello and the whole reply came back token by token. `env` adds "NAME=value" entries to the
// demo's environment (DEMO_UPSTREAM_HOST, say).
testing::AssertionResult demoRunsWith(const std::string& connectorScript,
                                      const std::vector<std::string>& env = {});

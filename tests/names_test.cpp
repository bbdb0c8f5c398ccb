// The model server by name, whatever the families of its addresses: the connector under test
// runs the demo against a mockllm that listens on ::1 only, named in an /etc/hosts of the test's
// own (bind-mounted in a mount namespace around the connector, so that the host's file is never
// touched and the static executable's own reader sees it as well as glibc does).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "portable.hpp"

namespace fs = std::filesystem;

TEST(Names, ModelServerNamedByItsIPv6AddressIsReached) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    struct testCase {
        const char* name;
        const char* hosts;  // the lines that name the model server
    };
    const std::vector<testCase> cases = {
        {"a name with an IPv6 address only", "::1 models.names.test\n"},
        // The IPv4 address refuses: nothing listens there on the model server's port.
        {"a dual-stack name", "127.0.0.1 models.names.test\n::1 models.names.test\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        scratchDir s("names");
        std::ofstream(s.path / "hosts") << "127.0.0.1 localhost\n::1 localhost\n" << tc.hosts;
        // The demo's model server at [::1]:PORT, reached as models.names.test:PORT.
        EXPECT_TRUE(demoRunsWith(
            "export UPSTREAM_URL=\"${UPSTREAM_URL/\\[::1\\]/models.names.test}\"\n"
            "[[ $UPSTREAM_URL == http://models.names.test:* ]]\n"
            "exec unshare --mount --propagation private /bin/sh -c "
            "'mount --bind \"$0\" /etc/hosts && exec \"$@\"' " +
                shellQuoted(s.path / "hosts") + " " + shellQuoted(connectorExe()) + " \"$@\"",
            {"DEMO_UPSTREAM_HOST=::1"}));
    }
}

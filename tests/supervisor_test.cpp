// The reconnect backoff of the real executable against a proxy that refuses
// every dial (the decisions are tabled in lifecycle_test.cpp).
#include <gtest/gtest.h>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The real executable against a proxy that answers every dial with 401.
TEST(Supervisor, RealExecutableWaitsAboutOneTwoFourSeconds) {
    auto up = mockllm::startServer({.onRequest = mockllm::openAiHandler({.models = {"m-a"}})});
    ASSERT_TRUE(up);
    auto px =
        fakeProxy::start({.answer = [](int) { return fakeProxy::upgradeAnswer::unauthorized; }});
    ASSERT_TRUE(px);
    childProcess c = spawnConnector({}, {"PROXY_URL=" + fakeProxy::url(*px), "SUPPLIER_KEY=k",
                                         "UPSTREAM_URL=" + mockllm::baseUrl(*up)});
    bool dialled = fakeProxy::waitConnections(*px, 4, 20s);
    reap(c);
    ASSERT_TRUE(dialled) << c.err;
    auto rs = fakeProxy::connections(*px);
    // Each gap is the backoff plus up to 999 ms of jitter, plus the failed
    // dial itself (a few milliseconds on loopback).
    const milliseconds base[] = {1000ms, 2000ms, 4000ms};
    for (size_t i = 0; i < 3; ++i) {
        auto gap = std::chrono::duration_cast<milliseconds>(rs[i + 1].accepted - rs[i].accepted);
        SCOPED_TRACE(i);
        EXPECT_GE(gap, base[i]);
        EXPECT_LE(gap, base[i] + 1500ms);
    }
}

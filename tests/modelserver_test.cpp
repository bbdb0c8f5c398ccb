// Living beside a model server: the limits on its response head and on a whole request
// (UPSTREAM_HEADER_TIMEOUT, REQUEST_TIMEOUT) with the real executable between the fakes. The
// wait for a server that is not up yet at start is in monitoring_test.cpp, beside the
// readiness and systemd checks it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "child.hpp"
#include "fake_proxy.hpp"
#include "linkrig.hpp"
#include "mockllm.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

using linkrig::about;
using linkrig::advertised;
using linkrig::chatBody;
using linkrig::errorMsg;
using linkrig::hasChunk;
using linkrig::helloMsg;
using linkrig::msgs;
using linkrig::requestMsg;
using linkrig::rid;

// The planned upstream, except that every chat's response head comes only after `load` (as
// from a server that loads the model first).
mockllm::handler coldUpstream(std::chrono::milliseconds load) {
    auto planned = linkrig::upstream();
    return [planned, load](const mockllm::request& rq, mockllm::responder& r) {
        if (rq.target != "/v1/models") mockllm::pause(r, load);
        planned(rq, r);
    };
}

std::unique_ptr<linkrig::rig> linkedWith(mockllm::handler up, std::vector<std::string> env) {
    return linkrig::startLinked(std::move(up), helloMsg(1), {.env = std::move(env)});
}

// A model that takes 1.5 s to load: a head limit of 500 ms fails the request (an error without
// a status, as for any upstream that did not answer), one of 5 s lets the answer through whole.
TEST(ModelServer, UpstreamHeaderTimeoutGivesColdModelsTime) {
    const std::string body = chatBody("m-a");
    auto tight = linkedWith(coldUpstream(1500ms), {"UPSTREAM_HEADER_TIMEOUT=500ms"});
    auto roomy = linkedWith(coldUpstream(1500ms), {"UPSTREAM_HEADER_TIMEOUT=5s"});
    ASSERT_TRUE(tight);
    ASSERT_TRUE(roomy);
    const auto sent = steady_clock::now();
    ASSERT_TRUE(fakeProxy::sendText(*tight->px, 0, requestMsg(rid('t'), body)));
    ASSERT_TRUE(fakeProxy::sendText(*roomy->px, 0, requestMsg(rid('r'), body)));

    ASSERT_TRUE(linkrig::waitEnd(*tight->px, 0, rid('t')));
    const auto failedAfter = steady_clock::now() - sent;
    EXPECT_EQ(about(fakeProxy::connection(*tight->px, 0).messages, rid('t')),
              msgs{errorMsg(rid('t'))});
    EXPECT_GE(failedAfter, 450ms);
    EXPECT_LT(failedAfter, 1500ms);  // before the load was done

    ASSERT_TRUE(linkrig::waitEnd(*roomy->px, 0, rid('r')));
    EXPECT_GE(steady_clock::now() - sent, 1500ms);
    linkrig::expectServed(fakeProxy::connection(*roomy->px, 0).messages, rid('r'), body);
}

// REQUEST_TIMEOUT bounds a request from admission to its end: a stream that stops after its
// first event is cut after 1 s (its chunks so far, then an error), and the slot is free again.
TEST(ModelServer, RequestTimeoutBoundsAWholeRequest) {
    auto r = linkedWith(linkrig::upstream(), {"REQUEST_TIMEOUT=1s"});
    ASSERT_TRUE(r);
    const auto sent = steady_clock::now();
    ASSERT_TRUE(fakeProxy::sendText(*r->px, 0,
                                    requestMsg(rid('h'), chatBody("m-a", ",\"gate\":\"never\""))));
    ASSERT_TRUE(linkrig::waitEnd(*r->px, 0, rid('h'), 5s));
    const auto cutAfter = steady_clock::now() - sent;
    EXPECT_GE(cutAfter, 950ms);
    EXPECT_LT(cutAfter, 4s);
    const msgs got = about(fakeProxy::connection(*r->px, 0).messages, rid('h'));
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(hasChunk(got, rid('h')));
    EXPECT_EQ(got.back(), errorMsg(rid('h')));

    // A quick request on the freed slot is served within the limit.
    const std::string body = chatBody("m-b");
    ASSERT_TRUE(fakeProxy::sendText(*r->px, 0, requestMsg(rid('q'), body)));
    ASSERT_TRUE(linkrig::waitEnd(*r->px, 0, rid('q')));
    linkrig::expectServed(fakeProxy::connection(*r->px, 0).messages, rid('q'), body);
}

}  // namespace

namespace {

// A model that takes 45 s to load, with UPSTREAM_HEADER_TIMEOUT=120s: the answer arrives
// whole. Without it the request fails at the default limit, 30 s.
TEST(ModelServer, AFortyFiveSecondLoadNeedsALongerHeaderLimit) {
    const std::string body = chatBody("m-a");
    auto plain = linkedWith(coldUpstream(45s), {});
    auto patient = linkedWith(coldUpstream(45s), {"UPSTREAM_HEADER_TIMEOUT=120s"});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(patient);
    const auto sent = steady_clock::now();
    ASSERT_TRUE(fakeProxy::sendText(*plain->px, 0, requestMsg(rid('p'), body)));
    ASSERT_TRUE(fakeProxy::sendText(*patient->px, 0, requestMsg(rid('q'), body)));

    ASSERT_TRUE(linkrig::waitEnd(*plain->px, 0, rid('p'), 40s));
    const auto failedAfter = steady_clock::now() - sent;
    EXPECT_EQ(about(fakeProxy::connection(*plain->px, 0).messages, rid('p')),
              msgs{errorMsg(rid('p'))});
    EXPECT_GE(failedAfter, 29s);
    EXPECT_LT(failedAfter, 35s);

    ASSERT_TRUE(linkrig::waitEnd(*patient->px, 0, rid('q'), 30s));
    EXPECT_GE(steady_clock::now() - sent, 45s);
    linkrig::expectServed(fakeProxy::connection(*patient->px, 0).messages, rid('q'), body);
}

}  // namespace

// Upstream side: the event-stream scanner, and the relay's own cost per event
// and memory per running request against a local fake upstream.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>

#include "base/context.hpp"
#include "codecs/sse.hpp"
#include "codecs/wire.hpp"
#include "mockllm.hpp"
#include "upstream/http.hpp"
#include "upstream/relay.hpp"

using namespace connector;

// Counts heap allocations, to show the scanner's steady state allocates nothing.
static std::atomic<long> allocations{0};
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace std::chrono_literals;

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A realistic stream: chat.completion.chunk events of 150-250 bytes, a usage
// event, [DONE]; fed in the 32 KiB pieces the relay reads.
void BM_SseFeed(benchmark::State& state) {
    mockllm::chatStreamOptions o;
    o.tokens = 2000;
    const std::string stream = mockllm::chatStreamBody(o);
    size_t lines = 0;
    for (char ch : stream)
        lines += ch == '\n';
    long allocs = 0;
    for (auto _ : state) {
        usageParser p;
        p.buf.reserve(65536);
        long before = allocations.load();
        for (size_t at = 0; at < stream.size(); at += 32768) {
            bool ok = feed(p, std::string_view(stream).substr(at, 32768));
            benchmark::DoNotOptimize(ok);
        }
        allocs += allocations.load() - before;
        if (!p.done || !p.use) state.SkipWithError("stream not recognised");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["allocs_per_line"] = double(allocs) / double(lines * state.iterations());
}
BENCHMARK(BM_SseFeed);

// One relay of a local stream of small events: the loop thread's CPU time per
// event (curl, scanner, chunk encoding; the fake upstream runs on another
// thread and is not counted).
void BM_RelayEvents(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    mockllm::chatStreamOptions o;
    o.tokens = events;
    auto server =
        mockllm::startServer({.onRequest = [o](const mockllm::request&, mockllm::responder& r) {
            mockllm::answerChatStream(r, o);
        }});
    const std::string base = mockllm::baseUrl(*server);
    for (auto _ : state) {
        asio::io_context io(1);
        auto root = newContext(io.get_executor());
        auto client =
            newHttpClient(io.get_executor(), {.maxHostConnections = 1, .headerLimit = 30s});
        std::string encoded;
        size_t chunks = 0, bytes = 0;
        bool done = false;
        sendFn send = [&](const message& m) -> asio::awaitable<bool> {
            encodeMessage(m, encoded);
            if (m.type == "chunk") {
                ++chunks;
                bytes += m.data.size();
            }
            if (m.type == "done") done = true;
            co_return true;
        };
        message req;
        req.type = "request";
        req.id = std::string(64, 'a');
        req.body =
            R"({"model":"mock-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
        double cpu0 = threadCpuSeconds();
        asio::co_spawn(io, relay(withTimeout(root, 300s), *client, base, send, req),
                       asio::detached);
        io.run();
        double cpu = threadCpuSeconds() - cpu0;
        if (!done) state.SkipWithError("relay did not finish with done");
        state.SetIterationTime(cpu);
        state.counters["cpu_us_per_event"] = cpu * 1e6 / events;
        state.counters["cpu_ms_per_MB"] = cpu * 1e3 / (double(bytes) / 1e6);
        state.counters["chunks"] = double(chunks);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * events);
}
BENCHMARK(BM_RelayEvents)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Heap held per running request: `n` relays streaming from a fake that keeps
// every stream open after its first events.
void BM_RelayMemory(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    mockllm::chatStreamOptions o;
    o.tokens = 4;
    o.holdOpen = true;
    o.usage.reset();
    o.done = false;
    auto server =
        mockllm::startServer({.onRequest = [o](const mockllm::request&, mockllm::responder& r) {
            mockllm::answerChatStream(r, o);
        }});
    const std::string base = mockllm::baseUrl(*server);
    for (auto _ : state) {
        asio::io_context io(1);
        auto root = newContext(io.get_executor());
        auto client =
            newHttpClient(io.get_executor(), {.maxHostConnections = n, .headerLimit = 30s});
        std::string encoded;
        int streaming = 0;
        std::vector<message> reqs(n);
        sendFn send = [&](const message& m) -> asio::awaitable<bool> {
            encodeMessage(m, encoded);
            co_return true;
        };
        // Warm up once so that one-time allocations (curl's global state,
        // the connection cache) are not charged to the requests.
        {
            auto warm = mockllm::chatStreamBody();
            (void)warm;
        }
        size_t heap0 = mallinfo2().uordblks;
        auto ctx = withCancel(root);
        for (int i = 0; i < n; ++i) {
            reqs[i].id = std::string(63, 'a') + char('A' + i % 26);
            reqs[i].body = R"({"model":"mock-model","stream":true})";
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    co_await relay(ctx, *client, base, send, reqs[i]);
                },
                asio::detached);
        }
        // Run until every stream has delivered its held-open events.
        auto deadline = monoClock::now() + 10s;
        while (monoClock::now() < deadline) {
            io.run_for(20ms);
            auto snap = mockllm::recorded(*server);
            streaming = static_cast<int>(snap.requests.size());
            if (streaming == n) {
                io.run_for(100ms);
                break;
            }
        }
        size_t heap = mallinfo2().uordblks - heap0;
        state.counters["bytes_per_request"] = double(heap) / n;
        state.counters["streams"] = streaming;
        cancel(ctx);
        io.run_for(1s);
    }
}
BENCHMARK(BM_RelayMemory)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/heap.hpp"
#include "sanitizer.hpp"

using namespace connector;

namespace {

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Takes `count` blocks of 64 KiB, writes every byte, and returns the page
// faults that cost; the blocks stay taken.
long faultsToFill(std::vector<void*>& kept, int count) {
    long before = minorFaults();
    for (int i = 0; i < count; ++i) {
        void* b = std::malloc(64 * 1024);
        std::memset(b, 0x5a, 64 * 1024);
        kept.push_back(b);
    }
    return minorFaults() - before;
}

}  // namespace

// Memory taken from the heap after warming it is already mapped: filling it
// costs no page faults, where the same amount taken before warming cost one
// fault per page.
TEST(Heap, WarmedHeapIsFilledWithoutPageFaults) {
#if TESTS_UNDER_ASAN || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitiser's allocator does not grow glibc's heap";
#elif defined(__has_feature)
#if __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitiser's allocator does not grow glibc's heap";
#endif
#endif
    tuneHeap();
    std::vector<void*> kept;
    // Kept taken, so that what follows comes from new pages at the heap's top.
    long cold = faultsToFill(kept, 8);
    auto skip = [&](const char* why) {
        for (void* b : kept)
            std::free(b);
        GTEST_SKIP() << why;
    };
    // The comparison needs a heap whose fresh pages fault in one by one (huge
    // pages, for one, would not).
    if (cold < 8 * 16 / 2) return skip("fresh heap pages do not fault in one by one here");
    if (!warmHeap(512 * 1024)) return skip("this kernel cannot map pages in bulk (before 5.14)");
    long warm = faultsToFill(kept, 6);
    EXPECT_LE(warm, 4) << "filling 384 KiB of the warmed heap faulted";
    for (void* b : kept)
        std::free(b);
}

#include "base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older headers lack it
#endif

namespace connector {

namespace {

// Blocks below both thresholds tuneHeap sets: they come from the heap's top
// and go back to it.
constexpr size_t warmBlock = 64 * 1024;

}  // namespace

void tuneHeap() {
    // Buffers above 256 KiB (a large request body or proxy message, an event
    // line that runs long) are rare and short-lived. Fixed thresholds keep them
    // in their own mappings, returned to the system when freed; by default
    // glibc raises its mapping threshold after the first such buffer and serves
    // later ones from the heap, which then stays megabytes above its idle size.
    // The heap is trimmed only above 1 MiB of free space at its top: streams
    // starting and ending under load free a few hundred KiB there all the
    // time, and at a lower threshold the heap shrank and grew back hundreds of
    // times a second, every page grown back costing a fault.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

bool warmHeap(size_t bytes) {
    // Taking blocks makes glibc grow the heap's break to hold them (plus its
    // usual margin); freeing them leaves one free top, kept because it stays
    // below the trim threshold. One madvise then maps those pages in a single
    // call. A page fault costs from 1 µs on bare metal to over 10 µs under
    // some hypervisors, where mapping pages in bulk costs about 1 µs each.
    std::vector<void*> blocks;
    blocks.reserve(bytes / warmBlock + 1);
    for (size_t got = 0; got < bytes; got += warmBlock) {
        void* b = std::malloc(warmBlock);
        if (!b) break;
        blocks.push_back(b);
    }
    bool mapped = false;
    if (!blocks.empty()) {
        uintptr_t lo = reinterpret_cast<uintptr_t>(*std::min_element(blocks.begin(), blocks.end()));
        lo &= ~uintptr_t(4095);
        uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
        // Only a heap grown by the break has its blocks just below it; the
        // range is bounded so that a heap laid out otherwise is left alone.
        if (top > lo && top - lo <= 2 * bytes + 256 * 1024)
            mapped = madvise(reinterpret_cast<void*>(lo), top - lo, MADV_POPULATE_WRITE) == 0;
    }
    for (void* b : blocks)
        std::free(b);
    return mapped;
}

}  // namespace connector

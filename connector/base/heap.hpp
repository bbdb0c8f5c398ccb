#pragma once

#include <cstddef>

namespace connector {

// Sets glibc's thresholds for large buffers and for trimming the heap (see
// heap.cpp for why they are fixed). Called once, first thing in main.
void tuneHeap();

// Grows the heap by about `bytes` and has the kernel map all of its free top
// at once, so that what the start allocates next does not fault its pages in
// one by one. False when nothing was mapped: a kernel before Linux 5.14, or a
// heap that is not glibc's break-grown one (a sanitiser's allocator); the
// pages then fault in on first use, as they always did.
bool warmHeap(size_t bytes);

}  // namespace connector

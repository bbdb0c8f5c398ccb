#pragma once

#include <cstddef>

namespace connector {

// Sets glibc's thresholds for large buffers and for trimming the heap (see
// heap.cpp for why they are fixed). Called once, first thing in main.
void tuneHeap();

}  // namespace connector

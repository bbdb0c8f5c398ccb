#include "base/heap.hpp"

#include <malloc.h>

namespace connector {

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

}  // namespace connector

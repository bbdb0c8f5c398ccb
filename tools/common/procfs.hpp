// Figures of a running process read from /proc, for the tests, the benchmarks and the soak
// that watch the real executable.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace procfs {

// One "Name:  N kB" line of the process's status ("VmRSS:", "VmHWM:", "RssAnon:", ...), KiB;
// -1 when unreadable.
long statusKiB(pid_t pid, std::string_view field);

// Open descriptors of the process; -1 when unreadable.
int openFds(pid_t pid);

}  // namespace procfs

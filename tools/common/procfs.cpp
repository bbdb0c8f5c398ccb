/*
 * Reads a process's figures from Linux's /proc afresh on each call, keeping nothing in between.
 */
#include "procfs.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace procfs {

// strtol skips the blanks after the field name and stops before " kB".
long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

int openFds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    // Skips "." and "..", which readdir lists too.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace procfs

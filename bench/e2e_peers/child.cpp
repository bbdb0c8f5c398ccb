// The connector as a child process (started, stopped, its standard error and CPU time read),
// and the quantiles of the figures taken from it.
#include "e2e_peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal.hpp"

namespace e2e {

// Runs the connector through its life as a child process: spawned with an environment of its own,
// measured through /proc, ended by signal and reaped. The child handle links the steps: its pid is
// -1 whenever there is nothing to stop, while its error file outlives the process and can be read
// after the stop. CPU readings must be taken before the stop, since /proc loses the process once
// it is reaped. Each reading holds a fine scheduler sum and a coarse tick count, and a difference
// falls back to ticks when the fine sums do not compare.
child spawnConnector(const std::string& exe, int proxyPort, const std::string& key,
                     int upstreamPort, int concurrency, const std::vector<std::string>& extraEnv,
                     bool wss) {
    child c;
    char path[] = "/tmp/e2e-connector-XXXXXX";
    int errFd = ::mkstemp(path);
    if (errFd < 0) return c;
    c.errPath = path;
    std::vector<std::string> args = {exe, "-concurrency", std::to_string(concurrency)};
    std::vector<std::string> env = {
        std::string("PROXY_URL=") + (wss ? "wss" : "ws") +
            "://127.0.0.1:" + std::to_string(proxyPort) + "/supply",
        "SUPPLIER_KEY=" + key,
        "UPSTREAM_URL=http://127.0.0.1:" + std::to_string(upstreamPort),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays only point into the strings of args and env, so both vectors must be complete
    // before this and must live until the spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    // On failure the pid stays -1, but errPath is already set.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) c.pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(errFd);
    return c;
}

int stopConnector(child& c) {
    // Without this check, kill on pid -1 would signal every process the user may signal.
    if (c.pid <= 0) return -1;
    ::kill(c.pid, SIGTERM);
    int status = 0;
    int result = -1;
    const int64_t deadline = monoNs() + 5000 * msNs;
    for (;;) {
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            // A death by signal is reported the way a shell does: SIGTERM (15) without a handler
            // gives 143.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (monoNs() > deadline) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    c.pid = -1;
    return result;
}

std::string stderrTail(const child& c) {
    std::ifstream f(c.errPath);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    if (s.size() > 600) s = s.substr(s.size() - 600);
    return s;
}

double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so the last ')' is the one that ends
    // it.
    size_t close = s.rfind(')');
    if (close == npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command come the fields from the state (3rd) on; utime and stime are 14th, 15th.
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

cpuReading readCpu(pid_t pid) {
    cpuReading r;
    r.ticks = cpuSeconds(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return r;
    int64_t sum = 0;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        long long ran = -1;  // the first field: ns on a CPU
        // One unreadable thread, such as one that just ended, voids the whole sum, because a
        // partial sum would pass for a complete one.
        if (!(f >> ran) || ran < 0) {
            ok = false;
            break;
        }
        sum += ran;
        r.tids.push_back(pid_t(std::atol(e->d_name)));
    }
    ::closedir(d);
    // Sorted so that cpuBetween can compare two lists directly, whatever order the directory gave.
    std::sort(r.tids.begin(), r.tids.end());
    if (ok && !r.tids.empty()) r.ns = sum;
    return r;
}

double cpuBetween(const cpuReading& from, const cpuReading& to) {
    if (from.ns >= 0 && to.ns >= 0 && from.tids == to.tids) return double(to.ns - from.ns) / 1e9;
    return to.ticks - from.ticks;
}

int64_t quantile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank: with 5 values and q = 0.5, 0.5 * 4 + 0.5 = 2.5 gives index 2,
    // the middle one.
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace e2e

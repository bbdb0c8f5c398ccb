/*
 * Starts a child with fork and execve, collects its output through two pipes and waits for it
 * within time limits. All state lives in the childProcess that the caller passes along: a
 * descriptor of -1 means that pipe is closed, and a set status means the process has been
 * collected and its pid must not be signalled or waited for again. The waiting functions alternate
 * between pump, which moves pipe data into the strings, and a check of their condition or
 * deadline. Because they keep reading, a child that writes a lot does not block on a full pipe.
 * Calling reap last releases the process and both descriptors.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono;

// pump reads until a pipe is empty, and on a blocking descriptor that last read would hang. The
// existing flags are fetched first so that they are kept.
void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available on both pipes, waiting at most `wait` for something.
void pump(childProcess& c, milliseconds wait) {
    pollfd fds[2];
    int n = 0;
    if (c.outFd >= 0) fds[n++] = {c.outFd, POLLIN, 0};
    if (c.errFd >= 0) fds[n++] = {c.errFd, POLLIN, 0};
    if (n == 0) return;
    // A timeout and an interrupted poll are treated alike: nothing is read, and the caller's own
    // loop decides whether to try again.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A closed write end can be reported as POLLHUP without POLLIN, and it still has to be
        // read to see the end of file and close our side.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A reference, so that closing below also marks the pipe as closed in the caller's struct.
        int& fd = fds[i].fd == c.outFd ? c.outFd : c.errFd;
        std::string& sink = fds[i].fd == c.outFd ? c.out : c.err;
        char buf[65536];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
                continue;
            }
            // Zero means every write end is closed. EAGAIN only means the pipe is empty for now,
            // and after EINTR the rest is left for the next call; in both cases the descriptor
            // stays open.
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
            break;
        }
    }
}

bool tryReap(childProcess& c) {
    // An exit status can be collected only once, so a recorded one is reused instead of calling
    // waitpid again.
    if (c.status) return true;
    int st = 0;
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r != c.pid) return false;
    // The shell's convention: exit code 3 stays 3, while death by SIGTERM (15) becomes 143.
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

}  // namespace

childProcess spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of programs started later; an inherited write end
    // would hold back the end of file that pump waits for.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The pointer arrays are built before fork, because a child forked from a threaded process
    // should not allocate memory. They point into argv and env, which outlive the call.
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2
        // survive execve.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Nothing else of the test process (the fakes' listening sockets and
        // connections among them) goes with the child.
        close_range(3, ~0U, 0);
        // The test runner may have changed signal dispositions; start clean.
        signal(SIGINT, SIG_DFL);
        // execve resets handlers by itself but leaves ignored signals ignored, hence the explicit
        // defaults.
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // The mask of blocked signals also survives execve; a blocked SIGTERM would never reach
        // the child's handler.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(av[0], av.data(), ev.data());
        // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the caller sees status 127.
        _exit(127);
    }
    // While the parent held a write end, its own reads would never see the end of file and the
    // drain loop in waitExit would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    childProcess c;
    c.pid = pid;
    c.outFd = outPipe[0];
    c.errFd = errPipe[0];
    setNonBlocking(c.outFd);
    setNonBlocking(c.errFd);
    return c;
}

const std::string& connectorExe() {
    static const std::string exe = [] {
        // An empty variable counts as unset and falls back to the path compiled in as the macro of
        // the same name. The choice is made at the first call and kept.
        const char* chosen = std::getenv("CONNECTOR_EXE");
        return std::string(chosen && *chosen ? chosen : CONNECTOR_EXE);
    }();
    return exe;
}

childProcess spawnConnector(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv{connectorExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    return spawnChild(argv, env);
}

bool waitForStderr(childProcess& c, std::string_view needle, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        // The whole text collected so far is searched before the clock is checked, so earlier
        // output counts and a needle split over two reads is still found.
        if (c.err.find(needle) != std::string::npos) return true;
        auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) return false;
        if (c.errFd < 0 && c.outFd < 0) return false;
        pump(c, std::min(left, milliseconds(50)));
    }
}

bool waitForStdout(childProcess& c, std::string_view needle, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        if (c.out.find(needle) != std::string::npos) return true;
        auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) return false;
        // With both pipes closed no more text can arrive, so waiting for the deadline would be
        // pointless.
        if (c.errFd < 0 && c.outFd < 0) return false;
        pump(c, std::min(left, milliseconds(50)));
    }
}

std::optional<int> waitExit(childProcess& c, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        pump(c, milliseconds(20));
        if (tryReap(c)) {
            // Drain what the child wrote before it exited.
            while (c.outFd >= 0 || c.errFd >= 0)
                pump(c, milliseconds(100));
            return c.status;
        }
        if (steady_clock::now() >= end) {
            // reap records 137 (128 + SIGKILL) in c.status, but the caller gets nullopt and can
            // tell a timeout from an ordinary exit.
            reap(c);
            return std::nullopt;
        }
    }
}

bool waitSignalsCaught(childProcess& c, milliseconds limit, std::initializer_list<int> signals) {
    auto end = steady_clock::now() + limit;
    unsigned long long want = 0;
    // Signal n is bit n - 1 of the kernel's mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives
    // 0x4000, so the default pair needs 0x4002.
    for (int sig : signals)
        want |= 1ull << (sig - 1);
    while (steady_clock::now() < end) {
        FILE* f = fopen(("/proc/" + std::to_string(c.pid) + "/status").c_str(), "r");
        if (!f) return false;
        char line[256];
        unsigned long long caught = 0;
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "SigCgt:", 7) == 0) caught = strtoull(line + 7, nullptr, 16);
        }
        fclose(f);
        if ((caught & want) == want) return true;
        pump(c, milliseconds(10));
        // A child that has exited but was not yet collected still has its /proc entry, so an exit
        // has to be detected here.
        if (tryReap(c)) return false;
    }
    return false;
}

bool stopChild(childProcess& c, milliseconds limit) {
    if (c.pid <= 0 || c.status) return false;
    kill(c.pid, SIGSTOP);
    // kill returns once the signal is queued; the process stops when one of its threads next
    // runs, which on a busy machine can be after it has served a request or two.
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        int st = 0;
        // WUNTRACED makes waitpid report a stop as well as an exit. If it reports an exit, the
        // process is thereby collected, so the status must be stored at once.
        pid_t r = waitpid(c.pid, &st, WNOHANG | WUNTRACED);
        if (r == c.pid && WIFSTOPPED(st)) return true;
        if (r == c.pid) {
            c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        pump(c, milliseconds(5));
    }
    return false;
}

bool stillRunning(childProcess& c) {
    pump(c, milliseconds(10));
    return !tryReap(c);
}

void sendSignal(const childProcess& c, int sig) {
    // Never kill(-1): a child that was not started has no process to signal.
    if (c.pid > 0 && !c.status) kill(c.pid, sig);
}

void reap(childProcess& c) {
    // Safe to repeat: after the first call the status is set and the descriptors are -1, so
    // nothing is signalled or closed twice.
    if (c.pid > 0 && !c.status) {
        kill(c.pid, SIGKILL);
        int st = 0;
        waitpid(c.pid, &st, 0);
        c.status = 128 + SIGKILL;
    }
    if (c.outFd >= 0) close(c.outFd);
    if (c.errFd >= 0) close(c.errFd);
    c.outFd = c.errFd = -1;
}

std::vector<std::string> stderrLines(const childProcess& c) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < c.err.size()) {
        size_t nl = c.err.find('\n', start);
        // An unfinished last line is kept: "a\nb" gives "a" and "b". "a\n" gives just "a", and an
        // empty line in the middle stays as an empty string.
        if (nl == std::string::npos) {
            lines.push_back(c.err.substr(start));
            break;
        }
        lines.push_back(c.err.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

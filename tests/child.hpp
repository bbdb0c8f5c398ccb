// Runs the real connector executable as a child process for end-to-end tests:
// controlled arguments and environment, captured standard output and standard
// error, signals, and bounded waits so a hung child fails a test instead of
// hanging the suite.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct childProcess {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;            // everything read from standard output so far
    std::string err;            // everything read from standard error so far
    std::optional<int> status;  // exit status, or 128 + signal number
};

// Starts `argv` (argv[0] is the program path and the name it sees) with
// exactly the environment `env` ("NAME=value" entries).
childProcess spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The connector executable the end-to-end tests run: $CONNECTOR_EXE when set
// (another build of it, the static release one say), else the one built beside
// the tests.
const std::string& connectorExe();

// The connector executable with the given arguments and environment; PATH is
// added to the environment.
childProcess spawnConnector(const std::vector<std::string>& args, std::vector<std::string> env);

// Reads output until standard output (standard error) contains `needle`
// (true) or the time is up.
bool waitForStdout(childProcess& c, std::string_view needle, std::chrono::milliseconds limit);
bool waitForStderr(childProcess& c, std::string_view needle, std::chrono::milliseconds limit);

// Waits for the child to exit, reading its output; kills it (SIGKILL) when the
// time is up and returns nullopt.
std::optional<int> waitExit(childProcess& c, std::chrono::milliseconds limit);

void sendSignal(const childProcess& c, int sig);

// SIGSTOP, then waits until every thread of the child has stopped (as its parent is told);
// false once the time is up or the child has exited.
bool stopChild(childProcess& c, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until the child catches every one of `signals` (read from /proc/PID/status), i.e. until
// its signal handling is installed; false once the time is up or the child has exited.
bool waitSignalsCaught(childProcess& c, std::chrono::milliseconds limit,
                       std::initializer_list<int> signals = {SIGINT, SIGTERM});

// Reads what the child wrote so far; true while it runs (an exit is recorded as waitExit would).
bool stillRunning(childProcess& c);

// Kills and reaps the child if it still runs; closes the pipes.
void reap(childProcess& c);

// Splits standard error into lines (without their line feeds).
std::vector<std::string> stderrLines(const childProcess& c);

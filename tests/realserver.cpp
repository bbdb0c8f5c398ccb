/*
 * Runs nginx, tinyproxy, squid and openssl as child processes for the connector's tests and reads
 * back what they logged. A start function finds the program, picks a free port, writes a
 * configuration into the caller's directory, forks, and then probes the port by connecting until
 * the server accepts or has exited; an early exit leads to another attempt. The returned server
 * object owns the process through serverProcess, whose destructor stops it. Logs are plain files
 * that the entry functions parse afresh on each call, so the log formats written here and the
 * parsers must change together. makeTestPki has to run before startNginx, which takes its
 * certificate paths.
 */
#include "realserver.hpp"

#include "child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

// Handed to execve as it is, so a started program inherits the test's environment.
extern char** environ;

namespace {

// Polls with WNOHANG and reaps the child once it has ended. A normal exit gives its code, death by
// signal gives 128 plus the signal, so SIGKILL (9) reads as 137. On false the child still runs, is
// not reaped, and `status` is untouched.
bool waitChild(pid_t pid, milliseconds limit, int& status) {
    auto end = steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        // A waitpid error, such as a pid that is no child any more, counts as ended with status
        // -1; otherwise the loop would run until the limit for nothing.
        if (r < 0) {
            status = -1;
            return true;
        }
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// fork + exec with the outputs redirected; the child dies with the test
// process, so no server outlives a crashed test.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdinFile,
            const std::string& outFile) {
    // The argument array and the input path are built before the fork: in a process with threads
    // the child may not allocate, since another thread could have held the heap lock at that
    // moment. The pointers refer to the strings in `argv`, which stay unchanged up to the exec.
    std::vector<char*> av;
    for (const auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // Without an input file the child reads end-of-file at once instead of sharing the test's
    // standard input.
    const std::string in = stdinFile.empty() ? "/dev/null" : stdinFile;
    pid_t parent = getpid();
    pid_t pid = fork();
    // The parent leaves here, with the child's pid or with -1 if the fork failed; everything below
    // runs in the child and ends in execve or _exit.
    if (pid != 0) return pid;
    // The kernel ties this signal to the thread that forked, not to the whole process, so a server
    // should be started from a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will ever come. The changed
    // parent pid shows that case, and the child quits by itself.
    if (getppid() != parent) _exit(126);
    int inFd = open(in.c_str(), O_RDONLY);
    // O_APPEND has two effects: earlier output in the file survives, so a retry adds to it, and a
    // caller that wants only the new output must remove the file first. Standard output and
    // standard error share this one descriptor.
    int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (inFd < 0 || outFd < 0) _exit(126);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    // A blocked signal mask and ignored signals survive exec. Without this reset a test that
    // blocks SIGTERM would pass that on, and the server would not react to the SIGTERM of
    // ~serverProcess.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // execve does not search PATH, so argv[0] must be a path such as findProgram returns. It comes
    // back only on failure, which the parent then sees as exit status 127.
    execve(av[0], av.data(), environ);
    _exit(127);
}

// A socket address for an IPv4 address or an IPv6 one (bare or bracketed).
struct sockAddress {
    sockaddr_storage storage{};
    // The length of the address structure in use, not of `storage`; bind and connect take it
    // together with get().
    socklen_t size = 0;
    int family = AF_INET;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A colon decides for IPv6, which works because the port is passed separately. "[::1]" has five
// characters, so substr(1, 3) leaves "::1" for inet_pton.
sockAddress socketAddress(std::string address, std::uint16_t port) {
    sockAddress a;
    if (address.size() >= 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
    if (address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = a.family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        a.size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        a.size = sizeof *v4;
    }
    return a;
}

// A port that was free a moment ago (the kernel's choice of an ephemeral port).
std::uint16_t freePort(const std::string& address) {
    // Port 0 asks the kernel to choose, and getsockname reads the choice back into `a`. The socket
    // is closed again so that a server can bind the port; a result of 0 means that no port was
    // obtained.
    sockAddress a = socketAddress(address, 0);
    int fd = socket(a.family, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    socklen_t len = sizeof a.storage;
    std::uint16_t port = 0;
    if (bind(fd, a.get(), a.size) == 0 && getsockname(fd, a.get(), &len) == 0)
        port = ntohs(a.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    close(fd);
    return port;
}

// A full TCP connect that is closed without sending a byte. To the server it is a client that made
// no request, which is why squidEntries has to drop such lines.
bool accepts(const std::string& address, std::uint16_t port) {
    sockAddress a = socketAddress(address, port);
    int fd = socket(a.family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, a.get(), a.size) == 0;
    close(fd);
    return ok;
}

// Waits until the process listens on every address and port, or has exited.
bool waitListening(serverProcess& p, const std::vector<std::pair<std::string, std::uint16_t>>& at,
                   milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        // Tested first in each round, so a server that exits on a bad configuration or a taken
        // port ends the wait at once rather than after the whole limit.
        if (!running(p)) return false;
        bool all = true;
        // Once one address refuses, `all` is false and the rest are not tried in this round; the
        // next round starts again from the first.
        for (const auto& [addr, port] : at)
            all = all && accepts(addr, port);
        if (all) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A trailing newline adds no empty last line, and empty text gives no lines. A last line without
// its newline is returned too, so a log read in mid-write can yield a partial line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fields of a log line written with `sep` between them.
std::vector<std::string> splitFields(const std::string& line, char sep) {
    // Empty fields are kept: "a||b" gives "a", "" and "b". The number of fields therefore stays
    // fixed for a given log format, and the parsers test it.
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t at = line.find(sep, start);
        // For the last field `at` is npos, and the huge length is cut by substr to the end of the
        // line.
        f.push_back(line.substr(start, at - start));
        if (at == std::string::npos) return f;
        start = at + 1;
    }
}

// Polls `entries()` until it holds at least `n` entries or `limit` passes.
template <class F>
auto waitEntries(F entries, std::size_t n, milliseconds limit) {
    // `entries()` runs at least once, whatever the limit. At the deadline the result is whatever
    // is there, so callers must check its size; it may also hold more than `n`.
    auto end = steady_clock::now() + limit;
    for (;;) {
        auto e = entries();
        if (e.size() >= n || steady_clock::now() >= end) return e;
        std::this_thread::sleep_for(20ms);
    }
}

// Runs openssl with the arguments; on failure `error` tells why.
bool openssl(const std::string& dir, const std::vector<std::string>& args, std::string& error) {
    auto exe = findProgram("openssl");
    if (!exe) {
        error = "openssl is not installed";
        return false;
    }
    std::vector<std::string> argv{*exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // Calls in the same directory share this file and append to it, so an error text can begin
    // with the output of earlier, successful commands.
    std::string out = dir + "/openssl.out";
    // A timeout gives nullopt, which is not equal to 0, so it takes the failure path as well.
    auto st = runProgram(argv, "", out, 20s);
    if (st == 0) return true;
    error = "openssl " + args.front() + " failed: " + readFile(out);
    return false;
}

// Writes <name>.key and <name>.pem into `dir`, the names makeLeaf builds again from its `ca`
// argument. -nodes leaves the key unencrypted, as no one is there to type a passphrase.
bool makeCa(const std::string& dir, const std::string& name, const std::string& subject,
            std::string& error) {
    return openssl(
        dir,
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2",
         "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        error);
}

// Works in two steps: a key with a signing request, then a certificate signed by the CA, which
// makeCa must already have put in the same directory. The name becomes the CN; with empty
// `altNames` it is the only place where the certificate names a host.
bool makeLeaf(const std::string& dir, const std::string& name, const std::string& ca,
              const std::string& altNames, std::string& error) {
    const std::string base = dir + "/" + name;
    // The extensions go through a file because they are added at signing, by x509 -extfile, and
    // not taken from the request.
    if (!writeFile(base + ".ext", (altNames.empty() ? "" : "subjectAltName=" + altNames + "\n") +
                                      "basicConstraints=CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\n")) {
        error = "cannot write " + base + ".ext";
        return false;
    }
    return openssl(dir,
                   {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name},
                   error) &&
           openssl(dir,
                   {"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                    dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out", base + ".pem",
                    "-extfile", base + ".ext"},
                   error);
}

}  // namespace

// The error_code overload keeps a failed removal from throwing out of a destructor. An empty path
// stands for a directory that was never made.
tempDir::~tempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

// An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX inside `tmpl`, so the string
// holds the real name afterwards; on failure the result has an empty path, which the caller must
// check.
tempDir makeTempDir(const std::string& label) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/connector-" + label + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return tempDir{};
    return tempDir{tmpl};
}

std::optional<std::string> findProgram(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        for (;;) {
            size_t colon = p.find(':', start);
            dirs.push_back(p.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // Searched after PATH, so a match in PATH wins. Servers often live in sbin directories, which
    // an ordinary user's PATH may lack.
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        dirs.emplace_back(d);
    for (const auto& d : dirs) {
        // An empty PATH entry would mean the current directory to a shell; here it is passed over.
        if (d.empty()) continue;
        std::string full = d + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return std::nullopt;
}

// Returns an empty string when everything is installed, otherwise one message that names the
// missing programs, joined as in "nginx, squid".
std::string missingProgram(const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& n : names)
        if (!findProgram(n)) missing += (missing.empty() ? "" : ", ") + n;
    if (missing.empty()) return {};
    return "not installed: " + missing + " (scripts/install-deps.sh test installs it)";
}

// Gives the exit status as waitChild forms it, or nullopt if the fork failed or the limit passed.
// `outFile` is appended to, not replaced.
std::optional<int> runProgram(const std::vector<std::string>& argv, const std::string& stdinFile,
                              const std::string& outFile, milliseconds limit) {
    pid_t pid = spawn(argv, stdinFile, outFile);
    if (pid < 0) return std::nullopt;
    int status = 0;
    if (waitChild(pid, limit, status)) return status;
    kill(pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie.
    waitChild(pid, 5s, status);
    return std::nullopt;
}

// A file that is missing or unreadable gives an empty string, just like an empty file; the log
// readers rely on this to return no entries.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // The flush comes before the test because a write error such as a full disk may show only when
    // the buffer goes out.
    return static_cast<bool>(out.flush());
}

namespace {

// As root: this process in a network namespace of its own, loopback up and
// `testAddress` on it besides 127.0.0.1.
const char* const testAddress = "198.18.0.1";

bool ownNetworkNamespace() {
    // The static runs the lambda once per process and keeps its answer, so later calls do not
    // create another namespace.
    static const bool made = [] {
        // unshare moves the calling thread; threads and children it creates afterwards follow, but
        // a server started earlier stays on the old loopback. So the first call belongs before any
        // server is started.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
        auto ip = findProgram("ip");
        return ip &&
               runProgram({*ip, "link", "set", "lo", "up"}, "", "/dev/null", 10s) == 0 &&
               runProgram({*ip, "addr", "add", std::string(testAddress) + "/32", "dev", "lo"}, "",
                          "/dev/null", 10s) == 0;
    }();
    return made;
}

}  // namespace

// As root the answer is the fixed address on the private loopback. Otherwise it is the first IPv4
// address of an interface that is up, is not loopback and can be bound; nullopt means there is
// none.
std::optional<std::string> localNonLoopbackAddress() {
    if (ownNetworkNamespace()) return std::string(testAddress);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        if (freePort(text) != 0) found = text;  // we can listen there
    }
    freeifaddrs(list);
    return found;
}

serverProcess::~serverProcess() {
    // This guard matters: kill with -1 would signal every process the user may signal. A pid of -1
    // is what running() leaves after it has reaped the child.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Three seconds for an orderly stop, then SIGKILL. The destructor can thus block for some
    // seconds, but it does not leave a server holding its port for the next test.
    if (!waitChild(pid, 3s, status)) {
        kill(pid, SIGKILL);
        waitChild(pid, 5s, status);
    }
}

// Returns right after the fork, before the program has proved that it can run; waitListening finds
// that out.
serverProcess startProcess(const std::vector<std::string>& argv, const std::string& outFile) {
    return serverProcess(spawn(argv, "", outFile));
}

// Not a pure query: when the child has ended, this call reaps it, drops its exit status and sets
// the pid to -1. The destructor then cannot signal a pid that the kernel has given to another
// process.
bool running(serverProcess& p) {
    if (p.pid <= 0) return false;
    int st = 0;
    pid_t r = waitpid(p.pid, &st, WNOHANG);
    if (r == 0) return true;
    p.pid = -1;
    return false;
}

std::optional<testPki> makeTestPki(const std::string& dir, const std::vector<std::string>& extraIps,
                                   std::string& error) {
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const auto& ip : extraIps)
        names += ",IP:" + ip;
    // Order matters, since each leaf is signed with the files of "ca". The wrongname and localhost
    // leaves chain to that same CA and differ only in the names they carry, so a client that
    // trusts the CA can refuse them only over the name. "otherca" signs none of the leaves.
    if (!makeCa(dir, "ca", "/CN=connector test CA", error) ||
        !makeCa(dir, "otherca", "/CN=connector unrelated CA", error) ||
        !makeLeaf(dir, "server", "ca", names, error) ||
        !makeLeaf(dir, "wrongname", "ca", "DNS:wrong-name.invalid", error) ||
        !makeLeaf(dir, "localhost", "ca", "", error))
        return std::nullopt;

    testPki p;
    p.caCert = dir + "/ca.pem";
    p.otherCaCert = dir + "/otherca.pem";
    p.serverCert = dir + "/server.pem";
    p.serverKey = dir + "/server.key";
    p.wrongNameCert = dir + "/wrongname.pem";
    p.wrongNameKey = dir + "/wrongname.key";
    p.cnOnlyCert = dir + "/localhost.pem";
    p.cnOnlyKey = dir + "/localhost.key";
    p.emptyFile = dir + "/empty.pem";
    p.caDir = dir + "/cadir";
    if (!writeFile(p.emptyFile, "")) {
        error = "cannot write " + p.emptyFile;
        return std::nullopt;
    }
    // The directory form of a trust store: the CA under "<subject hash>.0".
    std::string hashOut = dir + "/hash.out";
    // Needs a directory in which this has not run before: hash.out is appended to, and copy_file
    // does not replace an existing target.
    auto exe = findProgram("openssl");
    if (!exe || runProgram({*exe, "x509", "-in", p.caCert, "-noout", "-subject_hash"}, "", hashOut,
                           20s) != 0) {
        error = "openssl x509 -subject_hash failed";
        return std::nullopt;
    }
    std::string hash = readFile(hashOut);
    // The newline that openssl prints would otherwise become part of the file name; a hash of
    // "1a2b3c4d" gives "1a2b3c4d.0".
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    std::error_code ec;
    fs::create_directory(p.caDir, ec);
    // This call sets `ec` anew, so a directory that could not be created is reported here, as a
    // failed copy.
    fs::copy_file(p.caCert, p.caDir + "/" + hash + ".0", ec);
    if (ec) {
        error = "cannot fill " + p.caDir + ": " + ec.message();
        return std::nullopt;
    }
    return p;
}

// `ports` in the result follows the order of opts.sites, and each site needs at least one address.
// `error` may keep the text of a failed attempt even when a later one succeeds, so it counts only
// with nullopt.
std::optional<nginxServer> startNginx(const std::string& dir, const testPki& pki,
                                      const nginxOptions& opts, std::string& error) {
    auto exe = findProgram("nginx");
    if (!exe) {
        error = "nginx is not installed";
        return std::nullopt;
    }
    const std::string prefix = dir + "/nginx";
    std::error_code ec;
    // nginx creates the last level of its temp paths itself but not the parent, and its built-in
    // locations may not be writable for the test's user.
    fs::create_directories(prefix + "/tmp", ec);
    // Ports are picked free and then handed to nginx; another process may take
    // one in between, so a failed start is tried again with new ports.
    for (int attempt = 0; attempt < 4; ++attempt) {
        nginxServer s;
        s.accessLog = prefix + "/access.log";
        s.errorLog = prefix + "/error.log";
        // With master_process and daemon off, nginx stays the very process that was forked, so the
        // stored pid, SIGTERM and the death signal all reach the server itself. The probe format
        // has 11 fields separated by "|"; accessEntries reads them by position.
        std::string conf =
            "pid " + prefix +
            "/nginx.pid;\n"
            "master_process off;\n"
            "daemon off;\n"
            "error_log " +
            s.errorLog +
            " info;\n"
            "events { worker_connections 128; }\n"
            "http {\n"
            "  log_format probe '$server_port|$server_protocol|$ssl_protocol|$ssl_session_reused|"
            "$ssl_server_name|$ssl_alpn_protocol|$http_authorization|$request_method|"
            "$request_uri|$status|$connection';\n"
            "  access_log " +
            s.accessLog +
            " probe;\n"
            "  client_body_temp_path " +
            prefix +
            "/tmp/body;\n"
            "  proxy_temp_path " +
            prefix +
            "/tmp/proxy;\n"
            "  fastcgi_temp_path " +
            prefix +
            "/tmp/fastcgi;\n"
            "  uwsgi_temp_path " +
            prefix +
            "/tmp/uwsgi;\n"
            "  scgi_temp_path " +
            prefix +
            "/tmp/scgi;\n"
            // The server resumes sessions for clients that offer one (IDs and
            // tickets), so a client that tried would show "r" in the log.
            "  ssl_session_cache shared:tls:1m;\n"
            "  ssl_session_tickets on;\n";
        std::vector<std::pair<std::string, std::uint16_t>> listening;
        for (const auto& site : opts.sites) {
            std::uint16_t port = 0;
            // freePort asks only about the first address, so the others are probed by connecting,
            // and a port that is in use on any of them is dropped. `port` stays 0 until one
            // passes.
            for (int tries = 0; tries < 20 && port == 0; ++tries) {
                std::uint16_t p = freePort(site.addresses.front());
                bool freeEverywhere = p != 0;
                for (const auto& a : site.addresses)
                    freeEverywhere = freeEverywhere && !accepts(a, p);
                if (freeEverywhere) port = p;
            }
            s.ports.push_back(port);
            conf += "  server {\n";
            for (const auto& a : site.addresses) {
                conf += "    listen " + a + ":" + std::to_string(port) + " ssl" +
                        (site.http2 ? " http2" : "") + ";\n";
                listening.emplace_back(a, port);
            }
            // The certificate and the key are chosen by the same conditions, so they stay a
            // matching pair. If both flags are set, cnOnly wins.
            const bool usual = !site.wrongName && !site.cnOnly;
            conf += "    ssl_certificate " +
                    (usual ? pki.serverCert : site.cnOnly ? pki.cnOnlyCert : pki.wrongNameCert) +
                    ";\n    ssl_certificate_key " +
                    (usual ? pki.serverKey : site.cnOnly ? pki.cnOnlyKey : pki.wrongNameKey) +
                    ";\n";
            conf += "    ssl_protocols " + site.protocols + ";\n";
            if (!site.ciphers.empty()) conf += "    ssl_ciphers " + site.ciphers + ";\n";
            conf += "    keepalive_requests " + std::to_string(site.keepaliveRequests) + ";\n";
            // A site's own backend port goes first; 0 falls back to the one shared by all sites.
            const std::uint16_t backend = site.backendPort ? site.backendPort : opts.backendPort;
            // The Upgrade below needs HTTP/1.1 towards the backend. With buffering off in both
            // directions, data passes on as it arrives, so a test can watch a stream in progress.
            conf +=
                "    location / {\n"
                "      proxy_pass http://" +
                opts.backendHost + ":" + std::to_string(backend) +
                ";\n"
                "      proxy_http_version 1.1;\n"
                "      proxy_buffering off;\n"
                "      proxy_request_buffering off;\n";
            // nginx does not forward these hop-by-hop headers unless told to, so the upgrade would
            // not reach the backend. The long timeouts keep a quiet WebSocket from being cut.
            if (site.webSocket)
                conf +=
                    "      proxy_set_header Upgrade $http_upgrade;\n"
                    "      proxy_set_header Connection \"upgrade\";\n"
                    "      proxy_read_timeout 1h;\n"
                    "      proxy_send_timeout 1h;\n";
            conf += "    }\n  }\n";
        }
        conf += "}\n";
        const std::string confFile = prefix + "/nginx.conf";
        if (!writeFile(confFile, conf)) {
            error = "cannot write " + confFile;
            return std::nullopt;
        }
        // Empties the log before each start, so that entries of an earlier server in this
        // directory are not counted.
        writeFile(s.accessLog, "");
        // -e names the error log before the configuration is read, so a configuration error also
        // lands in the file that is added to the message below.
        s.proc = startProcess({*exe, "-p", prefix, "-c", confFile, "-e", s.errorLog},
                              prefix + "/nginx.out");
        if (waitListening(s.proc, listening, 10s)) return s;
        error = "nginx did not start: " + readFile(prefix + "/nginx.out") + readFile(s.errorLog);
        if (running(s.proc)) return std::nullopt;  // running but not listening: give up
    }
    return std::nullopt;
}

std::vector<accessEntry> accessEntries(const nginxServer& s) {
    std::vector<accessEntry> out;
    for (const auto& line : splitLines(readFile(s.accessLog))) {
        auto f = splitFields(line, '|');
        // Leaves out a line without the 11 fields of the probe format, such as one caught while
        // nginx was still writing it.
        if (f.size() != 11) continue;
        accessEntry e;
        e.port = static_cast<std::uint16_t>(std::atoi(f[0].c_str()));
        e.protocol = f[1];
        e.tls = f[2];
        e.reused = f[3];
        e.serverName = f[4];
        e.alpn = f[5];
        e.authorization = f[6];
        e.method = f[7];
        e.uri = f[8];
        e.status = std::atoi(f[9].c_str());
        // nginx's serial number of the connection: entries with the same value came over one
        // connection, which shows whether a client reused it.
        e.connection = std::atol(f[10].c_str());
        out.push_back(e);
    }
    return out;
}

// nginx logs a request when it has finished with it, which can be after the client has its answer;
// hence the polling. Fewer than `n` entries come back if the limit passes.
std::vector<accessEntry> waitAccessLog(const nginxServer& s, std::size_t n, milliseconds limit) {
    return waitEntries([&] { return accessEntries(s); }, n, limit);
}

// `name` keeps the files of several proxies in one directory apart. As with nginx, an early exit
// leads to a new port, at most four times.
std::optional<tinyproxyServer> startTinyproxy(const std::string& dir, const std::string& name,
                                              std::string& error) {
    auto exe = findProgram("tinyproxy");
    if (!exe) {
        error = "tinyproxy is not installed";
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        tinyproxyServer s;
        s.port = freePort("127.0.0.1");
        s.log = dir + "/" + name + ".log";
        const std::string confFile = dir + "/" + name + ".conf";
        // No Allow lines: every client is served. No ConnectPort lines: CONNECT
        // to any port is allowed.
        std::string conf = "Port " + std::to_string(s.port) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 30\n"
                           "LogFile \"" +
                           s.log +
                           "\"\n"
                           "LogLevel Connect\n"
                           "PidFile \"" +
                           dir + "/" + name +
                           ".pid\"\n"
                           "MaxClients 50\n";
        if (!writeFile(confFile, conf)) {
            error = "cannot write " + confFile;
            return std::nullopt;
        }
        writeFile(s.log, "");
        // -d keeps tinyproxy in the foreground, so the pid held by `s.proc` is that of the proxy
        // itself.
        s.proc = startProcess({*exe, "-d", "-c", confFile}, dir + "/" + name + ".out");
        if (waitListening(s.proc, {{"127.0.0.1", s.port}}, 10s)) return s;
        error = "tinyproxy did not start: " + readFile(dir + "/" + name + ".out") + readFile(s.log);
        // If it is alive but not accepting, a new port would hardly help; returning lets the
        // destructor of `s` stop it.
        if (running(s.proc)) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> proxiedRequests(const tinyproxyServer& s) {
    std::vector<std::string> out;
    const std::string marker = "Request (file descriptor ";
    for (const auto& line : splitLines(readFile(s.log))) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        // Searched from the marker on, so text before it cannot match; the 3 below skips "): "
        // itself.
        size_t colon = line.find("): ", at);
        if (colon == std::string::npos) continue;
        out.push_back(line.substr(colon + 3));
    }
    return out;
}

namespace {

// A squid service name of its own per instance (squid names its pid file and
// shared memory after it).
std::string squidServiceName(const std::string& name) {
    static int serial = 0;
    // The pid separates test processes running side by side, the counter the instances within one.
    // The first call in process 4242 with the name "tls-1" gives "connectortest4242x1tls1".
    std::string n = "connectortest" + std::to_string(getpid()) + "x" + std::to_string(++serial);
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c))) n += c;
    return n;
}

// The password file of squid's basic_ncsa_auth helper (Apache MD5 hashes made
// with openssl).
bool writeSquidPasswords(const std::string& dir, const std::vector<squidUser>& users,
                         const std::string& file, std::string& error) {
    std::string lines;
    for (const auto& u : users) {
        // The password goes to openssl in a file, so it does not appear in the process list; the
        // file is removed right after the run, whether it worked or not.
        const std::string in = dir + "/password.in", out = dir + "/password.out";
        if (!writeFile(in, u.password + "\n")) {
            error = "cannot write " + in;
            return false;
        }
        // The hash is all that openssl writes (to standard output) when it succeeds.
        std::error_code ec;
        // The output file is opened for appending, so the previous user's hash would otherwise
        // stand in front of this one.
        fs::remove(out, ec);
        auto exe = findProgram("openssl");
        bool made = exe && runProgram({*exe, "passwd", "-apr1", "-in", in}, "", out, 20s) == 0;
        fs::remove(in, ec);
        std::string hash = made ? readFile(out) : "";
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        // Exactly one line is accepted. Standard error goes to the same file, so a warning from
        // openssl would make it more and break the "name:hash" line.
        if (hash.empty() || hash.find('\n') != std::string::npos) {
            error = "openssl passwd failed: " + readFile(out);
            return false;
        }
        lines += u.name + ":" + hash + "\n";
    }
    if (writeFile(file, lines)) return true;
    error = "cannot write " + file;
    return false;
}

}  // namespace

std::optional<squidServer> startSquid(const std::string& dir, const std::string& name,
                                      const squidOptions& opts, std::string& error) {
    auto exe = findProgram("squid");
    if (!exe) {
        error = "squid is not installed";
        return std::nullopt;
    }
    const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    // The helper is needed only when there are users; without them squid starts even if it is not
    // installed.
    if (!opts.users.empty() && access(helper.c_str(), X_OK) != 0) {
        error = helper + " is missing";
        return std::nullopt;
    }
    // squid refuses to run as root: root hands the directory to the "proxy"
    // user and starts squid as that user (dying with this process, like
    // every server here).
    std::vector<std::string> argv;
    const std::string own = dir + "/squid-" + name;
    std::error_code ec;
    fs::create_directories(own, ec);
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("proxy");
        auto setpriv = findProgram("setpriv");
        if (!pw || !setpriv) {
            error = "squid needs the \"proxy\" user and setpriv to run as it";
            return std::nullopt;
        }
        // These bits are 0711: the proxy user can pass through `dir` to reach its own directory
        // but cannot list it. A directory from mkdtemp is 0700 and would stop it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        ec);
        if (chown(own.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error = "cannot hand " + own + " to the proxy user";
            return std::nullopt;
        }
        // The kernel clears the death signal when the user id changes, so the one set in spawn
        // would be lost; setpriv sets it again after the change. It then execs squid, so the pid
        // stays the same.
        argv = {*setpriv, "--reuid=proxy", "--regid=proxy", "--init-groups", "--pdeathsig", "KILL"};
    }
    const std::string passwords = own + "/passwd";
    if (!opts.users.empty() && !writeSquidPasswords(dir, opts.users, passwords, error))
        return std::nullopt;
    // squid reads its certificate and key as the proxy user: copies of its own.
    const bool tls = !opts.tlsCert.empty() && !opts.tlsKey.empty();
    // TLS is on only when both a certificate and a key are given; with one alone the proxy speaks
    // plain HTTP.
    const std::string cert = own + "/tls.pem", key = own + "/tls.key";
    if (tls &&
        (!writeFile(cert, readFile(opts.tlsCert)) || !writeFile(key, readFile(opts.tlsKey)))) {
        error = "cannot copy the certificate and key into " + own;
        return std::nullopt;
    }
    const std::string confFile = own + "/squid.conf";
    // Appended after the setpriv prefix, which is empty unless running as root, so argv[0] is
    // right in both cases. -N keeps squid in the foreground as a single process, the one whose pid
    // is held.
    argv.insert(argv.end(), {*exe, "-N", "-n", squidServiceName(name), "-f", confFile});

    for (int attempt = 0; attempt < 4; ++attempt) {
        squidServer s;
        s.port = opts.port ? opts.port : freePort("127.0.0.1");
        s.tls = tls;
        s.dir = own;
        s.accessLog = own + "/access.log";
        s.cacheLog = own + "/cache.log";
        std::string ports;
        // Ports 443 and 8443 give " 443 8443"; the leading space separates the list from the word
        // "port" in the acl line.
        for (auto p : opts.connectPorts)
            ports += " " + std::to_string(p);
        // The probe format has five fields, which squidEntries reads by position. With caching
        // denied, a request is not answered from an earlier response, so what the log shows does
        // not depend on the order of tests.
        std::vector<std::string> lines = {
            (tls ? "https_port 127.0.0.1:" : "http_port 127.0.0.1:") + std::to_string(s.port) +
                (tls ? " tls-cert=" + cert + " tls-key=" + key : ""),
            "pid_filename " + own + "/squid.pid",
            "cache_log " + s.cacheLog,
            "coredump_dir " + own,
            "logformat probe %rm|%ru|%>Hs|%Ss|%un",
            "access_log stdio:" + s.accessLog + " probe",
            "cache deny all",
            "cache_mem 0 MB",
            "netdb_filename none",
            "pinger_enable off",
            "icp_port 0",
            "htcp_port 0",
            "dns_nameservers 127.0.0.1",  // addresses only: no name is looked up elsewhere
            "shutdown_lifetime 0 seconds",
        };
        // The acl has to stand before the http_access line that uses it.
        if (!opts.users.empty())
            lines.insert(lines.end(), {"auth_param basic program " + helper + " " + passwords,
                                       "auth_param basic realm connector test",
                                       "acl users proxy_auth REQUIRED"});
        // squid applies the first http_access rule that matches, so the order is the policy. The
        // port rule precedes the login rule: a CONNECT to a port not listed is refused outright,
        // without a request for credentials. With no ports listed, CONNECT is refused altogether.
        if (ports.empty()) {
            lines.push_back("http_access deny CONNECT");
        } else {
            lines.push_back("acl test_ports port" + ports);
            lines.push_back("http_access deny CONNECT !test_ports");
        }
        if (!opts.users.empty()) lines.push_back("http_access deny !users");
        lines.insert(lines.end(), {"http_access allow localhost", "http_access deny all"});
        std::string conf;
        for (const auto& l : lines)
            conf += l + "\n";
        if (!writeFile(confFile, conf)) {
            error = "cannot write " + confFile;
            return std::nullopt;
        }
        writeFile(s.accessLog, "");
        // The files were written by root, so the proxy user needs to own them to read its key and
        // append to its log. The log is created above for the same reason. Files that this setup
        // did not need are skipped.
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("proxy");
            for (const auto& f : {confFile, s.accessLog, passwords, cert, key})
                if (fs::exists(f)) (void)!chown(f.c_str(), pw->pw_uid, pw->pw_gid);
        }
        s.proc = startProcess(argv, own + "/squid.out");
        if (waitListening(s.proc, {{"127.0.0.1", s.port}}, 20s)) return s;
        error = "squid did not start: " + readFile(own + "/squid.out") + readFile(s.cacheLog);
        // A port fixed by the caller gets one attempt only, because the next would meet the same
        // port again.
        if (running(s.proc) || opts.port) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<squidEntry> squidEntries(const squidServer& s) {
    std::vector<squidEntry> out;
    for (const auto& line : splitLines(readFile(s.accessLog))) {
        auto f = splitFields(line, '|');
        // "-" for a connection that ended before a request (a readiness probe).
        if (f.size() != 5 || f[0] == "-") continue;
        // Positions follow the logformat line: method, URL, status sent to the client, squid's
        // result code and user name.
        out.push_back({f[0], f[1], std::atoi(f[2].c_str()), f[3], f[4]});
    }
    return out;
}

// squid logs a CONNECT tunnel when it closes, so the client has to end its connection before the
// entry can appear.
std::vector<squidEntry> waitSquidLog(const squidServer& s, std::size_t n, milliseconds limit) {
    return waitEntries([&] { return squidEntries(s); }, n, limit);
}

startupOutcome runConnectorStartup(const std::vector<std::string>& env, milliseconds limit) {
    childProcess c = spawnConnector({}, env);
    startupOutcome o;
    // This text in stderr decides how the run ends: if it appears within the limit, the connector
    // is told to stop with SIGTERM and gets 10 seconds; if not, it gets only one more second to
    // exit by itself.
    o.discovered = waitForStderr(c, "; reconnecting", limit);
    if (o.discovered) sendSignal(c, SIGTERM);
    o.status = waitExit(c, o.discovered ? 10s : 1s);
    reap(c);
    o.err = c.err;
    return o;
}

// Real servers from Debian packages for end-to-end tests: a private test CA made
// with the openssl command, nginx terminating TLS (with or without HTTP/2) in
// front of a mockllm fake or of the fake proxy's WebSocket, and tinyproxy and
// squid (basic authentication and TLS to the proxy optional) as forward
// proxies. Everything runs on
// local addresses, in a temporary directory that goes away with its record, and
// every wait is bounded. A server's process is killed when its record goes (and
// when the test process dies).
//
//   auto dir = makeTempDir("tls");
//   std::string why;
//   auto pki = makeTestPki(dir.path, {}, why);            // CA + server certificates
//   auto web = startNginx(dir.path, *pki, {.backendPort = port(*fake),
//                                          .sites = {{.name = "h2", .http2 = true}}}, why);
//   ... https://127.0.0.1:<web->ports[0]> ...
//   auto lines = waitAccessLog(*web, 2, 5s);              // parsed access-log entries
//
// A missing package binary is reported by `missingProgram`; tests then skip
// with that reason instead of passing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ---- Temporary directories and programs ----

// A fresh directory under $TMPDIR (or /tmp); removed with everything in it when
// the record is destroyed.
struct tempDir {
    std::string path;
    tempDir() = default;
    explicit tempDir(std::string p) : path(std::move(p)) {}
    tempDir(tempDir&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
    tempDir& operator=(tempDir&& o) noexcept {
        std::swap(path, o.path);
        return *this;
    }
    ~tempDir();
};
tempDir makeTempDir(const std::string& label);

// The full path of a program found on PATH or in the usual system directories
// (/usr/sbin, /sbin, /usr/bin, /bin).
std::optional<std::string> findProgram(const std::string& name);

// A reason to skip when a program is not installed; empty when all are there.
std::string missingProgram(const std::vector<std::string>& names);

// Runs a program to its end with standard input from `stdinFile` (or
// /dev/null) and both outputs into `outFile`; the exit status, or nullopt when
// it could not start or did not finish within `limit` (it is then killed).
std::optional<int> runProgram(const std::vector<std::string>& argv, const std::string& stdinFile,
                              const std::string& outFile, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& data);

// A local IPv4 address that is not a loopback address, usable to listen on;
// nullopt when there is none. As root the calling process first moves into a
// network namespace of its own (the servers it starts then follow it), whose
// loopback device gets 198.18.0.1 besides 127.0.0.1: the tests then need no
// address of this machine's, and none of their traffic leaves the process's
// namespace. Otherwise one of this machine's interfaces' addresses.
std::optional<std::string> localNonLoopbackAddress();

// A background server process; killed (SIGTERM, then SIGKILL) and reaped when
// the record goes.
struct serverProcess {
    pid_t pid = -1;
    serverProcess() = default;
    explicit serverProcess(pid_t p) : pid(p) {}
    serverProcess(serverProcess&& o) noexcept : pid(o.pid) { o.pid = -1; }
    serverProcess& operator=(serverProcess&& o) noexcept {
        std::swap(pid, o.pid);
        return *this;
    }
    ~serverProcess();
};

// Starts `argv` in the background with both outputs into `outFile`.
serverProcess startProcess(const std::vector<std::string>& argv, const std::string& outFile);
// True while the process runs (reaps it when it has ended).
bool running(serverProcess& p);

// ---- Test PKI ----

struct testPki {
    std::string caCert;      // the private test CA (PEM)
    std::string caDir;       // a directory holding only the CA, under its hash name
    std::string serverCert;  // signed by the CA; names 127.0.0.1, ::1, localhost and extras
    std::string serverKey;
    std::string wrongNameCert;  // signed by the same CA, naming only wrong-name.invalid
    std::string wrongNameKey;
    // Signed by the same CA, naming localhost only in its subject CN (no subjectAltName).
    std::string cnOnlyCert;
    std::string cnOnlyKey;
    std::string otherCaCert;  // a second CA that signed nothing served here
    std::string emptyFile;    // an empty file (no roots at all)
};

// Makes the CA and certificates in `dir` with the openssl command. `extraIps`
// are added to the server certificate's names.
std::optional<testPki> makeTestPki(const std::string& dir, const std::vector<std::string>& extraIps,
                                   std::string& error);

// ---- nginx ----

struct nginxSite {
    std::string name{};  // label, for messages
    bool http2 = false;  // "http2" on the listener (offered by ALPN)
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string ciphers{};                               // empty: nginx's default
    bool wrongName = false;                              // serve the certificate without our names
    bool cnOnly = false;  // serve the certificate naming localhost in its CN alone
    int keepaliveRequests = 1000;                        // requests per client connection
    std::vector<std::string> addresses = {"127.0.0.1"};  // all on the site's one port
    std::uint16_t backendPort = 0;                       // 0: the options' backend
    // Passes WebSocket upgrades on (Upgrade and Connection headers) and keeps an
    // idle upgraded connection for an hour.
    bool webSocket = false;
};

struct nginxOptions {
    std::string backendHost = "127.0.0.1";  // the plain HTTP server behind
    std::uint16_t backendPort = 0;
    std::vector<nginxSite> sites{};
};

struct nginxServer {
    serverProcess proc;
    std::string accessLog;
    std::string errorLog;
    std::vector<std::uint16_t> ports;  // one per site, in order
};

// Starts nginx in the foreground as a single process, with the sites on free
// ports, proxying to the backend without buffering. Waits (bounded) until every
// port accepts.
std::optional<nginxServer> startNginx(const std::string& dir, const testPki& pki,
                                      const nginxOptions& opts, std::string& error);

// One access-log line.
struct accessEntry {
    std::uint16_t port = 0;
    std::string protocol;       // $server_protocol: "HTTP/2.0", "HTTP/1.1"
    std::string tls;            // $ssl_protocol: "TLSv1.3", ...
    std::string reused;         // $ssl_session_reused: "r" or "."
    std::string serverName;     // $ssl_server_name (SNI), "-" when none
    std::string alpn;           // $ssl_alpn_protocol, "-" when none
    std::string authorization;  // $http_authorization, "-" when none
    std::string method;
    std::string uri;
    int status = 0;
    long connection = 0;  // $connection: the client connection's serial number
};

std::vector<accessEntry> accessEntries(const nginxServer& s);
// Waits until the log holds at least `n` entries; returns what it holds then.
std::vector<accessEntry> waitAccessLog(const nginxServer& s, std::size_t n,
                                       std::chrono::milliseconds limit);

// ---- tinyproxy ----

struct tinyproxyServer {
    serverProcess proc;
    std::uint16_t port = 0;
    std::string log;
};

// Starts tinyproxy in the foreground on 127.0.0.1 (a free port), logging every
// request; waits (bounded) until it accepts.
std::optional<tinyproxyServer> startTinyproxy(const std::string& dir, const std::string& name,
                                              std::string& error);

// The request lines tinyproxy has handled, in order
// ("GET http://192.0.2.2:8080/v1/models HTTP/1.1", "CONNECT 192.0.2.2:8443 HTTP/1.1").
std::vector<std::string> proxiedRequests(const tinyproxyServer& s);

// ---- squid ----

struct squidUser {
    std::string name;
    std::string password;
};

struct squidOptions {
    std::vector<std::uint16_t> connectPorts{};  // CONNECT may reach these ports only
    std::vector<squidUser> users{};  // when any: every request needs one (basic authentication)
    std::uint16_t port = 0;          // 0: a free loopback port
    // When both are set: clients talk TLS to squid (https_port) with this
    // certificate and key (PEM), as to an "https://" proxy.
    std::string tlsCert{};
    std::string tlsKey{};
};

struct squidServer {
    serverProcess proc;
    std::uint16_t port = 0;
    bool tls = false;  // clients talk TLS to it
    std::string dir;  // its own directory (config, password file, logs)
    std::string accessLog;
    std::string cacheLog;
};

// Starts squid in the foreground (-N) on 127.0.0.1 with caching off and every
// request in its access log, under a service name (-n) of its own; waits
// (bounded) until it accepts. Run by root, squid runs as the "proxy" user in a
// directory of `dir` that user owns. Only loopback clients are served.
std::optional<squidServer> startSquid(const std::string& dir, const std::string& name,
                                      const squidOptions& opts, std::string& error);

// One access-log line; squid writes it when the exchange ends (for CONNECT, when
// the tunnel closes).
struct squidEntry {
    std::string method;  // "GET", "POST", "CONNECT"
    std::string url;     // "http://192.0.2.2:8080/v1/models", "192.0.2.2:8443"
    int status = 0;      // what squid answered the client (200, 407, 403, ...)
    std::string result;  // "TCP_MISS", "TCP_TUNNEL", "TCP_DENIED", ...
    std::string user;    // the authenticated user, "-" when none
};

std::vector<squidEntry> squidEntries(const squidServer& s);
// Waits until the log holds at least `n` entries; returns what it holds then.
std::vector<squidEntry> waitSquidLog(const squidServer& s, std::size_t n,
                                     std::chrono::milliseconds limit);

// ---- The connector as a child process ----

struct startupOutcome {
    bool discovered = false;    // it got past model discovery (and was then stopped)
    std::optional<int> status;  // exit status
    std::string err;            // everything it wrote to standard error
};

// Runs the connector executable with exactly `env` (plus PATH) until it has
// got past model discovery (its first "; reconnecting" line: the proxy dial
// comes after discovery) or has exited; a running connector is then stopped
// with SIGTERM. Bounded by `limit`.
startupOutcome runConnectorStartup(const std::vector<std::string>& env,
                                   std::chrono::milliseconds limit);

// The system's trusted roots, resolved once and the same way for the upstream
// client and the proxy link: SSL_CERT_FILE and SSL_CERT_DIR (OpenSSL's standard
// variables) when set; otherwise OpenSSL's default places and then the places
// where the major distributions keep their bundles, so that an executable whose
// OpenSSL was built for one distribution finds the roots on the others.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

namespace connector {

struct trustStore {
    std::string file;  // empty when it holds no certificate: then only the directory counts
    std::string dir;
    // Empty when there are roots to trust; otherwise the fatal start-up line,
    // naming what was searched. A variable that is set must name roots: one
    // that holds no certificate is a mistake (a mistyped path, a secret not
    // mounted) unless the other variable is set as well and holds some.
    std::string problem;
};

const trustStore& trustedRoots();

// An OpenSSL verify callback's work for a peer whose certificate must name it
// in its subjectAltName: at the end of the chain, a certificate with no DNS
// name or IP address there (its host named in the subject CN alone, which
// current clients no longer accept) fails with a host-name mismatch, and
// `refusedLine` is logged, once per process for each `said`.
int requireSubjectAltName(int ok, X509_STORE_CTX* store, std::string_view refusedLine, bool& said);

// Sets OpenSSL up before its first use: without its error texts, and in the
// static executable without reading an OpenSSL configuration file.
void initTlsLibrary();

// The bundle files searched when SSL_CERT_FILE is unset, in order: OpenSSL's
// default, then Debian and Ubuntu, RHEL and Fedora (two places), SUSE, Alpine.
// The first that holds a certificate is taken.
const std::vector<std::string>& wellKnownRootFiles();
// The directories searched when SSL_CERT_DIR is unset, in order: OpenSSL's
// default, then the one most distributions share. The first that exists is
// taken; OpenSSL's default when none does.
const std::vector<std::string>& wellKnownRootDirs();

// What trustedRoots() resolves, given the two variables' values (null or empty:
// unset) and a prefix for the well-known places ("" for the real file system).
trustStore findTrustedRoots(const char* fileSetting, const char* dirSetting,
                            const std::string& prefix);

}  // namespace connector

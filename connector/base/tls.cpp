#include "base/tls.hpp"

#include <dirent.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"

namespace connector {

namespace {

// True when the file holds at least one certificate OpenSSL can load. A roots
// file that is missing or empty must not hide the roots directory: both TLS
// users stop at a file that fails to load.
bool loadsCertificates(const std::string& file) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return false;
    bool ok = X509_STORE_load_file(store, file.c_str()) == 1;
    X509_STORE_free(store);
    return ok;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the directory holds a certificate where OpenSSL looks for one:
// under its subject's hash, "<8 hex digits>.<n>".
bool holdsCertificates(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        size_t dot = name.find('.');
        if (dot != 8 || name.size() == 9) continue;
        auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        std::string_view hash = name.substr(0, 8), n = name.substr(9);
        if (std::all_of(hash.begin(), hash.end(), hex) && std::all_of(n.begin(), n.end(), digit)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// A path as it can go into a log line: control characters are shown as "?".
std::string shown(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

std::string problemOf(const trustStore& t, const char* fileSetting, const char* dirSetting,
                      const std::string& prefix) {
    const bool fileSet = fileSetting && *fileSetting, dirSet = dirSetting && *dirSetting;
    const bool fileHolds = !t.file.empty(), dirHolds = holdsCertificates(t.dir);
    const std::string no = "no trusted roots: ";
    if (fileSet && dirSet) {
        if (fileHolds || dirHolds) return "";
        return no + "neither SSL_CERT_FILE (" + shown(fileSetting) + ") nor SSL_CERT_DIR (" +
               shown(dirSetting) + ") holds a certificate";
    }
    if (fileSet && !fileHolds)
        return no + "SSL_CERT_FILE names " + shown(fileSetting) +
               ", which is missing, unreadable or holds no certificate";
    if (dirSet && !dirHolds)
        return no + "SSL_CERT_DIR names " + shown(dirSetting) +
               ", which is missing or holds no certificate";
    if (fileHolds || dirHolds) return "";
    std::string searched;
    for (const auto& f : wellKnownRootFiles())
        searched += (searched.empty() ? "" : ", ") + shown(prefix + f);
    return no + "no certificate in " + searched + " or in the directory " + shown(t.dir) +
           "; set SSL_CERT_FILE or SSL_CERT_DIR";
}

}  // namespace

const std::vector<std::string>& wellKnownRootFiles() {
    static const std::vector<std::string> files = {
        X509_get_default_cert_file(),
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
        "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora
        "/etc/ssl/ca-bundle.pem",                             // SUSE
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    return files;
}

const std::vector<std::string>& wellKnownRootDirs() {
    static const std::vector<std::string> dirs = {X509_get_default_cert_dir(), "/etc/ssl/certs"};
    return dirs;
}

trustStore findTrustedRoots(const char* fileSetting, const char* dirSetting,
                            const std::string& prefix) {
    trustStore t;
    if (fileSetting && *fileSetting) {
        if (loadsCertificates(fileSetting)) t.file = fileSetting;
    } else {
        for (const auto& f : wellKnownRootFiles()) {
            if (loadsCertificates(prefix + f)) {
                t.file = prefix + f;
                break;
            }
        }
    }
    if (dirSetting && *dirSetting) {
        t.dir = dirSetting;
    } else {
        t.dir = prefix + wellKnownRootDirs().front();
        for (const auto& d : wellKnownRootDirs()) {
            if (isDirectory(prefix + d)) {
                t.dir = prefix + d;
                break;
            }
        }
    }
    t.problem = problemOf(t, fileSetting, dirSetting, prefix);
    return t;
}

int requireSubjectAltName(int ok, X509_STORE_CTX* store, std::string_view refusedLine,
                          bool& said) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    if (!ok && X509_STORE_CTX_get_error(store) != X509_V_ERR_HOSTNAME_MISMATCH) return ok;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    bool named = false;
    if (auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !named; ++i) {
            int type = sk_GENERAL_NAME_value(names, i)->type;
            named = type == GEN_DNS || type == GEN_IPADD;
        }
        GENERAL_NAMES_free(names);
    }
    if (named) return ok;
    if (!said) {
        said = true;
        logLine(refusedLine);
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

void initTlsLibrary() {
    // OpenSSL's error texts are never shown (log lines are the connector's
    // own), while loading them, at the first error record OpenSSL makes, takes
    // a good part of the start.
    uint64_t opts = OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
#ifdef CONNECTOR_STATIC
    // The static executable carries its own OpenSSL, while the configuration
    // file at the path compiled into it belongs to the host's OpenSSL, if any:
    // it may name provider modules this one cannot load. The link sets every
    // TLS parameter it relies on itself.
    opts |= OPENSSL_INIT_NO_LOAD_CONFIG;
#endif
    OPENSSL_init_ssl(opts, nullptr);
}

const trustStore& trustedRoots() {
    static const trustStore roots =
        findTrustedRoots(std::getenv(X509_get_default_cert_file_env()),
                         std::getenv(X509_get_default_cert_dir_env()), "");
    return roots;
}

}  // namespace connector

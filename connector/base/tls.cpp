#include "base/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>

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
    return t;
}

void initTlsLibrary() {
    // OpenSSL's error texts are never shown (log lines are the connector's
    // own), while loading them, at the first error record OpenSSL makes, takes
    // a good part of the start.
    uint64_t opts = OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
    // Nor is the table of ciphers by their old names filled in (about half a
    // millisecond of the start): TLS finds its ciphers through the providers,
    // and the table serves only encrypted key files, PKCS#12, CMS and DTLS,
    // none of which the connector uses. The digests' table stays: certificate
    // checks look digests up there (RSA-PSS signatures name theirs).
    opts |= OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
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

#include "base/tls.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

}  // namespace

const trustStore& trustedRoots() {
    static const trustStore roots = [] {
        trustStore t;
        const char* f = std::getenv(X509_get_default_cert_file_env());
        const char* d = std::getenv(X509_get_default_cert_dir_env());
        t.file = f && *f ? f : X509_get_default_cert_file();
        t.dir = d && *d ? d : X509_get_default_cert_dir();
        if (!loadsCertificates(t.file)) t.file.clear();
        return t;
    }();
    return roots;
}

}  // namespace connector

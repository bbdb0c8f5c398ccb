/*
 * Chooses the certificate file and directory once, at the first call; an environment variable that
 * is unset or empty yields to OpenSSL's default.
 */
#include "tls.hpp"

#include <openssl/x509.h>

#include <cstdlib>

const trustStore& trustedRoots() {
    static const trustStore roots = [] {
        trustStore t;
        const char* f = std::getenv(X509_get_default_cert_file_env());
        const char* d = std::getenv(X509_get_default_cert_dir_env());
        t.file = f && *f ? f : X509_get_default_cert_file();
        t.dir = d && *d ? d : X509_get_default_cert_dir();
        return t;
    }();
    return roots;
}

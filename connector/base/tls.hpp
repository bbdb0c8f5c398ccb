// The system's trusted roots, resolved once and the same way for the upstream
// client and the proxy link: OpenSSL's default places, with its standard
// SSL_CERT_FILE and SSL_CERT_DIR overrides.
#pragma once

#include <string>

namespace connector {

struct trustStore {
    std::string file;  // empty when it holds no certificate: then only the directory counts
    std::string dir;
};

const trustStore& trustedRoots();

}  // namespace connector

// Linked into the static executable only, whose link sends every call of OPENSSL_init_ssl here
// (-Wl,--wrap=OPENSSL_init_ssl) instead of to OpenSSL.
//
// curl starts OpenSSL asking it to load its built-in engines as well (the RDRAND, padlock and
// dynamic-loading ones). The connector sets no engine, and OpenSSL 3 finds every algorithm the
// link uses through its providers, so the engines would only be made and never used: in the
// static executable that is the larger part of curl's start, a few tenths of a millisecond
// before the hello. Every other request goes through as it came.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>

extern "C" {

int __real_OPENSSL_init_ssl(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings);

int __wrap_OPENSSL_init_ssl(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
    return __real_OPENSSL_init_ssl(opts & ~uint64_t(OPENSSL_INIT_ENGINE_ALL_BUILTIN), settings);
}

}  // extern "C"

// Linked into the static executable only, which the link tells to send the references below
// here instead of to glibc (-Wl,--wrap=NAME makes a reference to NAME one to __wrap_NAME).
//
// Two of the libraries linked in carry glibc lookups that go through the name service (NSS)
// in code the connector never runs, and Debian's static builds of them cannot be configured
// without it:
// - OpenSSL's socket BIOs (BIO_lookup, BIO_ADDR_hostname_string, BIO_gethostbyname), which
//   come with the DTLS methods that libssl keeps beside the TLS ones; the connector hands
//   OpenSSL connected sockets and never asks it to look a name up.
// - c-ares's service lookups: of a service name in ares_getaddrinfo, which it only makes for a
//   port that is not a number (both of its callers, curl and the link's resolver, pass
//   numbers and say so), and of a port's name in ares_getnameinfo, which nothing here calls
//   (it comes along with a helper that ares_getaddrinfo uses, kept in the same object).
// curl itself calls none of them: its configure does find getaddrinfo, which is what makes it ask
// c-ares for both address families, but with c-ares on its one call of getaddrinfo is compiled
// out, and scripts/build-curl.sh checks that libcurl.a refers to no lookup of glibc.
// Linked from glibc, any of them would bring NSS along, which loads the host's modules into
// the process: built for another glibc, they crash a static executable. Here they fail as a
// lookup that found nothing would, and scripts/check-static.sh checks that no NSS code is left.
#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
    if (result) *result = nullptr;
    return EAI_FAIL;
}

void __wrap_freeaddrinfo(addrinfo*) {}

int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char*) {
    return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) {
    return nullptr;
}

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
    if (result) *result = nullptr;
    return ENOENT;
}

}  // extern "C"

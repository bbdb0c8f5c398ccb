#!/usr/bin/env bash
# Builds the minimal libcurl of the static connector from Debian's own curl source package:
# HTTP and HTTPS only, HTTP/2 (nghttp2), proxies (HTTPS ones included), zlib and c-ares for
# every name lookup, of IPv4 and IPv6 addresses alike; every other protocol and feature off, no
# default CA paths (the connector always names its roots). It links with Debian's static
# OpenSSL, nghttp2, zlib and c-ares.
#
# Usage: scripts/build-curl.sh OUTDIR [HOST]
#   HOST: the GNU triple to build for (aarch64-linux-gnu), with Debian's cross compiler and that
#   architecture's static libraries (multiarch); default: this machine's own.
# Leaves OUTDIR/include/curl/*.h, OUTDIR/lib/libcurl.a and OUTDIR/source-version (the Debian
# source version it was built from). Does nothing when OUTDIR already holds a build of the
# newest curl source the package lists know of, made against the static libraries installed
# now by this very script; run `apt-get update` first to learn of a newer source
# (scripts/release.sh does).
set -euo pipefail
[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 OUTDIR [HOST]" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
host=${2:-}

"$here/scripts/install-deps.sh" static
# A cross build: the tools named after the triple, the libraries of that Debian architecture.
tool_prefix="" arch_suffix="" host_args=()
if [ -n "$host" ] && [ "$host" != "$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" ]; then
  deb_arch=$(dpkg-architecture -t "$host" -qDEB_HOST_ARCH 2>/dev/null) ||
    { echo "build-curl: $host names no Debian architecture" >&2; exit 1; }
  case $deb_arch in
    arm64) "$here/scripts/install-deps.sh" arm64 ;;
    *) echo "build-curl: no cross build for $deb_arch" >&2; exit 1 ;;
  esac
  tool_prefix="$host-" arch_suffix=":$deb_arch"
  host_args=(--host="$host" CC="$host-gcc" PKG_CONFIG="$host-pkg-config")
fi

# The newest version of curl's source package in the lists; empty without deb-src lines.
newest_source() {
  local best="" v
  for v in $(apt-cache showsrc --only-source curl 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

want=$(newest_source)
if [ -z "$want" ]; then
  "$here/scripts/add-deb-src.sh"
  want=$(newest_source)
  [ -n "$want" ] || { echo "build-curl: no curl source package in the lists" >&2; exit 1; }
fi

# What configure is given. The minimal set of features, and c-ares for every lookup; curl's
# own configure finds getaddrinfo (and IPv6), which makes curl ask c-ares for both address
# families (ares_getaddrinfo with PF_UNSPEC). With c-ares on, curl never calls the C library's
# getaddrinfo: curl_setup.h drops HAVE_GETADDRINFO once USE_ARES is set, which leaves out its
# only caller (Curl_getaddrinfo_ex); the check after the build makes sure of it.
configure_args=(--disable-shared --enable-static --with-pic
  --disable-dependency-tracking --disable-silent-rules
  --with-openssl --with-nghttp2 --with-zlib --enable-ares --enable-ipv6
  --disable-threaded-resolver --disable-openssl-auto-load-config
  --enable-http --enable-proxy --enable-http-auth --enable-crypto-auth
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets --disable-unix-sockets
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-cookies --disable-netrc
  --disable-doh --disable-mime --disable-alt-svc --disable-hsts --disable-headers-api
  --disable-get-easy-options --disable-libcurl-option --disable-manual --disable-sspi
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --without-libpsl --without-libidn2 --without-zstd --without-brotli --without-librtmp
  --without-libssh2 --without-libssh --without-wolfssh --without-gssapi --without-libgsasl
  --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3)

# The build is kept while the source, the libraries it was configured against and the way it
# is configured and checked (this script itself) stay the same.
stamp="$want ${host:+host=$host }$(dpkg-query -W -f='${Package}=${Version} ' \
  libssl-dev$arch_suffix libnghttp2-dev$arch_suffix libc-ares-dev$arch_suffix zlib1g-dev$arch_suffix)"
stamp+="script=$(sha256sum "$0" | cut -c1-16)"
if [ -f "$out/lib/libcurl.a" ] && [ "$(cat "$out/source-version" 2>/dev/null)" = "$want" ] &&
  [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "build-curl: libcurl from curl $want already in $out"
  exit 0
fi

echo "build-curl: building libcurl from Debian's curl $want in $out"
rm -rf "$out/src" "$out/lib" "$out/include" "$out/source-version" "$out/stamp"
mkdir -p "$out/src"
# apt-get source runs as the _apt user where it can; the directory must be writable to it.
chmod 0777 "$out/src"
(cd "$out/src" && apt-get source -q --only-source "curl=$want" >/dev/null)
src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$src" ] || { echo "build-curl: apt-get source left no curl-* directory" >&2; exit 1; }

cd "$src"
# Debian's patches are applied by apt-get source; the upstream configure script serves (the
# patches that touch configure.ac concern Debian's other TLS flavours and the tests).
./configure -q --prefix="$out" "${configure_args[@]}" ${host_args[@]+"${host_args[@]}"} \
  >"$out/configure.log" 2>&1 || { tail -n 40 "$out/configure.log" >&2; exit 1; }
make -s -C lib -j "${CURL_JOBS:-$(nproc)}" >"$out/make.log" 2>&1 || { tail -n 40 "$out/make.log" >&2; exit 1; }
make -s -C lib install >>"$out/make.log" 2>&1
make -s -C include install >>"$out/make.log" 2>&1
# Both families through c-ares, and no lookup of the C library (those go through its name
# service, NSS, which the static executable must never load) referred to from libcurl.
grep -q '^#define ENABLE_IPV6 1$' lib/curl_config.h && grep -q '^#define HAVE_GETADDRINFO 1$' lib/curl_config.h ||
  { echo "build-curl: configure found no IPv6 or getaddrinfo: curl would look up IPv4 only" >&2; exit 1; }
lookups=$("${tool_prefix}nm" "$out/lib/libcurl.a" 2>/dev/null |
  grep -E ' U (getaddrinfo|gethostbyname[0-9a-z_]*|gethostbyaddr[0-9a-z_]*|getnameinfo|getservbyname[0-9a-z_]*|getservbyport[0-9a-z_]*)$' || true)
[ -z "$lookups" ] || { echo "build-curl: libcurl calls the C library's lookups:" >&2; echo "$lookups" >&2; exit 1; }
echo "$want" >"$out/source-version"
echo "$stamp" >"$out/stamp"
echo "build-curl: done ($(du -k "$out/lib/libcurl.a" | cut -f1) KiB)"

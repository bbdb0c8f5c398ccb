#!/usr/bin/env bash
# Builds the minimal libcurl of the static connector from Debian's own curl source package:
# HTTP and HTTPS only, HTTP/2 (nghttp2), proxies (HTTPS ones included), zlib and c-ares for
# every name lookup; every other protocol and feature off, no default CA paths (the connector
# always names its roots). It links with Debian's static OpenSSL, nghttp2, zlib and c-ares.
#
# Usage: scripts/build-curl.sh OUTDIR
# Leaves OUTDIR/include/curl/*.h, OUTDIR/lib/libcurl.a and OUTDIR/source-version (the Debian
# source version it was built from). Does nothing when OUTDIR already holds a build of the
# newest curl source the package lists know of; run `apt-get update` first to learn of a newer
# one (scripts/release.sh does).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"

"$here/scripts/install-deps.sh" static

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

if [ -f "$out/lib/libcurl.a" ] && [ "$(cat "$out/source-version" 2>/dev/null)" = "$want" ]; then
  echo "build-curl: libcurl from curl $want already in $out"
  exit 0
fi

echo "build-curl: building libcurl from Debian's curl $want in $out"
rm -rf "$out/src" "$out/lib" "$out/include" "$out/source-version"
mkdir -p "$out/src"
# apt-get source runs as the _apt user where it can; the directory must be writable to it.
chmod 0777 "$out/src"
(cd "$out/src" && apt-get source -q --only-source "curl=$want" >/dev/null)
src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$src" ] || { echo "build-curl: apt-get source left no curl-* directory" >&2; exit 1; }

cd "$src"
# Debian's patches are applied by apt-get source; the upstream configure script serves (the
# patches that touch configure.ac concern Debian's other TLS flavours and the tests). With
# c-ares doing the lookups, getaddrinfo is left out altogether: its only user would be a
# fallback that reaches glibc's NSS.
curl_disallow_getaddrinfo=yes ./configure -q --prefix="$out" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --disable-silent-rules \
  --with-openssl --with-nghttp2 --with-zlib --enable-ares --enable-ipv6 \
  --disable-threaded-resolver --disable-openssl-auto-load-config \
  --enable-http --enable-proxy --enable-http-auth --enable-crypto-auth \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-websockets --disable-unix-sockets \
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-cookies --disable-netrc \
  --disable-doh --disable-mime --disable-alt-svc --disable-hsts --disable-headers-api \
  --disable-get-easy-options --disable-libcurl-option --disable-manual --disable-sspi \
  --without-ca-bundle --without-ca-path --without-ca-fallback \
  --without-libpsl --without-libidn2 --without-zstd --without-brotli --without-librtmp \
  --without-libssh2 --without-libssh --without-wolfssh --without-gssapi --without-libgsasl \
  --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
  >"$out/configure.log" 2>&1 || { tail -n 40 "$out/configure.log" >&2; exit 1; }
make -s -C lib -j "${CURL_JOBS:-$(nproc)}" >"$out/make.log" 2>&1 || { tail -n 40 "$out/make.log" >&2; exit 1; }
make -s -C lib install >>"$out/make.log" 2>&1
make -s -C include install >>"$out/make.log" 2>&1
echo "$want" >"$out/source-version"
echo "build-curl: done ($(du -k "$out/lib/libcurl.a" | cut -f1) KiB)"

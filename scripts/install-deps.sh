#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [build|static|test|all]   (default: test)
set -euo pipefail

want=(g++ cmake ninja-build pkg-config libboost1.81-dev libcurl4-openssl-dev libssl-dev zlib1g-dev)
# The static release build (scripts/build-curl.sh, CONNECTOR_STATIC): the static libraries
# libcurl is linked with, and what building it from Debian's source package takes.
static=(gcc make dpkg-dev libc-ares-dev libnghttp2-dev)
case "${1:-test}" in
  build) ;;
  static) want+=("${static[@]}") ;;
  # nginx and tinyproxy-bin: real TLS/HTTP2 and forward-proxy servers for the Tls and ProxyEnv
  # tests (tinyproxy-bin is the program alone, without a system service).
  # squid: a corporate forward proxy (CONNECT tunnels, basic authentication with its
  # basic_ncsa_auth helper) for the Deploy tests; they start their own, as the proxy user.
  # clang-14 and libclang-rt-14-dev: the libFuzzer targets (scripts/fuzz.sh); clang-16 and
  # libclang-rt-16-dev: the tree built with ASan and UBSan (scripts/test.sh).
  test|all) want+=(libgtest-dev libgmock-dev libbenchmark-dev python3 openssl nginx tinyproxy-bin
                   squid clang-14 libclang-rt-14-dev clang-16 libclang-rt-16-dev
                   # curl and dpkg-dev (dpkg-shlibdeps for cpack): the Demo and Package tests.
                   curl dpkg-dev
                   # prometheus (the server and promtool): the Monitoring tests check the
                   # metrics text with promtool and scrape the connector with a real server.
                   prometheus
                   # runc and debootstrap: the Image tests run the container image with runc;
                   # the Chroot tests run the connector in a root of another Debian release.
                   runc debootstrap
                   # iproute2 (ip): the ProxyEnv and Deploy tests give their own network namespace
                   # an address besides 127.0.0.1.
                   iproute2
                   # ca-certificates: the image's roots are the package's own files.
                   ca-certificates
                   "${static[@]}") ;;
  *) echo "usage: $0 [build|static|test|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start system services here (nginx would try to take
# port 80); the tests start their own servers on loopback ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [build|static|arm64|test|all]   (default: test)
# For the tests it also fills CONNECTOR_TOOLS_DIR (default /var/cache/connector/deploy-tools)
# with what scripts/check-deploy.sh checks the Kubernetes kit with (see deploy_tools below).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

want=(g++ cmake ninja-build pkg-config libboost1.81-dev libcurl4-openssl-dev libssl-dev zlib1g-dev)
# The static release build (scripts/build-curl.sh, CONNECTOR_STATIC): the static libraries
# libcurl is linked with, and what building it from Debian's source package takes.
static=(gcc make dpkg-dev libc-ares-dev libnghttp2-dev)
# The static executable for arm64 (cmake/aarch64-linux-gnu.cmake): Debian's cross compiler, the
# arm64 static libraries through multiarch, GoogleTest's for the in-process suites built for
# arm64, and qemu-user to run what is built here.
arm64=(g++-aarch64-linux-gnu libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64
       zlib1g-dev:arm64 libgtest-dev:arm64 qemu-user-static)
case "${1:-test}" in
  build) ;;
  static) want+=("${static[@]}") ;;
  arm64) want+=("${static[@]}" "${arm64[@]}") ;;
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
                   # yamllint, and node with npm: scripts/check-deploy.sh lints the Kubernetes
                   # kit and the alert rules, and checks the manifests against the Kubernetes
                   # schemas (kubernetes-models) and the queries with a PromQL parser, npm
                   # packages installed below.
                   yamllint nodejs
                   "${static[@]}" "${arm64[@]}")
        # A node that brings its own npm (as NodeSource's does) needs no Debian npm, which
        # would not install beside it.
        command -v npm >/dev/null || want+=(npm) ;;
  *) echo "usage: $0 [build|static|arm64|test|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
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
  # Packages of another architecture (NAME:arm64) need it known to dpkg before the lists are
  # read.
  for p in "${missing[@]}"; do
    case $p in
      *:*) a=${p#*:}
           dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a" ;;
    esac
  done
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# What scripts/check-deploy.sh needs besides the packages above, in CONNECTOR_TOOLS_DIR, each
# put there only when it is missing or out of date:
# - kubectl 1.20, from Debian's kubernetes-client package: unpacked there rather than
#   installed, since a machine may already hold another kubectl package (a newer one from
#   another repository) that owns /usr/bin/kubectl too, and dpkg installs only one of them.
#   apt-get download checks the package against Debian's signed lists as an install does.
# - the npm packages of scripts/check-deploy/package.json, at the versions and with the
#   checksums of its package-lock.json (npm ci): kubernetes-models and the Prometheus
#   Operator's models (the schemas), yaml, and Prometheus' PromQL grammar.
deploy_tools() {
  local tools=${CONNECTOR_TOOLS_DIR:-/var/cache/connector/deploy-tools}
  local lock=$here/scripts/check-deploy/package-lock.json
  kubectl_there() {
    "$tools/kubernetes-client/usr/bin/kubectl" version --client 2>/dev/null |
      grep -q 'GitVersion:"v1\.20\.'
  }
  npm_there() { cmp -s "$lock" "$tools/npm/package-lock.json" && [ -d "$tools/npm/node_modules" ]; }
  if kubectl_there && npm_there; then return 0; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: kubectl 1.20 or the npm packages in $tools (run as root to install them)" >&2
    exit 1
  fi
  mkdir -p "$tools"
  if ! kubectl_there; then
    local d
    d=$(mktemp -d)
    chown _apt "$d" 2>/dev/null || true  # apt-get downloads as its own user where there is one
    (cd "$d" && { apt-get download -q kubernetes-client ||
                  { apt-get update -q && apt-get download -q kubernetes-client; }; })
    rm -rf "$tools/kubernetes-client"
    dpkg-deb -x "$d"/kubernetes-client_*.deb "$tools/kubernetes-client"
    rm -rf "$d"
    kubectl_there || { echo "kubernetes-client did not bring kubectl 1.20" >&2; exit 1; }
  fi
  if ! npm_there; then
    rm -rf "$tools/npm"
    mkdir -p "$tools/npm"
    cp "$here/scripts/check-deploy/package.json" "$lock" "$tools/npm/"
    (cd "$tools/npm" && npm ci --no-audit --no-fund --no-update-notifier --ignore-scripts)
  fi
}
case "${1:-test}" in
  test|all) deploy_tools ;;
esac

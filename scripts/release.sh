#!/usr/bin/env bash
# Builds the static release executables for Linux on x86-64 and on arm64 (cross-built with
# cmake/aarch64-linux-gnu.cmake) and their tarballs, as root on Debian 12 (x86-64):
#   build-release/connector-VERSION-x86_64-linux.tar.gz
#   build-release/connector-VERSION-aarch64-linux.tar.gz
# each holding the executable, the man page, both systemd units, the example environment file
# and INSTALL. Then, when scripts/image.sh exists, the container image of both executables, one
# image per platform (build-release/image).
#
# The executables carry OpenSSL, curl, nghttp2, c-ares and zlib, so they only get their
# security fixes when rebuilt: this script first reads the package lists again, brings the
# static libraries of both architectures up to what Debian 12 ships now and builds curl from
# Debian's current source package. It refuses to build from anything older than what Debian 12
# currently ships.
#
# Options:
#   --offline   skip reading the package lists and upgrading (the check still runs, against
#               the lists as they are)
# Environment: RELEASE_BUILD_DIR (default build-release; the arm64 executable is built in the
# same name followed by -aarch64), JOBS (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
offline=0
for arg in "$@"; do
  case $arg in
    --offline) offline=1 ;;
    *) echo "usage: $0 [--offline]" >&2; exit 2 ;;
  esac
done
build=${RELEASE_BUILD_DIR:-build-release}
cross=$build-aarch64
jobs=${JOBS:-$(nproc)}
say() { printf 'release: %s\n' "$*"; }
fail() { printf 'release: %s\n' "$*" >&2; exit 1; }

[ "$(uname -m)" = x86_64 ] || fail "the static release is built on x86-64 only"
# The libraries linked in statically, by package, for this machine's architecture and arm64.
libs=()
for p in libssl-dev libnghttp2-dev libc-ares-dev zlib1g-dev; do
  libs+=("$p:$(dpkg --print-architecture)" "$p:arm64")
done

if [ "$offline" -eq 0 ]; then
  [ "$(id -u)" -eq 0 ] || fail "run as root (it updates the package lists and libraries), or pass --offline"
  say "reading the package lists"
  apt-get update -q >/dev/null
  scripts/add-deb-src.sh
  scripts/install-deps.sh build
  scripts/install-deps.sh static
  scripts/install-deps.sh arm64
  say "bringing ${libs[*]} up to date"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${libs[@]}" >/dev/null
fi

# Refuse anything older than Debian 12's current candidate.
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
not_older() {  # NAME HAVE WANT
  [ -n "$2" ] || fail "$1: not installed or no source"
  [ -n "$3" ] && [ "$3" != "(none)" ] || fail "$1: no candidate in the package lists"
  dpkg --compare-versions "$2" ge "$3" ||
    fail "$1 $2 is older than $3, what Debian 12 ships now (run without --offline, or apt-get update)"
}
for p in "${libs[@]}"; do
  not_older "$p" "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)" "$(candidate "$p")"
done
curl_source=""
for v in $(apt-cache showsrc --only-source curl 2>/dev/null | sed -n 's/^Version: //p'); do
  if [ -z "$curl_source" ] || dpkg --compare-versions "$v" gt "$curl_source"; then curl_source=$v; fi
done
not_older "curl source" "$curl_source" "$(candidate curl)"

# static TREE [CMAKE ARG...]: configures TREE for the static executable and builds it from scratch.
static() {
  local tree=$1
  shift
  say "building the static executable in $tree"
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_STATIC=ON \
    -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF "$@" >/dev/null
  # What was built must be what was checked (build-curl.sh rebuilds when the source moved on).
  not_older "curl source" "$(cat "$tree/curl/source-version")" "$(candidate curl)"
  # A release is built from scratch: nothing compiled against older headers is kept.
  cmake --build "$tree" --target clean >/dev/null
  cmake --build "$tree" -j "$jobs" --target connector
  scripts/check-static.sh "$tree/connector"
}
# A tree once configured without the toolchain file would go on building for this machine.
if [ -f "$cross/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_TOOLCHAIN_FILE:[A-Z]*=.*/aarch64-linux-gnu\.cmake$' "$cross/CMakeCache.txt"; then
  fail "$cross is not a cross build for arm64: remove it and run again"
fi
static "$build"
static "$cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
stage="$build/stage"
rm -rf "$stage"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}

# package TREE ARCH MACHINE: the tarball connector-VERSION-ARCH-linux.tar.gz in $build of the
# executable built in TREE, whose ELF header must name MACHINE; sets dir to its staged folder.
package() {
  local tree=$1 arch=$2 machine=$3
  local name="connector-$version-$arch-linux"
  # The install rules make the units (the template from the plain one) point at the prefix, and
  # strip with the tree's strip (the cross one in the cross tree).
  DESTDIR="$stage/root-$arch" cmake --install "$tree" --prefix /usr/local --strip >/dev/null
  dir="$stage/$name"
  mkdir -p "$dir"
  local inst="$stage/root-$arch/usr/local"
  cp "$inst/bin/connector" "$dir/connector"
  [ "$(readelf -h "$dir/connector" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
    fail "$tree/connector is not an $arch executable"
  cp "$inst/share/man/man1/connector.1" "$dir/connector.1"
  cp "$inst/lib/systemd/system/connector.service" "$inst/lib/systemd/system/connector@.service" "$dir/"
  cp "$inst/share/doc/connector/connector.env.example" "$dir/"
  sed "s/^connector VERSION /connector $version /" packaging/INSTALL >"$dir/INSTALL"
  chmod 0755 "$dir" "$dir/connector"
  chmod 0644 "$dir/connector.1" "$dir/connector.service" "$dir/connector@.service" \
    "$dir/connector.env.example" "$dir/INSTALL"

  # Reproducible: the same inputs make the same bytes (sorted names, one fixed time, no owner).
  local tarball="$build/$name.tar.gz"
  tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
    -C "$stage" -cf - "$name" | gzip -n -9 >"$tarball"
  say "$tarball ($(du -k "$tarball" | cut -f1) KiB, executable $(du -k "$dir/connector" | cut -f1) KiB)"
  say "sha256 $(sha256sum "$tarball" | cut -d' ' -f1)"
}
package "$build" x86_64 "Advanced Micro Devices X86-64"
x86_64=$dir
package "$cross" aarch64 AArch64
aarch64=$dir

# The container image of both executables, when this tree knows how to make one, in a folder
# of its own (the image script starts its output folder afresh).
if [ -x scripts/image.sh ]; then
  say "building the image"
  scripts/image.sh "$x86_64/connector" "$aarch64/connector" "$build/image"
fi

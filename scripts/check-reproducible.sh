#!/usr/bin/env bash
# Checks that the static release executable does not depend on the folders it was built in.
# Builds the connector once more, from a copy of the source tree in a folder of its own and in
# another build folder, with BUILD's minimal libcurl (built once, in BUILD), then compares the
# two executables stripped, byte for byte, and the digests of the images scripts/image.sh makes
# of them; neither stripped executable may name a folder of either build.
#
# Usage: scripts/check-reproducible.sh BUILD
#   BUILD: a build folder configured with -DCONNECTOR_STATIC=ON whose connector is built.
# Environment: JOBS (default: the number of CPUs) for the second build.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"
first="$(cd "$1" && pwd)"

fail() { printf 'check-reproducible: %s\n' "$*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$first/CMakeCache.txt"; }

[ -x "$first/connector" ] || fail "$first/connector is not built"
[ "$(cache CONNECTOR_STATIC)" = ON ] || fail "$first is not a static build (CONNECTOR_STATIC=ON)"
first_src=$(cache CMAKE_HOME_DIRECTORY)
curl_dir=$(cache CONNECTOR_CURL_DIR)
build_type=$(cache CMAKE_BUILD_TYPE)
# A cross build (arm64) is built again with its toolchain file, and stripped by its own strip.
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
strip_tool=$(cache CMAKE_STRIP)
strip_tool=${strip_tool:-strip}

work=$(mktemp -d "${TMPDIR:-/tmp}/connector-elsewhere-XXXXXX")
trap 'rm -rf "$work"' EXIT
# What the static connector is built from (tests, benchmarks and fuzz targets are not built).
src="$work/source"
mkdir "$src"
cp -a "$here/CMakeLists.txt" "$here/cmake" "$here/connector" "$here/tools" "$here/packaging" \
  "$here/scripts" "$src/"
# The copy's own toolchain file, where the first build used one of the tree's.
case $toolchain in
  "$first_src"/cmake/*) toolchain=$src/cmake/${toolchain#"$first_src"/cmake/} ;;
esac
second="$work/another-build-folder"
started=$SECONDS
cmake -S "$src" -B "$second" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DCONNECTOR_STATIC=ON \
  -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF -DCONNECTOR_CURL_DIR="$curl_dir" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "configuring $second failed"; }
cmake --build "$second" -j "${JOBS:-$(nproc)}" --target connector >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "building in $second failed"; }
echo "check-reproducible: second build in $((SECONDS - started)) s"

"$strip_tool" -o "$work/first" "$first/connector"
"$strip_tool" -o "$work/second" "$second/connector"
bad=0
if ! cmp -s "$work/first" "$work/second"; then
  echo "check-reproducible: the stripped executables of $first and $second differ" >&2
  { cmp -l "$work/first" "$work/second" || true; } | head -n 5 | sed 's/^/  /' >&2
  bad=1
fi
# Every folder either build took a file from, as the executables could name them.
for exe in first second; do
  for dir in "$here" "$first_src" "$first" "$curl_dir" "$work"; do
    found=$(strings -a "$work/$exe" | { grep -F -- "$dir" || true; } | sort -u | head -n 5)
    if [ -n "$found" ]; then
      echo "check-reproducible: the $exe executable names $dir:" >&2
      sed 's/^/  /' <<<"$found" >&2
      bad=1
    fi
  done
done

one=$(bash "$here/scripts/image.sh" "$first/connector" "$work/image-first")
two=$(bash "$here/scripts/image.sh" "$second/connector" "$work/image-second")
if [ "$one" != "$two" ]; then
  echo "check-reproducible: the images differ: $one against $two" >&2
  bad=1
fi
[ "$bad" -eq 0 ] || exit 1
echo "check-reproducible: the same executable ($(sha256sum "$work/first" | cut -c1-16)) and image ($one) from both folders"

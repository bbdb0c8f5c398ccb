#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 600)

# Second stage (SANITIZE=0 skips it): the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer (the executable the tests start included), then
# every fuzz target for FUZZ_SECONDS each (30 by default here).
if [[ ${SANITIZE:-1} != 0 ]]; then
    asan=${ASAN_BUILD_DIR:-build-asan}
    # GCC warns of uninitialised reads in library headers that only the sanitizers see.
    san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    san+=" -Wno-maybe-uninitialized"
    cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_BENCH=OFF \
        -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    cmake --build "$asan" -j "$(nproc)"
    (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900)
    FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh
fi

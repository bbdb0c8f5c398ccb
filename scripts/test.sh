#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
# The root of another Debian release that the Chroot tests copy, made once per build tree
# (debootstrap, a minute or two) before the tests start, so that none waits for it.
if [ "$(id -u)" -eq 0 ]; then
    scripts/chroot.sh prepare "$(realpath "$build")/chroot-trixie"
fi
(cd "$build" && ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 600)

# The static release executable (STATIC=0 skips it): the connector alone, built in its own
# tree with its minimal libcurl (built once per tree), checked for glibc name service code and
# built once more in other folders to compare the bytes (that tree's ctest, a few minutes);
# then run by the suite's end-to-end groups in place of the ordinary one (CONNECTOR_EXE), and
# by the tests that need it: in the container image under runc and in a root of another
# Debian release (CONNECTOR_STATIC_EXE).
if [[ ${STATIC:-1} != 0 ]]; then
    static=${STATIC_BUILD_DIR:-build-static}
    cmake -S . -B "$static" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_STATIC=ON \
        -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >/dev/null
    cmake --build "$static" -j "$(nproc)" --target connector
    (cd "$static" && ctest --output-on-failure)
    e2e='^(Cli|CliSignal|Log|Demo|Discovery|Link|Drain|Reload|Faults|Monitoring|Notify|ModelServer'
    e2e+='|ProxyEnv|Tls|Deploy|Secrets|Supervisor|Names)\.'
    exe=$(realpath "$static/connector")
    (cd "$build" && CONNECTOR_EXE="$exe" \
        ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 600 -R "$e2e")
    (cd "$build" && CONNECTOR_STATIC_EXE="$exe" ctest \
        --output-on-failure -j "$(nproc)" --timeout 600 --no-tests=error \
        -R '^(Image\.(RunsThe|ContainerRuns)|Static\.|Chroot\.StaticConnector)')
fi

# The whole tree with clang as well (CLANG=0 skips it), with the JSON code's
# scalar loops in place of its SIMD ones and the link's lookups through c-ares
# (as in the static build); the in-process suites run on it.
if [[ ${CLANG:-1} != 0 ]]; then
    clang=${CLANG_BUILD_DIR:-build-clang}
    CXX=$(command -v clang++-14 || command -v clang++) cmake -S . -B "$clang" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-DCONNECTOR_NO_SIMD \
        -DCONNECTOR_CARES=ON >/dev/null
    cmake --build "$clang" -j "$(nproc)"
    "$clang/connector_tests" --gtest_brief=1 \
        --gtest_filter='Json*:Wire*:Text*:Sse*:Url*:Options*:RequestPolicy*:WsFrame*:Context*:Resolve*'
fi

# Second stage (SANITIZE=0 skips it): the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer (the executable the tests start included; the image and
# other-release checks, which test packaging rather than code, run in the first stage only), then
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
        ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900 -E '^(Image|Chroot)\.')
    FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh
fi

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite, in stages:
#
#   plain   the whole tree with GCC, and every test on it
#   static  the static release executable: its own checks, then the end-to-end groups and
#           the image, other-release and static checks against it
#   arm64   the static executable for arm64, cross-built: its own checks, then under qemu-user
#           the in-process suites built for arm64, and the end-to-end groups against it
#   asan    the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#           (clang), with the scalar loops in place of the SIMD ones
#   clang   one clang tree, instrumented for ASan, UBSan and libFuzzer: the in-process suites
#           on it (SIMD loops, the hub's lookups through c-ares), then every fuzz target
#
# STAGES picks some ("static asan"; the static and arm64 stages build the plain tree they test
# with); STATIC=0, ARM64=0, SANITIZE=0, CLANG=0 and FUZZ=0 leave one out. Every stage lists the tests it
# expects to skip, and why (the gates below): ctest counts a skip as a pass, so any other skip
# fails the run, naming the test and the reason it gave. The wall time of each step is printed
# at the end, failed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

stages=${STAGES:-plain static arm64 asan clang}
want() {
    case $1 in
        static) [[ ${STATIC:-1} != 0 ]] || return 1 ;;
        arm64) [[ ${ARM64:-1} != 0 ]] || return 1 ;;
        asan) [[ ${SANITIZE:-1} != 0 ]] || return 1 ;;
        clang) [[ ${CLANG:-1} != 0 ]] || return 1 ;;
    esac
    [[ " $stages " == *" $1 "* ]]
}

# ---- Wall time of each step, printed when the script ends.
step_names=()
step_seconds=()
step=""
step_started=0
begin() {
    end_step
    step=$1
    step_started=$SECONDS
    echo "==== $step"
}
end_step() {
    if [[ -n $step ]]; then
        step_names+=("$step")
        step_seconds+=($((SECONDS - step_started)))
    fi
    step=""
}
report() {
    local status=$?
    end_step
    if [[ -n $chroot_pid ]]; then kill "$chroot_pid" 2>/dev/null || true; fi
    rm -rf "$reports"
    echo
    echo "==== wall time by step ($([[ $status == 0 ]] && echo passed || echo "FAILED, status $status"))"
    local i
    for i in "${!step_names[@]}"; do
        printf '%-34s %4d:%02d\n' "${step_names[$i]}" $((step_seconds[i] / 60)) $((step_seconds[i] % 60))
    done
    printf '%-34s %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}
chroot_pid=""
reports=$(mktemp -d)
trap report EXIT

# ---- The skip gate: gate STAGE REPORT < EXPECTED ("regex<TAB>why" lines).
gate() { python3 "$root/scripts/check-skips.py" "$@"; }
tab=$'\t'
root_user=$([[ $(id -u) -eq 0 ]] && echo yes || echo no)
# As another user the tests that need root skip, in every stage that runs them.
without_root() {
    [[ $root_user == yes ]] && return
    echo "(Image|Chroot|Names)\..*${tab}needs root (mount namespaces, chroot, runc)"
    echo "(ProxyEnv|Deploy)\..*${tab}without root no network namespace of its own, and no address here"
}
# Tests that wait on purpose for 30 s or more (keep-alive, header and discovery limits): they
# check timers, which a sanitizer or another build of the same code does not change, and run
# in the plain stage only.
long='^(Link\.Slow|ModelServer\.AFortyFiveSecondLoad|Faults\.UpstreamStallingItsHeadEndsTheRequestAfter30s'
long+='|Http\.SilentUpstreamFailsRelayAfterThirtySeconds'
long+='|Discovery\.ExecutableGivesUpOnSilentUpstreamAfterThirtySeconds)'

# The groups that start the connector executable, which CONNECTOR_EXE can name: another build's
# (the static one, the arm64 one under emulation) is run by this tree's tests.
e2e='^(Cli|CliSignal|Log|Demo|Discovery|Link|Drain|Reload|Faults|Monitoring|Notify|ModelServer'
e2e+='|ProxyEnv|Tls|Deploy|Secrets|Supervisor|Names)\.'

tests_jobs=$(($(nproc) * 2))  # the tests mostly wait on each other's sockets
build=${BUILD_DIR:-build}

begin "install what is missing"
scripts/install-deps.sh test

# The root of another Debian release that the Chroot tests copy, made once per build tree
# (debootstrap, a minute or two, mostly waiting on the mirror) while the plain tree compiles.
if want plain && [[ $root_user == yes ]]; then
    mkdir -p "$build"
    scripts/chroot.sh prepare "$(realpath "$build")/chroot-trixie" >"$reports/chroot.log" 2>&1 &
    chroot_pid=$!
fi

if want plain || want static || want arm64; then
    begin "plain: build"
    # Line tables only: a fifth less to compile, and failures still point at their lines.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCONNECTOR_OPT_FLAGS="-O2 -g1" >/dev/null
    cmake --build "$build" -j "$(nproc)"
fi

if want plain; then
    begin "plain: tests"
    if [[ -n $chroot_pid ]]; then
        status=0
        wait "$chroot_pid" || status=$?
        chroot_pid=""
        if [[ $status != 0 ]]; then
            cat "$reports/chroot.log"
            exit 1
        fi
    fi
    # The long tests mostly wait, and the longest waits 75 s: they run side by side, beside
    # the others, so that none of them starts last and keeps the run waiting alone.
    (cd "$build" && ctest --output-on-failure -j 8 --timeout 600 -R "$long" --no-tests=error \
        --output-junit "$reports/plain-long.xml") >"$reports/plain-long.log" 2>&1 &
    long_pid=$!
    status=0
    (cd "$build" && ctest --output-on-failure -j "$tests_jobs" --timeout 600 -E "$long" \
        --output-junit "$reports/plain.xml") || status=$?
    long_status=0
    wait "$long_pid" || long_status=$?
    echo "---- the long tests"
    cat "$reports/plain-long.log"
    [[ $status == 0 && $long_status == 0 ]] || exit 1
    gate plain-long "$reports/plain-long.xml" </dev/null
    gate plain "$reports/plain.xml" <<EOF
(Image\.(RunsTheDemo.*|ContainerRuns.*)|Static\.LddFindsNoDynamicDependency|Chroot\.StaticConnector.*)${tab}needs the static executable: runs in the static stage
Image\.(TwoPlatforms.*|BundleTakesThisMachinesImageOfTwoPlatforms)${tab}needs the static executables of both architectures: runs in the arm64 stage
Base64/Base64Loops\..*${tab}a SIMD loop this CPU cannot run
$(without_root)
EOF
fi

# The static release executable: the connector alone, built in its own tree with its minimal
# libcurl (built once per tree), checked for glibc name service code and built once more in
# other folders to compare the bytes (that tree's ctest, a few minutes); then run by the
# suite's end-to-end groups in place of the ordinary one (CONNECTOR_EXE), and by the tests that
# need it: in the container image under runc and in a root of another Debian release
# (CONNECTOR_STATIC_EXE).
if want static; then
    begin "static: build"
    static=${STATIC_BUILD_DIR:-build-static}
    cmake -S . -B "$static" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_STATIC=ON \
        -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >/dev/null
    cmake --build "$static" -j "$(nproc)" --target connector
    begin "static: its own checks"
    (cd "$static" && ctest --output-on-failure --output-junit "$reports/static-tree.xml")
    gate static-tree "$reports/static-tree.xml" </dev/null
    begin "static: end-to-end and packaging"
    exe=$(realpath "$static/connector")
    (cd "$build" && CONNECTOR_EXE="$exe" ctest --output-on-failure -j "$tests_jobs" \
        --timeout 600 -R "$e2e" -E "$long" --output-junit "$reports/static-e2e.xml")
    gate static-e2e "$reports/static-e2e.xml" <<EOF
$(without_root)
EOF
    (cd "$build" && CONNECTOR_STATIC_EXE="$exe" ctest --output-on-failure -j "$(nproc)" \
        --timeout 600 --no-tests=error --output-junit "$reports/static-packaging.xml" \
        -R '^(Image\.(RunsThe|ContainerRuns)|Static\.|Chroot\.StaticConnector)')
    gate static-packaging "$reports/static-packaging.xml" <<EOF
$(without_root)
EOF
fi

# The static executable for arm64: cross-built (cmake/aarch64-linux-gnu.cmake) in its own tree
# with its own minimal libcurl, and checked as the x86-64 one is (no name service code, the
# same bytes from another folder); then run here under qemu-user. The in-process suites built
# for arm64 check the codecs' scalar loops on the architecture they run on (the SIMD ones are
# x86 only), and this tree's end-to-end groups start the arm64 connector (CONNECTOR_EXE: a
# script that runs it under the emulator) against the x86-64 hub, model servers and proxies.
# Under emulation the process's memory is the emulator's (its translated code grows as it
# runs) and /proc/self/stat shows the program none: the two tests of memory levels are left
# out.
emulated_out='^(Faults\.MemoryAndDescriptorsReturnToTheirLevelAfterFaults'
emulated_out+='|Monitoring\.PrometheusScrapesTheCountersOfWhatWasRelayed)$'
if want arm64; then
    begin "arm64: build"
    arm64=${ARM64_BUILD_DIR:-build-aarch64}
    cmake -S . -B "$arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_STATIC=ON -DCONNECTOR_TESTS=OFF \
        -DCONNECTOR_BENCH=OFF -DCONNECTOR_UNIT_TESTS=ON >/dev/null
    cmake --build "$arm64" -j "$(nproc)" --target connector connector_unit_tests
    begin "arm64: its own checks"
    (cd "$arm64" && ctest --output-on-failure --output-junit "$reports/arm64-tree.xml")
    gate arm64-tree "$reports/arm64-tree.xml" </dev/null
    begin "arm64: under emulation"
    qemu-aarch64-static "$arm64/connector_unit_tests" --gtest_brief=1 \
        --gtest_output="xml:$reports/arm64-unit.xml"
    gate arm64-unit "$reports/arm64-unit.xml" <<EOF
Base64/Base64Loops\.MatchReferenceEncoder/(ssse3|avx2).*${tab}x86 SIMD loops: not built for arm64
EOF
    emulated=$(realpath "$arm64/emulated/connector")
    (cd "$build" && CONNECTOR_EXE="$emulated" CONNECTOR_EXE_ARCH=aarch64 ctest \
        --output-on-failure -j "$tests_jobs" --timeout 600 -R "$e2e" \
        -E "$long|$emulated_out" --output-junit "$reports/arm64-e2e.xml")
    gate arm64-e2e "$reports/arm64-e2e.xml" <<EOF
$(without_root)
EOF
    # The image of both architectures, with the static stage's x86-64 executable.
    if want static; then
        arm64_exe=$(realpath "$arm64/connector")
        (cd "$build" && CONNECTOR_STATIC_EXE="$exe" CONNECTOR_STATIC_ARM64_EXE="$arm64_exe" ctest \
            --output-on-failure -j "$(nproc)" --timeout 600 --no-tests=error \
            -R '^Image\.(TwoPlatforms|BundleTakesThisMachinesImageOfTwoPlatforms)' \
            --output-junit "$reports/arm64-image.xml")
        gate arm64-image "$reports/arm64-image.xml" <<EOF
$(without_root)
EOF
    fi
fi

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the executable
# the tests start included, built by clang 16 (which builds this tree in less than half GCC's
# time with the sanitizers on; GCC builds the plain and static trees) with the scalar loops
# (CONNECTOR_NO_SIMD: the SIMD ones run under both sanitizers in the clang stage) at -O1, as
# the sanitizers advise, with line tables for their reports. The image, other-release and
# static checks test packaging, the Kube and Alerts checks the deployment files, rather than
# code, and the long tests test timers: they run in the stages above only.
if want asan; then
    begin "asan: build"
    asan=${ASAN_BUILD_DIR:-build-asan}
    # clang 16: clang 14 miscompiles some of the coroutines here with the sanitizers on (reads
    # through pointers to frames already gone), and cannot emit the "function" check's data
    # for them.
    san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    san+=" -DCONNECTOR_NO_SIMD"
    CXX=clang++-16 cmake -S . -B "$asan" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_BENCH=OFF \
        -DCONNECTOR_OPT_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="$san" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    cmake --build "$asan" -j "$(nproc)"
    begin "asan: tests"
    (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j "$tests_jobs" --timeout 900 \
        -E "^(Image|Chroot|Static|Kube|Alerts)\.|$long" --output-junit "$reports/asan.xml")
    gate asan "$reports/asan.xml" <<EOF
Faults\.MemoryAndDescriptorsReturnToTheirLevelAfterFaults${tab}the address sanitizer's quarantine holds freed memory
Base64/Base64Loops\.MatchReferenceEncoder/(ssse3|avx2).*${tab}the SIMD loops are built out of this tree
$(without_root)
EOF
fi

# One clang tree for the in-process suites and the fuzz targets, everything in it instrumented
# for AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer (scripts/fuzz.sh makes it),
# with the SIMD loops and the hub's lookups through c-ares (as in the static build); then each
# fuzz target for FUZZ_SECONDS (30 here), two at a time.
if want clang; then
    begin "clang: build"
    fuzz=${FUZZ_BUILD_DIR:-$root/build-fuzz}
    FUZZ_BUILD_DIR=$fuzz scripts/fuzz.sh configure
    cmake --build "$fuzz" -j "$(nproc)" --target connector_unit_tests
    begin "clang: in-process suites"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$fuzz/connector_unit_tests" --gtest_brief=1 --gtest_output="xml:$reports/clang.xml"
    gate clang "$reports/clang.xml" <<EOF
Base64/Base64Loops\..*${tab}a SIMD loop this CPU cannot run
EOF
    if [[ ${FUZZ:-1} != 0 ]]; then
        begin "clang: fuzz targets"
        FUZZ_BUILD_DIR=$fuzz FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} \
            scripts/fuzz.sh
    fi
fi

#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) in build-fuzz and runs each one for
# a bounded time: FUZZ_SECONDS per target (default 60), FUZZ_PARALLEL of them at
# once (default 1), FUZZ_TARGETS to pick some (default: all of fuzz/*_fuzz.cpp).
# Each starts from its committed corpus (fuzz/corpus/<target>, which holds the
# regression inputs too) and adds what it finds to a scratch corpus in the build
# directory. Fails on a finding; the input is left in build-fuzz/findings/.
#
# The tree also holds the in-process suites (connector_unit_tests), built with
# the same instrumentation; `scripts/fuzz.sh configure` only configures it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-1}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}

CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCONNECTOR_FUZZ=ON -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF \
    -DCONNECTOR_UNIT_TESTS=ON -DCONNECTOR_CARES=ON >/dev/null
[[ ${1:-} == configure ]] && exit 0
if [[ -n ${FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

mkdir -p "$build/findings"
# One target: its committed inputs, then fuzzing for the time given.
run() {
    local t=$1
    local seeds=$root/fuzz/corpus/$t work=$build/corpus/$t
    mkdir -p "$seeds" "$work"
    echo "fuzz: $t for ${seconds}s"
    # Every committed input (seeds and earlier findings) must pass first.
    "$build/$t" -runs=0 "$seeds" >"$build/findings/$t.log" 2>&1 || {
        cat "$build/findings/$t.log"; echo "fuzz: $t fails on a committed input"; return 1; }
    if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/findings/$t-" "$work" "$seeds" \
        >"$build/findings/$t.log" 2>&1; then
        tail -n 60 "$build/findings/$t.log"
        echo "fuzz: $t found a fault; input in $build/findings/"
        return 1
    fi
    echo "fuzz: $t: $(tail -n 1 "$build/findings/$t.log")"
}

# Up to `parallel` targets at once; every one runs to its end, and any failure fails the whole.
failed=0
pids=()
for t in "${targets[@]}"; do
    if ((${#pids[@]} >= parallel)); then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
    run "$t" &
    pids+=($!)
done
for p in "${pids[@]}"; do
    wait "$p" || failed=1
done
exit "$failed"

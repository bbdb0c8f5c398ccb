#!/usr/bin/env bash
# Installs what is missing and builds the connector executable (build/connector).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target connector

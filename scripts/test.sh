#!/usr/bin/env bash
# Builds everything and runs every test (native, real-window and front end) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
source scripts/node-path.sh  # the front end's tests run with the Node the build used
jobs="${ZOVA_TEST_JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"

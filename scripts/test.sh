#!/usr/bin/env bash
# Builds everything and runs every test (native, real-window and front end) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
source scripts/node-path.sh  # the front end's tests run with the Node the build used
# At least four tests at a time: most of a test's time goes to waiting on a page, a display or a
# timer, and with one test a core a two-core machine stood idle half of the run.
cores=$(nproc)
jobs="${ZOVA_TEST_JOBS:-$((cores < 4 ? 4 : cores))}"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"

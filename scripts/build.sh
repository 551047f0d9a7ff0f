#!/usr/bin/env bash
# Configures and builds everything into build/ (dependencies installed first).
set -euo pipefail
cd "$(dirname "$0")/.."
# .ci/run has just installed them (ZOVA_DEPS_INSTALLED=1): the check takes seconds.
[ "${ZOVA_DEPS_INSTALLED:-0}" = 1 ] || bash scripts/install-deps.sh
source scripts/node-path.sh  # the Node install-deps.sh may have put there
jobs="${ZOVA_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja ${ZOVA_CMAKE_ARGS:-}
cmake --build build -j "$jobs"

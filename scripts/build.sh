#!/usr/bin/env bash
# Configures and builds everything into build/ (dependencies installed first).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="${ZOVA_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja ${ZOVA_CMAKE_ARGS:-}
cmake --build build -j "$jobs"

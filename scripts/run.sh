#!/usr/bin/env bash
# Builds ZOVA Launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -x build/zova-launcher ]; then
  exec build/zova-launcher "$@"
fi
echo "The desktop program is not built on this machine; starting zova-headless (JSON lines on stdin)." >&2
exec build/zova-headless

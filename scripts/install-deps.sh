#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (as root, or with sudo).
# Safe to run again: apt-get and npm ci skip what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  libsqlite3-dev sqlite3 libarchive-dev liblzma-dev libzstd-dev libbz2-dev zlib1g-dev libbrotli-dev libssl-dev libsodium-dev libcurl4-openssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxi-dev libglib2.0-dev
  # tools the tests use as real peers
  util-linux zip unzip 7zip tar gzip python3 libarchive-tools unar strace
  xvfb xauth dbus-daemon dbus-x11 libayatana-appindicator3-1 xdotool openbox wmctrl x11-utils
  libglib2.0-bin python3-dbus python3-gi gir1.2-gtk-3.0 python3-xlib
  # the update tests: a release signer, a test CA and HTTPS server, the system trust store
  minisign openssl ca-certificates
  # front end (Node: see below)
  nodejs npm chromium
)
# the libFuzzer targets of fuzz/ (optional: ZOVA_FUZZ_DEPS=1)
if [ "${ZOVA_FUZZ_DEPS:-0}" = "1" ]; then packages+=(clang-16 libclang-rt-16-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from the machine image rather than Debian, or node from .node/ (below)
source scripts/node-path.sh
if command -v node >/dev/null 2>&1; then missing=("${missing[@]/nodejs}"); fi
if command -v npm >/dev/null 2>&1; then missing=("${missing[@]/npm}"); fi
to_install=()
for p in "${missing[@]}"; do [ -n "$p" ] && to_install+=("$p"); done
if [ "${#to_install[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${to_install[@]}"
fi

# The front end's tools (vite, eslint, jsdom, @vitejs/plugin-react) need Node 20.19 or later on
# the 20 line, 22.13 or later on the 22 line, or 24 and later; Debian 12's nodejs is 18.20. With
# an older node on the search path (or none), the npm registry's `node` package, which carries the
# official binary, is installed with npm into .node/ of this checkout; scripts/node-path.sh puts it
# first on the search path of the scripts.
node_version=22.23.3
node_fits() {
  command -v node >/dev/null 2>&1 && node -e '
    const [major, minor] = process.versions.node.split(".").map(Number);
    process.exit((major === 20 && minor >= 19) || (major === 22 && minor >= 13) || major >= 24 ? 0 : 1);'
}
if ! node_fits; then
  echo "Node $(node --version 2>/dev/null || echo "missing") is older than the front end's tools need: installing Node $node_version into .node/"
  npm install --prefix .node --no-save --no-audit --no-fund "node@$node_version"
  source scripts/node-path.sh
  node_fits || { echo "the Node in .node/ does not run: $(node --version 2>&1)" >&2; exit 1; }
fi

if [ -f frontend/package-lock.json ]; then
  (cd frontend && if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi)
fi

#!/usr/bin/env bash
# The update key setting: the project's configure with a bad key, then the same build folder with
# a good one, and keys made by minisign now (nothing is committed) and damaged forms of them read
# by the check that configure built. Each step says when it starts, and the configure output runs
# along (indented), so a run stopped by its time limit shows where it was.
# Usage: update_key_test.sh <source folder> <cmake> <generator>
set -euo pipefail
src=$1 cmake=$2 generator=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '[%3ds] %s\n' "$SECONDS" "$1"; }
# Runs cmake with its output indented and kept in the log file $1; its status is cmake's.
run_cmake() {
  local log=$1
  shift
  "$cmake" "$@" 2>&1 | tee "$log" | sed -u 's/^/    /'
}

minisign -G -W -p "$work/release.pub" -s "$work/release.sec" >/dev/null
comment=$(sed -n 1p "$work/release.pub")
line=$(sed -n 2p "$work/release.pub")
raw() { printf '%s' "$line" | base64 -d; }  # "Ed" + key id + key: 42 bytes
setting() { printf "$1" | base64 -w0; }     # the build setting for a .pub text (printf format)

not_key="the configured public key is not a minisign public key"
{
  printf 'as minisign writes it\t%s\tok\n' "$(base64 -w0 "$work/release.pub")"
  printf 'another comment, CRLF lines\t%s\tok\n' "$(setting "untrusted comment: ZOVA releases from 2026 on\r\n$line\r\n")"
  printf 'a key of 41 bytes\t%s\t%s\n' "$(setting "$comment\n$(raw | head -c 41 | base64 -w0)\n")" "$not_key"
  printf 'a key of 43 bytes\t%s\t%s\n' "$(setting "$comment\n$({ raw; printf x; } | base64 -w0)\n")" "$not_key"
  printf 'the "ED" algorithm\t%s\t%s\n' "$(setting "$comment\n$({ printf ED; raw | tail -c 40; } | base64 -w0)\n")" "$not_key"
  printf 'no comment line\t%s\t%s\n' "$(setting "$line\n")" "$not_key"
  printf 'a key line that is not base64\t%s\t%s\n' "$(setting "$comment\n${line:1}\n")" "$not_key"
  printf 'the key line alone\t%s\t%s\n' "$line" "$not_key"
  printf 'not base64\t%s\t%s\n' "QUJD=" "the configured public key is not base64 text"
} >"$work/cases.txt"
# The project itself: a bad key stops the configure with the reason; the same folder configured
# again with a good one builds it in.
step "configure with a key of 41 bytes (stops)"
if run_cmake "$work/bad.log" -S "$src" -B "$work/tree" -G "$generator" -DZOVA_BUILD_SHELL=OFF \
  -DZOVA_UPDATE_PUBKEY="$(setting "$comment\n$(raw | head -c 41 | base64 -w0)\n")"; then
  echo "a configure with a 41-byte key succeeded"; exit 1
fi
tr -s ' \n' ' ' <"$work/bad.log" | grep -q 'ZOVA_UPDATE_PUBKEY must be the base64 of a minisign public key file .*: the configured public key is not a minisign public key' \
  || { echo "the configure stopped without the reason"; exit 1; }
good=$(setting "untrusted comment: ZOVA releases\n$line\n")
step "configure again with a good key"
run_cmake "$work/good.log" -S "$src" -B "$work/tree" -DZOVA_UPDATE_PUBKEY="$good" \
  || { echo "the configure with a good key failed"; exit 1; }
grep -qF "update_pubkey = \"$good\";" "$work/tree/generated/build_settings.hpp" \
  || { echo "the good key is not in build_settings.hpp"; exit 1; }

step "the key cases"
run_cmake "$work/cases.log" -DCASES_FILE="$work/cases.txt" -DCHECK="$work/tree/CMakeFiles/zova_update_key_check" \
  -P "$src/tests/cmake/update_key_cases.cmake"
step "update key setting: as expected"

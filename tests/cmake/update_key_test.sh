#!/usr/bin/env bash
# The update key setting: keys made by minisign now (nothing is committed) and damaged forms of
# them, read by the configure-time check, and the project's configure with a good and a bad key.
# Usage: update_key_test.sh <source folder> <cmake> <generator>
set -euo pipefail
src=$1 cmake=$2 generator=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
"$cmake" -S "$src/tests/cmake/update_key" -B "$work/cases" -G "$generator" -DCASES_FILE="$work/cases.txt" >"$work/cases.log" 2>&1 \
  || { cat "$work/cases.log"; exit 1; }

# The project itself: a bad key stops the configure with the reason, a good one is built in.
if "$cmake" -S "$src" -B "$work/bad" -G "$generator" -DZOVA_BUILD_SHELL=OFF \
  -DZOVA_UPDATE_PUBKEY="$(setting "$comment\n$(raw | head -c 41 | base64 -w0)\n")" >"$work/bad.log" 2>&1; then
  echo "a configure with a 41-byte key succeeded"; exit 1
fi
tr -s ' \n' ' ' <"$work/bad.log" | grep -q 'ZOVA_UPDATE_PUBKEY must be the base64 of a minisign public key file .*: the configured public key is not a minisign public key' \
  || { cat "$work/bad.log"; exit 1; }
good=$(setting "untrusted comment: ZOVA releases\n$line\n")
"$cmake" -S "$src" -B "$work/good" -G "$generator" -DZOVA_BUILD_SHELL=OFF -DZOVA_UPDATE_PUBKEY="$good" >"$work/good.log" 2>&1 \
  || { cat "$work/good.log"; exit 1; }
grep -qF "update_pubkey = \"$good\";" "$work/good/generated/build_settings.hpp"
echo "update key setting: as expected"

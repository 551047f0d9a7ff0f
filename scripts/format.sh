#!/usr/bin/env bash
# Lays out the C and C++ sources with clang-format (.clang-format at the top).
#   scripts/format.sh          rewrites the files that need it
#   scripts/format.sh --check  changes nothing; lists the files that need it and fails if any do
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-fix}"
case "$mode" in
  fix | --check) ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is missing: bash scripts/install-deps.sh" >&2
  exit 1
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc')
[ "${#files[@]}" -gt 0 ] || exit 0
if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format -i --style=file
  exit 0
fi
# One line per file that would change (clang-format's own report names every line; that is
# what the fix mode is for).
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run --style=file 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "These files are not laid out as .clang-format says (scripts/format.sh fixes them):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "C and C++ layout: ${#files[@]} files checked, all laid out."

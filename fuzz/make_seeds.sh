#!/usr/bin/env bash
# Seeds for the fuzz targets: small archives made with real tools, each prefixed with the byte
# that selects its ending: its row of the format table, plus 8 for a password (see
# archive_unpack_fuzzer.cpp), plus the RAR test archives when present.
set -euo pipefail
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/Game/bin"
cp /bin/true "$work/Game/SuperGame"
printf '#!/bin/sh\n:\n' > "$work/Game/bin/start.sh"
chmod 755 "$work/Game/bin/start.sh"
( cd "$work" && zip -qr a.zip Game && zip -qr -P secret p.zip Game/bin && tar cf a.tar Game && tar czf a.tar.gz Game \
  && 7zz a -bd -t7z a.7z Game >/dev/null && 7zz a -bd -t7z -psecret -mhe=on p.7z Game >/dev/null ) 
seed() { { printf "$(printf '\\%03o' "$1")"; cat "$2"; } > "$out/$3"; }
seed 1 "$work/a.zip" zip
seed 9 "$work/p.zip" zip-password
seed 3 "$work/a.tar" tar
seed 4 "$work/a.tar.gz" tar-gz
seed 2 "$work/a.7z" 7z
seed 10 "$work/p.7z" 7z-password
for fixtures in "$root/../shared/fixtures/rar" "$root/../../shared/fixtures/rar"; do
  if [ -d "$fixtures" ]; then
    for f in "$fixtures"/*.rar; do seed 0 "$f" "rar-$(basename "$f")"; done
    # RAR 1.5 and 2.0 archives, one under its own cipher, tried with the fuzzer's password
    for f in "$fixtures"/more/rar15-*.rar "$fixtures"/more/rar202-*.rar; do seed 8 "$f" "rar-password-$(basename "$f")"; done
    break
  fi
done

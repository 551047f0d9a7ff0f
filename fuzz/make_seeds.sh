#!/usr/bin/env bash
# Seeds for the fuzz targets: small archives made with real tools, each prefixed with the byte
# that selects its ending: its row of the format table, plus 8 for a password (see
# archive_unpack_fuzzer.cpp), plus the RAR test archives when present; in "$1-ppmd", raw 7z PPMd
# streams with the head that seven_zip_ppmd_fuzzer.cpp reads; in "$1-chain", 7z folders for
# seven_zip_chain_fuzzer.cpp.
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
  && 7zz a -bd -t7z a.7z Game >/dev/null && 7zz a -bd -t7z -psecret -mhe=on p.7z Game >/dev/null \
  && 7zz a -bd -t7z -m0=PPMd m.7z Game >/dev/null )
seed() { { printf "$(printf '\\%03o' "$1")"; cat "$2"; } > "$out/$3"; }
seed 1 "$work/a.zip" zip
seed 9 "$work/p.zip" zip-password
seed 3 "$work/a.tar" tar
seed 4 "$work/a.tar.gz" tar-gz
seed 2 "$work/a.7z" 7z
seed 10 "$work/p.7z" 7z-password
seed 2 "$work/m.7z" 7z-ppmd
# A raw PPMd stream: the file alone, no filter, a plain header; the stream follows the signature
# header, and 7zz lists its size and properties.
mkdir -p "$out-ppmd"
ppmd_seed() {
  local archive="$work/raw-$3.7z"
  7zz a -bd -t7z -mf=off -mhc=off -m0="$2" "$archive" "$1" >/dev/null
  7zz l -slt "$archive" | python3 -c '
import re, struct, sys
listing, archive, source, out = sys.stdin.read(), sys.argv[1], sys.argv[2], sys.argv[3]
packed = int(re.search(r"Packed Size = (\d+)", listing).group(1))
order, n, unit = re.search(r"Method = PPMD:o(\d+):mem(\d+)([kmg]?)", listing).groups()
memory = int(n) << {"": 0, "k": 10, "m": 20, "g": 30}[unit] if unit else 1 << int(n)
steps = min(open(source, "rb").read().__len__() // 2, 0xFFFF)
head = struct.pack("<BIHB", int(order), memory, steps, 3)
open(out, "wb").write(head + open(archive, "rb").read()[32:32 + packed])
' "$archive" "$1" "$out-ppmd/$3"
}
ppmd_seed /bin/true PPMd true
ppmd_seed /bin/true PPMd:o=2:mem=64k true-o2
ppmd_seed "$root/README.md" PPMd:o=32:mem=64k readme-o32
# Folders for seven_zip_chain_fuzzer.cpp: a head naming the coders (rows of its table), the
# declared size, and streams of real encoders over part of a program.
mkdir -p "$out-chain"
python3 - "$out-chain" <<'PY'
import bz2, lzma, struct, sys, zlib
out = sys.argv[1]
data = open("/bin/true", "rb").read()[:65536]
def seed(name, coders, packed, bcj2=False):
    head = bytes([(len(coders) - 1) | (0x80 if bcj2 else 0)]) + b"".join(coders)
    open(f"{out}/{name}", "wb").write(head + struct.pack("<I", len(data))[:3] + packed)
raw = lambda filters: lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
lz2 = {"id": lzma.FILTER_LZMA2, "preset": 1}
seed("arm-lzma2", [bytes([10]), bytes([2, 16])], raw([{"id": lzma.FILTER_ARM}, lz2]))
seed("delta-x86-lzma2", [bytes([15, 3]), bytes([7]), bytes([2, 16])],
     raw([{"id": lzma.FILTER_DELTA, "dist": 4}, {"id": lzma.FILTER_X86}, lz2]))
seed("lzma", [bytes([1, 0x5D, 0, 0, 0x10, 0])],
     raw([{"id": lzma.FILTER_LZMA1, "preset": 1, "dict_size": 1 << 20}]))
seed("bzip2", [bytes([3])], bz2.compress(data))
deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
packed = deflate.compress(data) + deflate.flush()
seed("swap4-deflate", [bytes([17]), bytes([4])], packed)
seed("riscv-copy", [bytes([14, 0, 0, 0, 0]), bytes([0])], data)
seed("bcj2", [bytes([0])], struct.pack("<H", 8) + bytes(8) + struct.pack("<H", 8) + bytes(8) +
     struct.pack("<H", 16) + bytes(16) + data)
PY
for fixtures in "$root/../shared/fixtures/rar" "$root/../../shared/fixtures/rar"; do
  if [ -d "$fixtures" ]; then
    for f in "$fixtures"/*.rar; do seed 0 "$f" "rar-$(basename "$f")"; done
    # RAR 1.5 and 2.0 archives, one under its own cipher, tried with the fuzzer's password
    for f in "$fixtures"/more/rar15-*.rar "$fixtures"/more/rar202-*.rar; do seed 8 "$f" "rar-password-$(basename "$f")"; done
    break
  fi
done

#!/bin/sh
# Seeds of the LZMA decoder's target: raw LZMA (with its end mark; once more with its size known)
# and LZMA2 streams of xz over text and random bytes, behind the target's six head bytes.
set -e
mkdir -p "$1"
cd "$1"
python3 -c 'import random,sys; r=random.Random(1); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(6000)))' > random
python3 -c 'import sys; sys.stdout.write("sprite texture 0000000000 level map " * 1500)' > text
cat text random text > data
{ printf '\024\135\004\000\000\000'; xz --format=raw --lzma1=preset=6,dict=64KiB -c data; } > lzma-mark
size=$(wc -c < data)
{ printf '\026\135\004'; python3 -c "import sys; sys.stdout.buffer.write(($size).to_bytes(3, 'little'))";
  xz --format=raw --lzma1=preset=6,dict=64KiB -c data; } > lzma-sized
{ printf '\124\044\000\000\000\000'; xz --format=raw --lzma1=preset=1,lc=0,lp=4,pb=0,dict=4KiB -c data; } > lzma-lp4
{ printf '\231\000\010\000\000\000'; xz --format=raw --lzma2=preset=6,dict=64KiB -c data; } > lzma2
{ printf '\001\000\010\000\000\000'; xz --format=raw --lzma2=preset=1,dict=64KiB,lc=4 -c random; } > lzma2-stored
rm random text data

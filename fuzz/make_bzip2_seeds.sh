#!/bin/sh
# Seeds of the BZip2 block decoder's target: streams of the real bzip2 tool (several blocks,
# levels 1 and 9, two streams one after the other), behind the target's two head bytes.
set -e
mkdir -p "$1"
cd "$1"
python3 -c 'import random,sys; r=random.Random(1); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(250000)))' > random
python3 -c 'import sys; sys.stdout.write("sprite texture 0000000000 level map " * 20000)' > text
{ printf '\001\000'; bzip2 -1c random; } > random-1
{ printf '\002\000'; bzip2 -9c text; } > text-9
{ printf '\003\003'; bzip2 -1c text; bzip2 -1c random; } > two-streams
rm random text

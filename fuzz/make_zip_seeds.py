#!/usr/bin/env python3
"""Seeds for zip_decoding_fuzzer: the first entry of small ZIP archives that 7zz writes with each
method, plain, under ZipCrypto and under AES (password "pass"), behind the ten head bytes the
target reads; and raw Deflate64 and Deflate streams for the decoder alone. Usage: make_zip_seeds.py OUT"""
import os, shutil, struct, subprocess, sys, tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
work = tempfile.mkdtemp()
try:
    text = b"".join(b"level %d sprite texture map\n" % (i % 97) for i in range(3000))
    program = open("/bin/true", "rb").read()[:40000]
    for name, data in (("text", text), ("program", program)):
        open(os.path.join(work, name), "wb").write(data)
    methods = {"Copy": 0, "Deflate": 1, "Deflate64": 2, "BZip2": 3, "LZMA": 4, "XZ": 6, "PPMd": 7}
    ciphers = {"": 0, "ZipCrypto": 1, "AES128": 2 | 1 << 2, "AES256": 2 | 3 << 2}
    for method, index in methods.items():
        for cipher, bits in ciphers.items():
            for name in ("text", "program"):
                archive = os.path.join(work, "a.zip")
                if os.path.exists(archive):
                    os.remove(archive)
                command = ["7zz", "a", "-bd", "-tzip", "-mm=" + method, archive, name]
                if cipher:
                    command[4:4] = ["-mem=" + cipher, "-ppass"]
                subprocess.run(command, cwd=work, check=True, stdout=subprocess.DEVNULL)
                z = open(archive, "rb").read()
                flags, stored, _, _, crc, packed, size, n, e = struct.unpack("<HHHHIIIHH", z[6:30])
                data = z[30 + n + e:30 + n + e + packed]
                extra = z[30 + n:30 + n + e]
                head_cipher = bits | (0x20 if flags & 8 else 0)
                if stored == 99:  # the method and the AE version are in the AES extra field
                    at = extra.index(b"\x01\x99")
                    stored = struct.unpack("<H", extra[at + 9:at + 11])[0]
                    if extra[at + 4] == 2:
                        head_cipher |= 0x10
                index = {0: 0, 8: 1, 9: 2, 12: 3, 14: 4, 93: 5, 95: 6, 98: 7}[stored]
                head = struct.pack("<BBII", index, head_cipher, size, crc)
                open(os.path.join(out, "%s-%s-%s" % (method, cipher or "plain", name)), "wb").write(head + data)
                if not cipher and method in ("Deflate", "Deflate64"):
                    raw = struct.pack("<BBII", 0x80 | (0x40 if method == "Deflate" else 0), 0, 0, 0) + data
                    open(os.path.join(out, "raw-%s-%s" % (method, name)), "wb").write(raw)
finally:
    shutil.rmtree(work)

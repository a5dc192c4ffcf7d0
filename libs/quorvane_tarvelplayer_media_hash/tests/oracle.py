#!/usr/bin/env python3
"""Independent computations the hash tests compare against.

stable FILE   each line is hex bytes; prints the hash, or 'invalid' when the
              bytes are not strict UTF-8
media PATH... for each file one line: the Shooter hash (or 'small'), the
              OpenSubtitles hash and the upper-case MD5, separated by blanks
"""
import hashlib
import os
import struct
import sys


def s32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x


def stable(b):
    try:
        text = b.decode("utf-8")  # strict: no overlongs, surrogates or > U+10FFFF
    except UnicodeDecodeError:
        return "invalid"
    raw = text.encode("utf-16-le")
    units = [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]
    h = [5381, 5381]
    for i, u in enumerate(units):
        if u == 0:
            break
        h[i & 1] = ((h[i & 1] * 33) & 0xFFFFFFFF) ^ u
    r = s32(h[0] + h[1] * 1566083941)
    return str(0 if r == -(1 << 31) else abs(r))


def shooter(path):
    size = os.path.getsize(path)
    if size <= 8192:
        return "small"
    out = []
    with open(path, "rb") as f:
        for off in (4096, size // 3 * 2, size // 3, size - 8192):
            block = bytes(4096)
            if off < size and size - off >= 4096:
                f.seek(off)
                block = f.read(4096)
            out.append(hashlib.md5(block).hexdigest())
    return ";".join(out)


def osdb(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(65536)
        f.seek(max(size - 65536, 0))
        tail = f.read(65536)
    total = size
    for chunk in (head, tail):
        chunk += bytes(-len(chunk) % 8)
        for (w,) in struct.iter_unpack("<Q", chunk):
            total += w
    return "%016x" % (total & 0xFFFFFFFFFFFFFFFF)


def main():
    cmd = sys.argv[1]
    if cmd == "stable":
        with open(sys.argv[2]) as f:
            for line in f:
                print(stable(bytes.fromhex(line.strip())))
    elif cmd == "media":
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                md5 = hashlib.md5(f.read()).hexdigest().upper()
            print(shooter(path), osdb(path), md5)


main()

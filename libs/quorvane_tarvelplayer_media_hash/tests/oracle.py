#!/usr/bin/env python3
"""Independent computations the hash tests compare against.

stable FILE   each line is hex bytes; prints the hash, or 'invalid' when the
              bytes are not strict UTF-8
variants FILE each line is hex bytes; prints four hashes: strict ('invalid'
              when refused) and lenient of the bytes up to the first zero,
              and the replacing reading of all bytes in UTF-16 and in code
              points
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


def lanes(units):
    h = [5381, 5381]
    for i, u in enumerate(units):
        if u == 0:
            break
        h[i & 1] = ((h[i & 1] * 33) & 0xFFFFFFFF) ^ u
    r = s32(h[0] + h[1] * 1566083941)
    return str(0 if r == -(1 << 31) else abs(r))


def utf16(text):
    raw = text.encode("utf-16-le", "surrogatepass")
    return [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]


def stable(b):
    try:
        text = b.decode("utf-8")  # strict: no overlongs, surrogates or > U+10FFFF
    except UnicodeDecodeError:
        return "invalid"
    return lanes(utf16(text))


def lenient(b):
    """Decodes every lead with its continuation bytes without range checks."""
    units, i = [], 0
    while i < len(b):
        lead = b[i]
        if lead < 0x80:
            n, cp = 0, lead
        elif 0xC2 <= lead <= 0xDF:
            n, cp = 1, lead & 0x1F
        elif 0xE0 <= lead <= 0xEF:
            n, cp = 2, lead & 0x0F
        elif 0xF0 <= lead <= 0xF7:
            n, cp = 3, lead & 0x07
        else:
            return "0"
        tail = b[i + 1 : i + 1 + n]
        if len(tail) < n or any(c & 0xC0 != 0x80 for c in tail):
            return "0"
        for c in tail:
            cp = cp << 6 | (c & 0x3F)
        i += 1 + n
        if cp == 0:
            break
        if cp > 0xFFFF:
            units += [0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)]
        else:
            units.append(cp)
    return lanes(units)


def replacing(b, code_points):
    text = b.decode("utf-8", "replace")  # U+FFFD for each maximal bad subpart
    return lanes([ord(c) for c in text] if code_points else utf16(text))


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
    elif cmd == "variants":
        with open(sys.argv[2]) as f:
            for line in f:
                b = bytes.fromhex(line.strip())
                c = b.split(b"\0")[0]
                print(stable(c), lenient(c), replacing(b, False), replacing(b, True))
    elif cmd == "media":
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                md5 = hashlib.md5(f.read()).hexdigest().upper()
            print(shooter(path), osdb(path), md5)


main()

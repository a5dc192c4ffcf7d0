#!/usr/bin/env python3
"""Independent reference for item ids, legacy ids and resume keys.

Reads a JSON array of cases {"backend", "folder", "name", "path"?, "size"?} from the
file named on the command line and prints, per case, one line:
id legacy_id resume_key legacy_resume_key (an empty field is written as "-").
"""
import base64
import json
import sys

M = 0xFFFFFFFF


def stable_hash(text):
    data = text.encode("utf-16-le")
    h = [5381, 5381]
    for k in range(0, len(data), 2):
        unit = data[k] | (data[k + 1] << 8)
        if unit == 0:
            break
        lane = (k // 2) & 1
        h[lane] = ((h[lane] * 33) & M) ^ unit
    r = (h[0] + h[1] * 1566083941) & M
    if r >= 0x80000000:
        r -= 0x100000000
    return 0 if r == -0x80000000 else abs(r)


def item_path(case, name):
    if "path" in case:
        return case["path"]
    folder = case["folder"]
    trimmed = folder.rstrip("/")
    if trimmed:
        return trimmed + "/" + name
    return ("/" + name) if folder else name


def b64(text, cut):
    return base64.b64encode(text.encode("utf-8")[:cut]).decode("ascii")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    out = []
    for c in cases:
        name = c["name"].replace("\\", "/").rstrip("/")
        backend = c["backend"]
        path = item_path(c, name)
        ident = str(stable_hash(backend + "\x01" + path + "\x01" + name))
        size = c.get("size", -1)
        if backend == "local":
            legacy = "" if size < 0 else str(stable_hash(str(size) + name))
        else:
            legacy = str(stable_hash(name))
        folder = c["folder"]
        resume = b64(backend + "\x01" + folder, 4607)
        last = folder[folder.rfind("/") + 1:]
        legacy_resume = b64(last, 4607)
        out.append(" ".join(x or "-" for x in (ident, legacy, resume, legacy_resume)))
    print("\n".join(out))


if __name__ == "__main__":
    main()

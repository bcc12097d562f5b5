#!/usr/bin/python3
"""Writes SHAPE chains inside an SHPM container for tests.

usage: make_shape.py DESCRIPTION.json OUTPUT
The description:
  {"group": "G359", "filler": "00000000", "pad_to": 224,
   "entries": [{"name": "0000", "records": [RECORD, ...]}, ...]}
RECORD is one of
  {"type": T, "width": W, "height": H, "mips": M, "swizzled": false, "fill": BYTE}
  {"comment": TEXT}   {"name": TEXT}   {"table": COUNT}   {"extra": LENGTH}
  {"packed": T, "stream": HEX}   (a record whose data is the given LzPack stream)
Pixel and palette sizes are computed here from the record format, independently of the
library: rows of ceil(bits * width / 128) * 16 bytes, levels aligned to 16 bytes; swizzled
levels in whole blocks of 16 bytes by 8 rows. "filler" follows the directory, "pad_to"
pads the container with zero bytes.
"""
import json
import struct
import sys

BITS = {}
for bits, types in {
    4: [0x01, 0x10, 0x18, 0x1E, 0x40, 0x45, 0x5C, 0x60, 0x79, 0x7A],
    8: [0x02, *range(0x08, 0x10), 0x11, 0x12, 0x19, 0x41, 0x46, 0x47, 0x5D, 0x61, 0x62, 0x64, 0x7B],
    16: [0x03, 0x15, 0x20, 0x2D, 0x32, 0x39, 0x42, 0x59, 0x7E,  # 15-bit pixels take 16
         0x06, 0x13, 0x14, 0x1A, 0x29, 0x30, 0x31, 0x38, 0x3A, 0x58, 0x5A, 0x65, 0x67, 0x68, 0x6D, 0x78],
    32: [0x05, 0x16, 0x21, 0x2A, 0x2C, 0x2E, 0x33, 0x3B, 0x5B, 0x6A, 0x7D],
}.items():
    for t in types:
        BITS[t] = bits


def ceil_div(a, b):
    return -(-a // b)


def level_bytes(t, w, h, swizzled):
    bits = BITS.get(t & 0x7F, 0)
    if swizzled:
        if bits not in (4, 8, 16, 32):
            return 0
        per_block_row = 128 // bits
        return ceil_div(w, per_block_row) * ceil_div(h, 8) * 128
    w, h = max(1, w), max(1, h)
    if t == 0x45:
        w, h = ceil_div(w, 8) * 8, ceil_div(h, 4) * 4
    elif t in (0x46, 0x47):
        w, h = ceil_div(w, 4) * 4, ceil_div(h, 4) * 4
    return ceil_div(bits * w, 128) * 16 * h


def image_record(r):
    t, w, h, mips = r["type"], r["width"], r["height"], r.get("mips", 0)
    swizzled = r.get("swizzled", False)
    size = 0
    for i in range(mips + 1):
        if not swizzled:
            size = ceil_div(size, 16) * 16
        size += level_bytes(t, w >> i, h >> i, swizzled)
    flags = (mips << 28) | (0x2000 if swizzled else 0)
    head = struct.pack("<BxxxHHII", t, w, h, 0xDEADBEEF, flags)
    return head, bytes([r.get("fill", 0)]) * size


def record(r):
    if "comment" in r:
        text = r["comment"].encode()
        return struct.pack("<BxxxI", 0x6F, len(text)), text
    if "name" in r:
        return bytes([0x70, 0, 0, 0]), r["name"].encode() + b"\0"
    if "table" in r:
        return struct.pack("<BxxxI", 0x7C, r["table"]), bytes(8 * r["table"])
    if "extra" in r:
        return struct.pack("<BxxxHH", 0x69, r["extra"], 0x10) + bytes(8), bytes(r["extra"] or 64)
    if "packed" in r:
        return struct.pack("<BxxxHHII", r["packed"], 1, 1, 0, 0), bytes.fromhex(r["stream"])
    return image_record(r)


def chain(records):
    parts = [record(r) for r in records]
    out = b""
    for i, (head, data) in enumerate(parts):
        nxt = len(head) + len(data) if i + 1 < len(parts) else 0
        out += bytes([head[0]]) + nxt.to_bytes(3, "little") + head[4:] + data
    return out


def build(d):
    entries = d["entries"]
    filler = d.get("filler", "").encode()
    directory_end = 16 + 8 * len(entries) + len(filler)
    chains = [chain(e["records"]) for e in entries]
    offsets, body = [], b""
    for c in chains:
        offsets.append(directory_end + len(body))
        body += c
    total = max(directory_end + len(body), d.get("pad_to", 0))
    out = b"SHPM" + struct.pack("<II", total, len(entries)) + d.get("group", "TEST").encode()
    for e, offset in zip(entries, offsets):
        out += e["name"].encode() + struct.pack("<I", offset)
    out += filler + body
    return out + bytes(total - len(out))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        description = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(build(description))


if __name__ == "__main__":
    main()

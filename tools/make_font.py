#!/usr/bin/python3
"""Writes a bitmap font image (".mfn") for tests.

usage: make_font.py DESCRIPTION.json OUTPUT
The description:
  {"long": false, "line": [HEIGHT, GAP], "scale": [X, Y], "spacing": S,
   "glyphs": [{"code": C, "w": W, "h": H, "u": U, "v": V, "advance": A, "dx": DX, "dy": DY,
               "pairs": [[LEFT, ADJUST], ...], "kerning_count": N}, ...],
   "kerning": [[LEFT, ADJUST, RIGHT], ...]}
Glyphs are written sorted by code. Long records (16 bytes, 16-bit advance) list each glyph's own
"pairs" (the right code being the glyph's), appended to the kerning table after the "kerning"
pairs. Short records (12 bytes) count the table pairs whose right byte is the glyph's code
unless "kerning_count" says otherwise. The atlas is a 32 x 32 4-bit SHAPE image with a 16-entry
palette.
"""
import json
import struct
import sys


def glyph_record(g, long_records, first):
    pairs = g.get("pairs", [])
    head = struct.pack("<HBBHH", g["code"], g.get("w", 0), g.get("h", 0), g.get("u", 0), g.get("v", 0))
    if long_records:
        count = g.get("kerning_count", len(pairs))
        return head + struct.pack("<bbbBHh", 0, g.get("dx", 0), g.get("dy", 0), count, first, g.get("advance", 0))
    return head + struct.pack("<bbbB", g.get("advance", 0), g.get("dx", 0), g.get("dy", 0), g["count"])


def build(d):
    long_records = d.get("long", False)
    glyphs = sorted(d["glyphs"], key=lambda g: g["code"])
    table_pairs = [tuple(p) for p in d.get("kerning", [])]
    records = b""
    pairs = list(table_pairs)
    for g in glyphs:
        if not long_records:
            g["count"] = g.get("kerning_count", sum(1 for p in table_pairs if p[2] == g["code"] & 0xFF))
        first = len(pairs)
        if long_records:
            pairs += [(left, adjust, g["code"] & 0xFF) for left, adjust in g.get("pairs", [])]
        records += glyph_record(g, long_records, first)
    kerning = struct.pack("<I", len(pairs)) + b"".join(struct.pack("<HbB", *p) for p in pairs)
    glyph_offset = 128
    kerning_offset = glyph_offset + len(records)
    atlas_offset = (kerning_offset + len(kerning) + 15) // 16 * 16
    atlas = struct.pack("<BxxxHHII", 0x5C, 32, 32, 0, 0) + bytes(16 * 32)
    atlas = bytes([0x5C]) + (len(atlas)).to_bytes(3, "little") + atlas[4:]
    atlas += struct.pack("<BxxxHHII", 0x3B, 16, 1, 0, 0) + bytes(64)
    total = atlas_offset + len(atlas)
    line = d.get("line", [10, 0])
    scale = d.get("scale", [1.0, 1.0])
    header = b"FntM" + struct.pack("<IHHIHBBIII", total, 0, len(glyphs), 0x40000 if long_records else 0, 0,
                                   line[0], line[1], glyph_offset, kerning_offset, atlas_offset)
    header += struct.pack("<I", 0xFFFFFFFF) + bytes(20) + struct.pack("<ff", *scale) + bytes(16)
    header += struct.pack("<f", d.get("spacing", 0.0))
    header += bytes(128 - len(header))
    body = header + records + kerning
    return body + bytes(atlas_offset - len(body)) + atlas


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        description = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(build(description))


if __name__ == "__main__":
    main()

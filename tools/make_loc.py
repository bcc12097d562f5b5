#!/usr/bin/python3
"""Writes a localized string table (".loc") for tests.

usage: make_loc.py DESCRIPTION.json OUTPUT
The description: {"sections": [[text, ...], ...], "select": n, "remap": [[number, index], ...]}.
Every section is a string section; "select" picks the one in use (default 0). With "remap"
the remap flag is set and the entries are written sorted by number. Texts are encoded with
Python's UTF-16-LE codec and end with a 0 unit. Fields the lookup never reads hold filler.
"""
import json
import struct
import sys


def string_section(texts):
    head = b"STRSfill" + b"\xa5" * 4 + struct.pack("<I", len(texts))
    offsets, body = [], b""
    first = len(head) + 4 * len(texts)
    for text in texts:
        offsets.append(first + len(body))
        body += text.encode("utf-16-le") + b"\0\0"
    return head + b"".join(struct.pack("<I", o) for o in offsets) + body


def remap_section(entries):
    entries = sorted(entries)
    head = b"REMP" + b"\x5a" * 4 + struct.pack("<I", len(entries)) + b"\xc3" * 4
    return head + b"".join(struct.pack("<HH", n, i) for n, i in entries)


def build(description):
    sections = [string_section(texts) for texts in description["sections"]]
    remap = description.get("remap")
    header_size = 16 + 4 * len(sections)
    offsets, body = [], b""
    for section in sections:
        offsets.append(header_size + len(body))
        body += section
    remap_offset = header_size + len(body) if remap is not None else 0
    if remap is not None:
        body += remap_section(remap)
    header = b"LOC1" + struct.pack("<II", remap_offset, 1 if remap is not None else 0)
    header += b"\x77\x77" + struct.pack("<H", description.get("select", 0))
    header += b"".join(struct.pack("<I", o) for o in offsets)
    return header + body


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        description = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(build(description))


if __name__ == "__main__":
    main()

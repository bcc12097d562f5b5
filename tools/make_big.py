#!/usr/bin/python3
"""Builds a big-file archive for tests.

usage: make_big.py [--form 1|2|3] [--digit D] [--trailer TEXT NUMBER] [--align N]
                   OUTPUT NAME=FILE...
NAME is stored as given, with '/' turned into '\\'. Form 1 starts 0xC0 0xFB
(3-byte fields), form 2 "BIGF" (4-byte fields), form 3 "BIG" and the digit D
(D-byte offsets, D-byte sizes below 5, else 4). A trailer is a letter and three
digits (TEXT, e.g. V102) and a 32-bit NUMBER at the end of the index.
"""
import argparse
import sys


def field(value, width):
    if width == 0:
        return b""
    return value.to_bytes(width, "big") if width <= 4 else bytes(width - 4) + value.to_bytes(4, "big")


def widths(form, digit):
    if form == 1:
        return 6, 3, 3
    if form == 2:
        return 16, 4, 4
    return 16, digit, digit if digit < 5 else 4


def index_bytes(entries, offsets, offset_width, size_width):
    out = b""
    for (name, data), offset in zip(entries, offsets):
        out += field(offset, offset_width) + field(len(data), size_width)
        out += name.replace("/", "\\").encode() + b"\0"
    return out


def build(entries, form, digit, trailer, align):
    first, offset_width, size_width = widths(form, digit)
    trailer_bytes = b""
    if trailer:
        trailer_bytes = trailer[0].encode() + int(trailer[1]).to_bytes(4, "big")
    # Index size does not depend on the offsets' values, only on their widths.
    header_length = first + len(index_bytes(entries, [0] * len(entries), offset_width, size_width))
    header_length += len(trailer_bytes)
    offsets, position = [], header_length
    for _, data in entries:
        position = (position + align - 1) // align * align
        offsets.append(position)
        position += len(data)
    index = index_bytes(entries, offsets, offset_width, size_width)
    if form == 1:
        head = bytes([0xC0, 0xFB]) + (header_length - 4).to_bytes(2, "big") + len(entries).to_bytes(2, "big")
    else:
        magic = b"BIGF" if form == 2 else b"BIG" + str(digit).encode()
        head = magic + position.to_bytes(4, "big") + len(entries).to_bytes(4, "big")
        head += header_length.to_bytes(4, "big")
    out = bytearray(head + index + trailer_bytes)
    for (_, data), offset in zip(entries, offsets):
        out += bytes(offset - len(out)) + data
    return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--form", type=int, default=2, choices=(1, 2, 3))
    parser.add_argument("--digit", type=int, default=4)
    parser.add_argument("--trailer", nargs=2)
    parser.add_argument("--align", type=int, default=1)
    parser.add_argument("output")
    parser.add_argument("entries", nargs="*")
    args = parser.parse_args()
    entries = []
    for item in args.entries:
        name, path = item.split("=", 1)
        with open(path, "rb") as f:
            entries.append((name, f.read()))
    with open(args.output, "wb") as f:
        f.write(build(entries, args.form, args.digit, args.trailer, args.align))
    return 0


if __name__ == "__main__":
    sys.exit(main())

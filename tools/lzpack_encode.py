#!/usr/bin/python3
"""LzPack compressor for test data: greedy LZ matching with hash chains.

usage: lzpack_encode.py [--id ID] [--literals-only] INPUT OUTPUT
ID is the header id (0x10, 0x11, 0x90 or 0x91; default 0x10).
"""
import argparse
import sys

MIN_MATCH = 3
MAX_MATCH = 1028
MAX_DISTANCE = 131072
CHAIN_LIMIT = 64


def header(header_id, packed_size, unpacked_size):
    width = 4 if header_id & 0x80 else 3
    if unpacked_size >= 1 << (8 * width):
        raise ValueError("unpacked size does not fit the header")
    out = bytes([header_id, 0xFB])
    if header_id & 0x01:
        out += packed_size.to_bytes(width, "big")
    return out + unpacked_size.to_bytes(width, "big")


def match_command(literals, length, distance):
    """Encodes a copy of `length` bytes from `distance` back, after up to 3 literals."""
    n = len(literals)
    d = distance - 1
    if 3 <= length <= 10 and distance <= 1024:
        cmd = bytes([((d >> 3) & 0x60) | ((length - 3) << 2) | n, d & 0xFF])
    elif 4 <= length <= 67 and distance <= 16384:
        cmd = bytes([0x80 | (length - 4), (n << 6) | (d >> 8), d & 0xFF])
    else:
        m = length - 5
        cmd = bytes([0xC0 | ((d >> 12) & 0x10) | ((m >> 6) & 0x0C) | n,
                     (d >> 8) & 0xFF, d & 0xFF, m & 0xFF])
    return cmd + literals


def usable_length(length, distance):
    """Longest length up to `length` that some command form can carry at this distance."""
    if distance <= 16384 and length <= 67:
        return length if length >= (3 if distance <= 1024 else 4) else 0
    if length < 5:
        return 0
    return min(length, MAX_MATCH)


def flush_runs(pending, out):
    """Emits literal runs of 4 to 112 bytes, leaving 0 to 3 pending."""
    while len(pending) >= 4:
        run = min(112, len(pending) - len(pending) % 4)
        out += bytes([0xE0 | ((run - 4) >> 2)]) + pending[:run]
        del pending[:run]


def compress(data, literals_only):
    out = bytearray()
    pending = bytearray()
    chains = {}
    i = 0
    while i < len(data):
        best_length, best_distance = 0, 0
        if not literals_only and i + MIN_MATCH <= len(data):
            key = data[i:i + MIN_MATCH]
            for start in reversed(chains.get(key, [])[-CHAIN_LIMIT:]):
                distance = i - start
                if distance > MAX_DISTANCE:
                    break
                length = 0
                limit = min(MAX_MATCH, len(data) - i)
                while length < limit and data[start + length] == data[i + length]:
                    length += 1
                length = usable_length(length, distance)
                if length > best_length:
                    best_length, best_distance = length, distance
        step = best_length if best_length else 1
        if best_length:
            flush_runs(pending, out)
            out += match_command(bytes(pending), best_length, best_distance)
            pending.clear()
        else:
            pending.append(data[i])
        for p in range(i, i + step):
            if p + MIN_MATCH <= len(data):
                chains.setdefault(data[p:p + MIN_MATCH], []).append(p)
        i += step
    flush_runs(pending, out)
    out += bytes([0xFC | len(pending)]) + pending
    return bytes(out)


def encode(data, header_id=0x10, literals_only=False):
    body = compress(data, literals_only)
    size_fields = header(header_id, 0, len(data))
    packed = len(size_fields) + len(body)
    return header(header_id, packed, len(data)) + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--id", default="0x10", type=lambda s: int(s, 0))
    parser.add_argument("--literals-only", action="store_true")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        data = f.read()
    with open(args.output, "wb") as f:
        f.write(encode(data, args.id, args.literals_only))
    return 0


if __name__ == "__main__":
    sys.exit(main())

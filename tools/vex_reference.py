#!/usr/bin/python3
"""Independent reference answers for the script engine's tests.

  mt SEED COUNT        first COUNT outputs of the 1998 MT19937 seeded through
                       its 69069 initialisation
  hash HEXBYTES        the case-folded FNV-1a string hash (bytes from 0x80
                       sign-extended), low 16 bits, 0 stored as 0x4567
  utf8                 reads "op<TAB>hex text<TAB>args..." lines on stdin and
                       answers one line each, computed with Python's str
"""
import sys

N, M = 624, 397


def mt19937(seed, count):
    mt = [0] * N
    mt[0] = seed & 0xFFFFFFFF
    for i in range(1, N):
        mt[i] = (69069 * mt[i - 1]) & 0xFFFFFFFF
    index = N
    out = []
    for _ in range(count):
        if index >= N:
            for k in range(N):
                y = (mt[k] & 0x80000000) | (mt[(k + 1) % N] & 0x7FFFFFFF)
                mt[k] = mt[(k + M) % N] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = mt[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        out.append(y & 0xFFFFFFFF)
    return out


def folded_hash(data):
    h = 0x811C9DC5
    for b in data:
        s = b - 256 if b >= 0x80 else b
        if ord('A') <= s <= ord('Z'):
            s += 32
        h = ((h ^ (s & 0xFFFFFFFF)) * 0x01000193) & 0xFFFFFFFF
    low = h & 0xFFFF
    return 0x4567 if low == 0 else low


def ascii_case(text, upper):
    if upper:
        return ''.join(chr(ord(c) - 32) if 'a' <= c <= 'z' else c for c in text)
    return ''.join(chr(ord(c) + 32) if 'A' <= c <= 'Z' else c for c in text)


def utf8_answer(op, text, args):
    enc = lambda s: s.encode('utf-8').hex()
    if op == 'length':
        return str(len(text))
    if op == 'charpointer':
        n = int(args[0])
        return 'null' if n > len(text) else str(len(text[:n].encode('utf-8')))
    if op == 'substring':
        start, count = int(args[0]), int(args[1])
        if start < 0:
            count -= start
            start = 0
        if count <= 0 or start > len(text):
            return ''
        return enc(text[start:start + count])
    if op == 'mid':
        n = int(args[0])
        return enc(text if n <= 0 else text[n:])
    if op == 'find':
        needle = bytes.fromhex(args[0]).decode('utf-8')
        start = max(int(args[1]), 0)
        # The runtime finds nothing from the end of the text on.
        if start >= len(text):
            return '-1'
        return str(text.find(needle, start))
    if op == 'appendn':
        return enc(text[:int(args[0])])
    if op == 'lower':
        return enc(ascii_case(text, False))
    if op == 'upper':
        return enc(ascii_case(text, True))
    if op == 'codepoint':
        return enc(chr(int(args[0])))
    raise ValueError(op)


def main():
    if sys.argv[1] == 'mt':
        print(' '.join(str(v) for v in mt19937(int(sys.argv[2]), int(sys.argv[3]))))
    elif sys.argv[1] == 'hash':
        print(folded_hash(bytes.fromhex(sys.argv[2])))
    elif sys.argv[1] == 'utf8':
        for line in sys.stdin:
            fields = line.rstrip('\n').split('\t')
            text = bytes.fromhex(fields[1]).decode('utf-8')
            print(utf8_answer(fields[0], text, fields[2:]))


if __name__ == '__main__':
    main()

#!/usr/bin/python3
"""Reference answers for the crypto tests, one line per request line on stdin.

  md5 HEX                          -> hex digest (hashlib)
  sha1 HEX                         -> hex digest (hashlib)
  crc32 HEX                        -> zlib.crc32 as 8 hex digits
  crc-table                        -> zlib's 256 table entries, 8 hex digits each, by commas
  rc4 KEYHEX PASSES SKIP HEX       -> HEX enciphered after SKIP keystream bytes, with
                                      a key schedule of PASSES passes (plain Python)
  openssl-rc4 KEYHEX HEX           -> HEX enciphered by `openssl enc -rc4` (legacy provider)
  pow BASEHEX EXPHEX MODHEX        -> BASE ** EXP mod MOD as hex of the modulus's length
  rsa-key DIR NAME BITS EXPONENT   -> makes DIR/NAME.key with openssl; answers modulus hex
  rsa-decrypt KEYFILE HEX          -> the PKCS #1 v1.5 type-2 block opened by
                                      `openssl pkeyutl`, as hex, or "error"
An empty HEX is written as "-".
"""
import hashlib
import subprocess
import sys
import zlib


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def rc4(key, passes, skip, data):
    s = list(range(256))
    j = 0
    for _ in range(max(passes, 1) if key else 0):
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) % 256
            s[i], s[j] = s[j], s[i]
    x = y = 0
    out = bytearray()
    for n in range(skip + len(data)):
        x = (x + 1) % 256
        y = (y + s[x]) % 256
        s[x], s[y] = s[y], s[x]
        k = s[(s[x] + s[y]) % 256]
        if n >= skip:
            out.append(data[n - skip] ^ k)
    return bytes(out)


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def answer(words):
    kind = words[0]
    if kind == "md5":
        return hashlib.md5(unhex(words[1])).hexdigest()
    if kind == "sha1":
        return hashlib.sha1(unhex(words[1])).hexdigest()
    if kind == "crc32":
        return "%08x" % zlib.crc32(unhex(words[1]))
    if kind == "crc-table":
        # zlib.crc32 of one byte from an all-ones start is the complement of its entry.
        return ",".join("%08x" % (~zlib.crc32(bytes([n]), 0xFFFFFFFF) & 0xFFFFFFFF) for n in range(256))
    if kind == "rc4":
        return rc4(unhex(words[1]), int(words[2]), int(words[3]), unhex(words[4])).hex() or "-"
    if kind == "openssl-rc4":
        return openssl(["enc", "-rc4", "-K", words[1], "-nosalt", "-provider", "legacy", "-provider", "default"],
                       unhex(words[2])).hex() or "-"
    if kind == "pow":
        modulus = unhex(words[3])
        value = pow(int.from_bytes(unhex(words[1]), "big"), int.from_bytes(unhex(words[2]), "big"),
                    int.from_bytes(modulus, "big"))
        return value.to_bytes(len(modulus), "big").hex()
    if kind == "rsa-key":
        path = f"{words[1]}/{words[2]}.key"
        openssl(["genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{words[3]}",
                 "-pkeyopt", f"rsa_keygen_pubexp:{words[4]}", "-out", path], b"")
        text = openssl(["pkey", "-in", path, "-noout", "-text"], b"").decode()
        lines = text.split("modulus:")[1].split("publicExponent")[0]
        modulus = bytes.fromhex("".join(lines.split()).replace(":", ""))
        return modulus.lstrip(b"\x00").hex()
    if kind == "rsa-decrypt":
        try:
            return openssl(["pkeyutl", "-decrypt", "-inkey", words[1], "-pkeyopt", "rsa_padding_mode:pkcs1"],
                           unhex(words[2])).hex() or "-"
        except subprocess.CalledProcessError:
            return "error"
    raise SystemExit("unknown request " + kind)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words), flush=True)


if __name__ == "__main__":
    main()

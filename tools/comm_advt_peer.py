#!/usr/bin/python3
"""A LAN advertisement peer for the tests, run inside a network namespace: announces kind
"GmUtil" with the given name by broadcast on port 9999, answers queries by announcing again,
and prints what it hears: "query" or "advt kind=<k> name=<n> text=<t> repeat=<r> id=<hex>".
Ends once it has heard the withdrawal (an empty text) of a name other than its own, or
after the number of seconds given second (default 2)."""
import socket
import struct
import sys
import time


def packet(kind, name, note, text, repeat, ident):
    def field(value, size):
        return value.encode()[:size - 1].ljust(size, b"\0")
    return (b"gQY" + bytes([repeat]) + struct.pack(">I", ident) + field(kind, 32) + field(name, 32) +
            field(note, 192) + field(text, 120))


def text_of(data, start, size):
    return data[start:start + size].split(b"\0")[0].decode(errors="replace")


def main():
    name = sys.argv[1]
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 2
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 9999))
    sock.settimeout(0.2)
    announcement = packet("GmUtil", name, "note", "TCP:~1:1024", 5, 0x01020304)
    sock.sendto(announcement, ("255.255.255.255", 9999))
    print("started", flush=True)
    end = time.time() + lifetime
    while time.time() < end:
        try:
            data, sender = sock.recvfrom(1024)
        except socket.timeout:
            sock.sendto(announcement, ("255.255.255.255", 9999))
            continue
        if len(data) != 384 or data[:3] != b"gQY" or sender[0] == "10.77.0.2":
            continue
        kind = text_of(data, 8, 32)
        if kind == "?":
            print("query", flush=True)
            sock.sendto(announcement, ("255.255.255.255", 9999))
            continue
        text = text_of(data, 264, 120)
        print("advt kind=%s name=%s text=%s repeat=%d id=%s" % (kind, text_of(data, 40, 32), text, data[3],
                                                               data[4:8].hex()), flush=True)
        if text == "" and text_of(data, 40, 32) != name:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A CommUDP listener on 127.0.0.1 for the tests: answers the connect request, then decodes
every datagram it hears from the header and bundle layout and prints one line per datagram:
"seq=<n> ack=<n> items=<seq>:<hex>,..." (oldest first). Quits after a bundle or 5 seconds."""
import socket
import struct
import sys


def decode(datagram):
    seq, ack = struct.unpack(">II", datagram[:8])
    payload = datagram[8:]
    older = seq >> 28
    newest = seq & 0x0FFFFFFF
    items = []
    end = len(payload)
    for index in range(older):
        length = payload[end - 1]
        start = end - 1 - length
        if start < 0:
            return seq, ack, None
        items.append((newest - older + index, payload[start:end - 1]))
        end = start
    items.append((newest, payload[:end]))
    return seq, ack, items


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5.0)
    print("port=%d" % sock.getsockname()[1], flush=True)
    try:
        while True:
            datagram, sender = sock.recvfrom(2048)
            seq, ack, items = decode(datagram)
            if seq == 1 and len(datagram) == 8:
                sock.sendto(struct.pack(">II", 2, ack), sender)
                print("connect id=%d" % ack, flush=True)
                continue
            if items is None:
                print("seq=%d ack=%d bad" % (seq, ack), flush=True)
                continue
            text = ",".join("%d:%s" % (s, data.hex()) for s, data in items)
            print("seq=%d ack=%d len=%d items=%s" % (seq, ack, len(datagram) - 8, text), flush=True)
            if seq >> 28:
                break
    except socket.timeout:
        print("timeout", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

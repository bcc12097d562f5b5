#!/usr/bin/python3
"""A VoIP peer on 127.0.0.1 for the tests. Usage: comm_voip_peer.py <target port> <unique id hex>.
Prints its port, then plays: a ping from a stranger, a runt, a connect with the established
byte, a voice datagram, a voice datagram from the stranger, and a disconnect; it prints every
reply it gets as hex."""
import socket
import struct
import sys
import time


def header(tag, talk, session, refused=0):
    return tag + bytes([talk]) + struct.pack(">II", session, refused)


def reply(sock, label):
    try:
        data, _ = sock.recvfrom(2048)
        print("%s %s" % (label, data.hex()), flush=True)
    except socket.timeout:
        print("%s none" % label, flush=True)


def main():
    target = ("127.0.0.1", int(sys.argv[1]))
    unique = bytes.fromhex(sys.argv[2])
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    for sock in (peer, stranger):
        sock.settimeout(2.0)
    print("port=%d" % peer.getsockname()[1], flush=True)
    time.sleep(0.2)
    stranger.sendto(header(b"PNG", 0, 0x11), target)
    reply(stranger, "stranger-ping")
    peer.sendto(b"MIC\x00\x01", target)
    peer.sendto(header(b"COb", 1, 0x22) + unique + b"\x01", target)
    time.sleep(0.2)
    peer.sendto(header(b"MIC", 1, 0x22) + b"voice!", target)
    time.sleep(0.2)
    stranger.sendto(header(b"MIC", 1, 0x22) + b"evil", target)
    reply(stranger, "stranger-mic")
    time.sleep(0.2)
    peer.sendto(header(b"DSC", 0, 0x22), target)
    time.sleep(0.2)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A second console on the emulated ad-hoc air, for the ad-hoc socket tests.

It stays in one group, announces it on the air (broadcasts to 127.255.255.255 on the air
port), answers scans, and echoes every datagram of its group that reaches its datagram port
as b"echo:<sender station>:" + payload, back to the sender's port. Everything stays on
127.0.0.0/8. It prints "READY" once it listens and stops on SIGTERM or after a minute.
"""
import argparse
import select
import socket
import struct
import sys
import time

HELLO_MAGIC = 0x41484C4F
DATA_MAGIC = 0x41484450
KIND_HELLO = 1
KIND_SCAN = 2


def parse_mac(text):
    return bytes(int(part, 16) for part in text.split(":"))


def station_of(mac):
    return "127.%d.%d.%d" % (mac[3], mac[4], mac[5])


def group_bytes(name):
    return name.encode()[:8].ljust(8, b"\0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--air-port", type=int, required=True)
    parser.add_argument("--mac", required=True)
    parser.add_argument("--group", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    mac = parse_mac(args.mac)
    group = group_bytes(args.group)
    station = station_of(mac)

    air = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    air.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    air.bind(("127.255.255.255", args.air_port))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sender.bind((station, 0))
    port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port.bind((station, args.port))

    hello = struct.pack("!IB", HELLO_MAGIC, KIND_HELLO) + mac + group

    def announce():
        sender.sendto(hello, ("127.255.255.255", args.air_port))

    announce()
    print("READY", flush=True)
    last = time.monotonic()
    end = last + 60
    while time.monotonic() < end:
        ready, _, _ = select.select([air, port], [], [], 0.05)
        if air in ready:
            frame = air.recv(64)
            if len(frame) == 19 and struct.unpack("!IB", frame[:5]) == (HELLO_MAGIC, KIND_SCAN):
                announce()
        if port in ready:
            frame, source = port.recvfrom(65535)
            if len(frame) < 20 or struct.unpack("!I", frame[:4])[0] != DATA_MAGIC:
                continue
            if frame[4:12] != group or not source[0].startswith("127."):
                continue
            reply = b"echo:" + source[0].encode() + b":" + frame[20:]
            header = struct.pack("!I", DATA_MAGIC) + group + mac + struct.pack("!H", args.port)
            port.sendto(header + reply, source)
        if time.monotonic() - last > 0.1:
            announce()
            last = time.monotonic()
    return 0


if __name__ == "__main__":
    sys.exit(main())

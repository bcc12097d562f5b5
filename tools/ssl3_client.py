#!/usr/bin/python3
"""A minimal SSL 3.0 client that checks the test server on its own.

usage: ssl3_client.py PORT [--suite 4|5] [--send TEXT]
Runs the handshake against 127.0.0.1:PORT (the server's certificate is not checked:
only the server's record and handshake bytes are), sends TEXT as one record and
prints what comes back, then sends a close notify.
"""
import argparse
import os
import socket

from ssl3_server import (ALERT, APPLICATION_DATA, CHANGE_CIPHER_SPEC, CLIENT_HELLO,
                         CLIENT_KEY_EXCHANGE, FINISHED, HANDSHAKE, SUITES, Connection, Rc4,
                         der_read, finished_body, handshake_message, ssl3_expand)


def public_key(cert):
    """(modulus, exponent) from a DER certificate's subject public key."""
    _, start, _ = der_read(cert, 0)
    _, pos, tbs_end = der_read(cert, start)
    elements = []
    while pos < tbs_end:
        tag, content, pos = der_read(cert, pos)
        elements.append((tag, content, pos))
    if elements[0][0] != 0x02:
        elements = elements[1:]
    _, content, end = elements[5]
    _, bits, _ = der_read(cert, der_read(cert, content)[2])
    key = cert[bits + 1:]
    _, seq, _ = der_read(key, 0)
    _, m, m_end = der_read(key, seq)
    _, e, e_end = der_read(key, m_end)
    return int.from_bytes(key[m:m_end], "big"), int.from_bytes(key[e:e_end], "big")


class Client(Connection):
    """The record code of the server with the roles of the keys exchanged."""

    def handshake_as_client(self, suite):
        self.client_random = os.urandom(32)
        hello = b"\x03\x00" + self.client_random + b"\x00" + b"\x00\x02" + suite.to_bytes(2, "big") + b"\x01\x00"
        self.send_handshake([handshake_message(CLIENT_HELLO, hello)])
        server_hello = self.read_handshake(2)
        self.server_random = server_hello[2:34]
        pos = 35 + server_hello[34]
        self.suite = int.from_bytes(server_hello[pos:pos + 2], "big")
        cert_message = self.read_handshake(11)
        cert = cert_message[6:6 + int.from_bytes(cert_message[3:6], "big")]
        self.read_handshake(14)
        modulus, exponent = public_key(cert)
        size = (modulus.bit_length() + 7) // 8
        pre_master = b"\x03\x00" + os.urandom(46)
        filler = bytes(b % 255 + 1 for b in os.urandom(size - 51))
        block = b"\x00\x02" + filler + b"\x00" + pre_master
        encrypted = pow(int.from_bytes(block, "big"), exponent, modulus).to_bytes(size, "big")
        self.send_handshake([handshake_message(CLIENT_KEY_EXCHANGE, encrypted)])
        self.master = ssl3_expand(pre_master, self.client_random, self.server_random, 48)
        _, mac_len, _ = SUITES[self.suite]
        keys = ssl3_expand(self.master, self.server_random, self.client_random, 2 * mac_len + 32)
        # The record code protects with server_mac and checks with client_mac.
        self.server_mac, self.client_mac = keys[:mac_len], keys[mac_len:2 * mac_len]
        self.write_record(CHANGE_CIPHER_SPEC, b"\x01")
        self.send_cipher, self.send_seq = Rc4(keys[2 * mac_len:2 * mac_len + 16]), 0
        self.send_handshake([handshake_message(FINISHED, finished_body(self.handshake, b"CLNT", self.master))])
        content_type, content = self.read_record()
        assert content_type == CHANGE_CIPHER_SPEC, content_type
        self.recv_cipher, self.recv_seq = Rc4(keys[2 * mac_len + 16:2 * mac_len + 32]), 0
        expected = finished_body(self.handshake, b"SRVR", self.master)
        assert self.read_handshake(FINISHED) == expected, "bad server finished"


def main():
    parser = argparse.ArgumentParser(description="SSL 3.0 test client")
    parser.add_argument("port", type=int)
    parser.add_argument("--suite", type=int, default=5, choices=sorted(SUITES))
    parser.add_argument("--send", default="hello")
    options = parser.parse_args()
    sock = socket.create_connection(("127.0.0.1", options.port), timeout=10)
    settings = argparse.Namespace(fault=None, trickle=False, split_handshake=False)
    client = Client(sock, settings, None, [])
    client.handshake_as_client(options.suite)
    client.write_record(APPLICATION_DATA, options.send.encode())
    content_type, content = client.read_record()
    print("suite %d type %d: %s" % (client.suite, content_type, content.decode(errors="replace")))
    client.write_record(ALERT, b"\x01\x00")
    content_type, content = client.read_record()
    print("closing record type %d: %s" % (content_type, content.hex()))
    sock.close()


if __name__ == "__main__":
    main()

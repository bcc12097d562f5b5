#!/usr/bin/python3
"""A small SSL 3.0 server (RSA key exchange, RC4 with SHA-1 or MD5) for tests.

usage: ssl3_server.py --cert CERT --key KEY [--chain CERT] [--port N] [--host ADDR]
                      [--suite 4|5] [--reply FILE] [--request-log FILE]
                      [--greeting-size N] [--fault NAME] [--trickle]
                      [--split-handshake] [--connections N] [--idle-exit SECONDS]

CERT and KEY are PEM or DER files as the openssl command writes them (the key
unencrypted, PKCS #1 or PKCS #8). The server listens on 127.0.0.1 (port 0 picks a
free one) and prints "PORT <n>" on its first output line. Each connection runs the
server side of the handshake and then:
  - echoes every application-data record back (default), or
  - with --reply, reads one HTTP request (header and Content-Length body), appends
    it to the request log, sends the reply file and closes with a close notify.
--greeting-size sends one application-data record of N pattern bytes right after
the handshake. --trickle writes the server's bytes one at a time. A client's close
notify is answered with one. The server stops after --connections connections, or
after --idle-exit seconds without a new one (default 20).

Faults (--fault), each breaking one step on purpose:
  suite-000a       the ServerHello picks suite 0x000A
  hello-version    the ServerHello says version 3.1
  record-version   the first record goes out with version 3.1 in its header
  cert-request     a CertificateRequest follows the Certificate
  ske-0, ske-1     a ServerKeyExchange whose body begins with 0 or 1
  short-cert-list  the certificate list length is shorter than the first certificate
  bad-finished     the server's Finished carries a wrong byte
Faults marked * act on the server's first application record (the greeting, the
first echo or the reply):
  flip-mac *       the last MAC byte of the record is changed
  short-mac *      the record is shorter than the MAC
  fatal-alert *    a fatal alert instead of the record
  warning-alert *  a warning alert (not close notify) instead of it
  close-notify     a close notify right after the handshake, then the socket closes
  extra-handshake * a HelloRequest handshake record instead of it
"""
import argparse
import base64
import hashlib
import os
import socket
import sys
import threading
import time

CHANGE_CIPHER_SPEC, ALERT, HANDSHAKE, APPLICATION_DATA = 20, 21, 22, 23
HELLO_REQUEST, CLIENT_HELLO, SERVER_HELLO = 0, 1, 2
CERTIFICATE, SERVER_KEY_EXCHANGE, CERTIFICATE_REQUEST = 11, 12, 13
SERVER_HELLO_DONE, CLIENT_KEY_EXCHANGE, FINISHED = 14, 16, 20
PAD1, PAD2 = b"\x36" * 48, b"\x5c" * 48
# suite id -> (digest, MAC length, pad length)
SUITES = {5: (hashlib.sha1, 20, 40), 4: (hashlib.md5, 16, 48)}
MAX_FRAGMENT = 16384 + 2048


class Rc4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.s, self.x, self.y = s, 0, 0

    def apply(self, data):
        s, x, y = self.s, self.x, self.y
        out = bytearray(data)
        for n in range(len(out)):
            x = (x + 1) & 255
            a = s[x]
            y = (y + a) & 255
            b = s[y]
            s[x], s[y] = b, a
            out[n] ^= s[(a + b) & 255]
        self.x, self.y = x, y
        return bytes(out)


def der_read(data, pos):
    """One DER element at pos: (tag, content start, content end)."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def der_integers(data, start, end):
    values = []
    while start < end:
        tag, content, start = der_read(data, start)
        values.append((tag, content, start))
    return values


def read_pem_or_der(path, label):
    raw = open(path, "rb").read()
    if not raw.startswith(b"-----BEGIN"):
        return raw
    lines = raw.decode().splitlines()
    body, inside = [], False
    for line in lines:
        if line.startswith("-----BEGIN") and label in line:
            inside = True
        elif line.startswith("-----END"):
            if inside:
                break
        elif inside:
            body.append(line)
    return base64.b64decode("".join(body))


def load_private_key(path):
    """(modulus, private exponent) of an RSA key in PKCS #1 or PKCS #8 form."""
    der = read_pem_or_der(path, "PRIVATE KEY")
    _, start, end = der_read(der, 0)
    items = der_integers(der, start, end)
    if len(items) == 3 and items[2][0] == 0x04:  # PKCS #8: version, algorithm, octet string
        _, content, stop = items[2]
        inner = der[content:stop]
        _, start, end = der_read(inner, 0)
        der, items = inner, der_integers(inner, start, end)
    numbers = [int.from_bytes(der[c:e], "big") for _, c, e in items]
    return numbers[1], numbers[3]


def ssl3_mac(digest, pad_len, secret, seq, content_type, content):
    header = seq.to_bytes(8, "big") + bytes([content_type]) + len(content).to_bytes(2, "big")
    inner = digest(secret + PAD1[:pad_len] + header + content).digest()
    return digest(secret + PAD2[:pad_len] + inner).digest()


def ssl3_expand(secret, first_random, second_random, size):
    out = b""
    i = 0
    while len(out) < size:
        label = bytes([ord("A") + i]) * (i + 1)
        inner = hashlib.sha1(label + secret + first_random + second_random).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:size]


def finished_body(handshake, sender, master):
    md5_inner = hashlib.md5(handshake + sender + master + PAD1).digest()
    sha_inner = hashlib.sha1(handshake + sender + master + PAD1[:40]).digest()
    return (hashlib.md5(master + PAD2 + md5_inner).digest() +
            hashlib.sha1(master + PAD2[:40] + sha_inner).digest())


def handshake_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


class ProtocolError(Exception):
    pass


class Connection:
    def __init__(self, sock, options, key, certs):
        self.sock, self.options, self.key, self.certs = sock, options, key, certs
        self.fault = options.fault
        self.handshake = b""
        self.suite = None
        self.send_cipher = self.recv_cipher = None
        self.send_seq = self.recv_seq = 0
        self.pending = []
        self.first_record = True

    # -- records ---------------------------------------------------------
    def write_record(self, content_type, content, mac_fault=None):
        fragment = content
        if self.send_cipher:
            digest, mac_len, pad_len = SUITES[self.suite]
            mac = ssl3_mac(digest, pad_len, self.server_mac, self.send_seq, content_type, content)
            if mac_fault == "flip":
                mac = mac[:-1] + bytes([mac[-1] ^ 0x01])
            fragment = content + mac
            if mac_fault == "short":
                fragment = fragment[:mac_len - 1]
            fragment = self.send_cipher.apply(fragment)
            self.send_seq += 1
        version = b"\x03\x00"
        if self.first_record and self.fault == "record-version":
            version = b"\x03\x01"
        self.first_record = False
        record = bytes([content_type]) + version + len(fragment).to_bytes(2, "big") + fragment
        self.send_bytes(record)

    def send_bytes(self, data):
        if not self.options.trickle:
            self.sock.sendall(data)
            return
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(0.001)

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def read_record(self):
        header = self.read_exact(5)
        content_type, version = header[0], header[1:3]
        length = int.from_bytes(header[3:5], "big")
        if version != b"\x03\x00" or length > MAX_FRAGMENT:
            raise ProtocolError("bad record header %s" % header.hex())
        fragment = self.read_exact(length)
        if self.recv_cipher:
            digest, mac_len, pad_len = SUITES[self.suite]
            fragment = self.recv_cipher.apply(fragment)
            if len(fragment) < mac_len:
                raise ProtocolError("record shorter than its MAC")
            content, mac = fragment[:-mac_len], fragment[-mac_len:]
            expected = ssl3_mac(digest, pad_len, self.client_mac, self.recv_seq, content_type, content)
            if mac != expected:
                raise ProtocolError("bad record MAC")
            self.recv_seq += 1
            fragment = content
        return content_type, fragment

    def read_handshake(self, expected_kind):
        while len(self.pending) < 4 or len(self.pending) < 4 + int.from_bytes(bytes(self.pending[1:4]), "big"):
            content_type, content = self.read_record()
            if content_type != HANDSHAKE:
                raise ProtocolError("expected a handshake record, got type %d" % content_type)
            self.pending.extend(content)
        length = int.from_bytes(bytes(self.pending[1:4]), "big")
        message = bytes(self.pending[:4 + length])
        del self.pending[:4 + length]
        if message[0] != expected_kind:
            raise ProtocolError("expected handshake %d, got %d" % (expected_kind, message[0]))
        self.handshake += message
        return message[4:]

    def send_handshake(self, messages):
        data = b"".join(messages)
        self.handshake += data
        if self.options.split_handshake:
            for message in messages:
                self.write_record(HANDSHAKE, message)
        else:
            self.write_record(HANDSHAKE, data)

    def send_alert(self, level, description):
        self.write_record(ALERT, bytes([level, description]))

    # -- handshake -------------------------------------------------------
    def run_handshake(self):
        hello = self.read_handshake(CLIENT_HELLO)
        if hello[0:2] != b"\x03\x00":
            raise ProtocolError("client hello version %s" % hello[0:2].hex())
        self.client_random = hello[2:34]
        pos = 35 + hello[34]
        suite_bytes = hello[pos + 2:pos + 2 + int.from_bytes(hello[pos:pos + 2], "big")]
        offered = [int.from_bytes(suite_bytes[i:i + 2], "big") for i in range(0, len(suite_bytes), 2)]
        wanted = [self.options.suite] if self.options.suite else list(SUITES)
        choices = [s for s in offered if s in wanted]
        if not choices:
            raise ProtocolError("no common suite in %s" % offered)
        self.suite = choices[0]
        self.server_random = os.urandom(32)
        chosen = 0x000A if self.fault == "suite-000a" else self.suite
        version = b"\x03\x01" if self.fault == "hello-version" else b"\x03\x00"
        session_id = os.urandom(32)
        server_hello = (version + self.server_random + bytes([len(session_id)]) + session_id +
                        chosen.to_bytes(2, "big") + b"\x00")
        cert_list = b"".join(len(c).to_bytes(3, "big") + c for c in self.certs)
        list_length = len(cert_list) - 4 if self.fault == "short-cert-list" else len(cert_list)
        messages = [handshake_message(SERVER_HELLO, server_hello),
                    handshake_message(CERTIFICATE, list_length.to_bytes(3, "big") + cert_list)]
        if self.fault == "cert-request":
            messages.append(handshake_message(CERTIFICATE_REQUEST, b"\x01\x01\x00\x00"))
        if self.fault in ("ske-0", "ske-1"):
            messages.append(handshake_message(SERVER_KEY_EXCHANGE, bytes([int(self.fault[-1])]) + b"\x00" * 8))
        messages.append(handshake_message(SERVER_HELLO_DONE, b""))
        self.send_handshake(messages)

        encrypted = self.read_handshake(CLIENT_KEY_EXCHANGE)
        modulus, private = self.key
        size = (modulus.bit_length() + 7) // 8
        if len(encrypted) != size:
            raise ProtocolError("key exchange of %d bytes for a %d-byte key" % (len(encrypted), size))
        block = pow(int.from_bytes(encrypted, "big"), private, modulus).to_bytes(size, "big")
        separator = block.find(b"\0", 2)
        if block[0:2] != b"\x00\x02" or separator < 10 or size - separator - 1 != 48:
            raise ProtocolError("bad key exchange padding")
        pre_master = block[separator + 1:]
        if pre_master[0:2] != b"\x03\x00":
            raise ProtocolError("pre-master secret version %s" % pre_master[0:2].hex())
        self.master = ssl3_expand(pre_master, self.client_random, self.server_random, 48)
        digest, mac_len, _ = SUITES[self.suite]
        keys = ssl3_expand(self.master, self.server_random, self.client_random, 2 * mac_len + 32)
        self.client_mac, self.server_mac = keys[:mac_len], keys[mac_len:2 * mac_len]
        client_key = keys[2 * mac_len:2 * mac_len + 16]
        server_key = keys[2 * mac_len + 16:2 * mac_len + 32]

        content_type, content = self.read_record()
        if content_type != CHANGE_CIPHER_SPEC or content != b"\x01":
            raise ProtocolError("expected ChangeCipherSpec")
        self.recv_cipher, self.recv_seq = Rc4(client_key), 0
        expected = finished_body(self.handshake, b"CLNT", self.master)
        if self.read_handshake(FINISHED) != expected:
            raise ProtocolError("bad client finished")

        self.write_record(CHANGE_CIPHER_SPEC, b"\x01")
        self.send_cipher, self.send_seq = Rc4(server_key), 0
        body = finished_body(self.handshake, b"SRVR", self.master)
        if self.fault == "bad-finished":
            body = body[:5] + bytes([body[5] ^ 0x80]) + body[6:]
        self.send_handshake([handshake_message(FINISHED, body)])

    # -- after the handshake ---------------------------------------------
    def first_application_record(self, content):
        faults = {"flip-mac": "flip", "short-mac": "short"}
        if self.fault in faults:
            self.write_record(APPLICATION_DATA, content, faults[self.fault])
            return False
        if self.fault == "fatal-alert":
            self.send_alert(2, 40)
            return False
        if self.fault == "warning-alert":
            self.send_alert(1, 100)
            return False
        if self.fault == "extra-handshake":
            self.write_record(HANDSHAKE, handshake_message(HELLO_REQUEST, b""))
            return False
        self.write_record(APPLICATION_DATA, content)
        return True

    def serve(self):
        self.run_handshake()
        if self.fault == "close-notify":
            self.send_alert(1, 0)
            return
        first = True
        if self.options.greeting_size:
            pattern = bytes((i * 7 + 3) & 255 for i in range(self.options.greeting_size))
            if not self.first_application_record(pattern):
                return
            first = False
        if self.options.reply:
            self.serve_reply(first)
        else:
            self.serve_echo(first)

    def read_application(self):
        while True:
            content_type, content = self.read_record()
            if content_type == APPLICATION_DATA:
                return content
            if content_type == ALERT:
                if content[:2] == b"\x01\x00":
                    self.send_alert(1, 0)
                raise EOFError
            raise ProtocolError("unexpected record type %d" % content_type)

    def serve_echo(self, first):
        while True:
            data = self.read_application()
            if first:
                if not self.first_application_record(data):
                    return
                first = False
            else:
                self.write_record(APPLICATION_DATA, data)

    def serve_reply(self, first):
        request = b""
        while not http_request_complete(request):
            request += self.read_application()
        if self.options.request_log:
            with open(self.options.request_log, "ab") as log:
                log.write(request)
        reply = open(self.options.reply, "rb").read()
        for start in range(0, max(len(reply), 1), 16384):
            piece = reply[start:start + 16384]
            if first:
                if not self.first_application_record(piece):
                    return
                first = False
            else:
                self.write_record(APPLICATION_DATA, piece)
        self.send_alert(1, 0)


def http_request_complete(request):
    end = request.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in request[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    return len(request) >= end + 4 + length


def handle(sock, options, key, certs):
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(options.idle_exit)
        try:
            Connection(sock, options, key, certs).serve()
        except (EOFError, ConnectionError, socket.timeout):
            pass
        except ProtocolError as error:
            print("ssl3_server: %s" % error, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description="SSL 3.0 test server")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--chain", action="append", default=[])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--suite", type=int, choices=sorted(SUITES))
    parser.add_argument("--reply")
    parser.add_argument("--request-log")
    parser.add_argument("--greeting-size", type=int, default=0)
    parser.add_argument("--fault")
    parser.add_argument("--trickle", action="store_true")
    parser.add_argument("--split-handshake", action="store_true")
    parser.add_argument("--connections", type=int, default=0)
    parser.add_argument("--idle-exit", type=float, default=20.0)
    options = parser.parse_args()
    if not options.host.startswith("127."):
        parser.error("the test server listens on loopback only")
    key = load_private_key(options.key)
    certs = [read_pem_or_der(path, "CERTIFICATE") for path in [options.cert] + options.chain]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.host, options.port))
    listener.listen(8)
    listener.settimeout(options.idle_exit)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    served = 0
    workers = []
    while not options.connections or served < options.connections:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        served += 1
        worker = threading.Thread(target=handle, args=(sock, options, key, certs), daemon=True)
        worker.start()
        workers.append(worker)
    for worker in workers:
        worker.join(options.idle_exit)
    listener.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A fake lobby redirector and lobby server for the tests, on 127.0.0.1 only.

usage: lobby_server.py [--password TEXT] [--account NAME] [--no-ticket] [--direct TEXT]
                       [--cert CERT --key KEY] [--idle-exit SECONDS]

The server ends when the process that started it ends, or after --idle-exit seconds.

It binds four consecutive ports P..P+3 and prints "PORT P":
  P    redirector, plain TCP
  P+1  redirector over SSL 3.0 (with --cert and --key, through ssl3_server.py)
  P+2  control: one JSON object per line in, one per line out
  P+3  lobby server
Packets: a 12-byte big-endian header {code, status, total length}, then a tag-field
body. The redirector hands out an 84-byte ticket on '@tic'; a connection whose first
packet is '?tic' with a known ticket runs the RC4+MD5-V2 cipher from then on.

Control operations ({"op": ...}); send and raw wait for the lobby connection numbered
"lobby" (1 unless given) to have come:
  send     {"packets": [[code, status, body], ...]} written to the lobby connection at once
           (status: 0, a number or a four-character code); "corrupt": true spoils the trailers
  raw      {"hex": h} bytes written to the lobby connection as they are
  drop     closes the lobby connection
  seen     {"code": c} the last packet with that code from the client:
           {"body": text, "length": body bytes, "status": n, "count": times seen,
            "conn": connections so far, "lobbies": lobby connections, "secure": SSL connections}
  silent   {"codes": [...]} commands left without a reply
Other lobby commands are answered with their own code, status 0 and their own body.
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HEADER = 12
TRAILER = 8


def code_of(text):
    return int.from_bytes(text.encode("latin-1"), "big")


def text_of(code):
    return code.to_bytes(4, "big").decode("latin-1")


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
        for k in range(len(out)):
            x = (x + 1) & 255
            y = (y + s[x]) & 255
            s[x], s[y] = s[y], s[x]
            out[k] ^= s[(s[x] + s[y]) & 255]
        self.x, self.y = x, y
        return bytes(out)


# -- tag fields ------------------------------------------------------------

def tag_parse(body):
    """KEY=VALUE fields; quoted values and %XX escapes decoded. Keys upper-cased."""
    fields = {}
    text = body.decode("latin-1") if isinstance(body, bytes) else body
    i, n = 0, len(text)
    while i < n:
        while i < n and ord(text[i]) <= 0x20:
            i += 1
        start = i
        while i < n and text[i] != "=" and ord(text[i]) > 0x20:
            i += 1
        key = text[start:i]
        if i >= n or text[i] != "=":
            continue
        i += 1
        if i < n and text[i] == '"':
            end = text.find('"', i + 1)
            end = n if end < 0 else end
            raw = text[i + 1:end]
            i = end + 1
        else:
            start = i
            while i < n and ord(text[i]) > 0x20:
                i += 1
            raw = text[start:i]
        fields[key.upper()] = raw
    return fields


def unescape(raw):
    out, i = bytearray(), 0
    data = raw.encode("latin-1")
    while i < len(data):
        if data[i] == 0x25 and i + 3 <= len(data):
            try:
                out.append(int(data[i + 1:i + 3], 16))
                i += 3
                continue
            except ValueError:
                pass
        out.append(data[i])
        i += 1
    return bytes(out)


def tag_string(value):
    out = ""
    for ch in value:
        if ch in '%"' or ord(ch) < 0x20 or ord(ch) >= 0x7F:
            out += "%%%02x" % ord(ch)
        else:
            out += ch
    return '"%s"' % out if (" " in value or "," in value) else out


def tag_binary(data):
    return "$" + data.hex()


def tag_body(pairs):
    return "\n".join("%s=%s" % (k, v) for k, v in pairs) + "\n"


# -- the password encoder's receiving side ---------------------------------

def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = 0xEDB88320 ^ (c >> 1) if c & 1 else c >> 1
        table.append(c)
    return table


CRC = crc_table()


def password_decode(encoded, key, passes=16):
    s = list(range(256))
    b = 0
    for i in range(passes * 256):
        c = s[i % 256]
        e = CRC[(b ^ key[i % len(key)]) & 0xFF] ^ (b >> 8)
        b = (e >> 8) ^ CRC[(e & 0xFF) ^ c]
        j = b & 0xFF
        s[i % 256], s[j] = s[j], s[i % 256]
    index, acc, r = 0, 0, 0
    text = ""
    for ch in encoded:
        acc = CRC[(acc & 0xFF) ^ s[index]] ^ (acc >> 8)
        index = (index + 1) & 255
        a = s[index]
        k = acc & 0xFF
        bb = s[k]
        s[index], s[k] = bb, a
        r ^= s[(a - bb) & 0xFF]
        v = 0x20 + ((ord(ch) - 0x20) - (r % 96)) % 96
        if v == 0x7F:
            return text
        text += chr(v)
    return None


# -- connections -----------------------------------------------------------

class PlainChannel:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def recv_exact(self, count):
        while len(self.buffer) < count:
            piece = self.sock.recv(65536)
            if not piece:
                raise EOFError
            self.buffer += piece
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, data):
        self.sock.sendall(data)


class SslChannel(PlainChannel):
    def __init__(self, sock, cert, key):
        super().__init__(sock)
        import ssl3_server
        options = argparse.Namespace(fault=None, trickle=False, split_handshake=False, suite=None)
        certs = [ssl3_server.read_pem_or_der(cert, "CERTIFICATE")]
        self.ssl = ssl3_server.Connection(sock, options, ssl3_server.load_private_key(key), certs)
        self.ssl.run_handshake()

    def recv_exact(self, count):
        while len(self.buffer) < count:
            self.buffer += self.ssl.read_application()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, data):
        self.ssl.write_record(23, data)


class Server:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.tickets = {}
        self.seen = {}
        self.connections = 0
        self.lobby = None
        self.lobbies = 0
        self.secure_connections = 0
        self.silent = set()

    # framing with the optional cipher
    def read_packet(self, conn):
        header = conn.channel.recv_exact(HEADER)
        if conn.recv_cipher:
            header = conn.recv_cipher.apply(header)
        code, status, length = (int.from_bytes(header[i:i + 4], "big") for i in (0, 4, 8))
        if length < HEADER or length > 32768:
            raise EOFError
        rest = conn.channel.recv_exact(length - HEADER)
        if conn.recv_cipher:
            rest = conn.recv_cipher.apply(rest)
            if hashlib.md5(header + rest[:-TRAILER]).digest()[:TRAILER] != rest[-TRAILER:]:
                raise EOFError
            rest = rest[:-TRAILER]
        return text_of(code), status, rest

    def packet(self, conn, code, status, body, corrupt=False):
        if isinstance(body, str):
            body = body.encode("latin-1") + b"\0"
        if isinstance(status, str):
            status = code_of(status)
        length = HEADER + len(body) + (TRAILER if conn.send_cipher else 0)
        data = code_of(code).to_bytes(4, "big") + int(status).to_bytes(4, "big") + length.to_bytes(4, "big") + body
        if conn.send_cipher:
            trailer = bytearray(hashlib.md5(data).digest()[:TRAILER])
            if corrupt:
                trailer[0] ^= 0x55
            data = conn.send_cipher.apply(data + bytes(trailer))
        return data

    def reply(self, conn, code, status, body):
        with conn.send_lock:
            conn.channel.send(self.packet(conn, code, status, body))

    def note(self, code, status, body):
        with self.lock:
            entry = self.seen.setdefault(code, {"count": 0})
            entry["count"] += 1
            entry["status"] = status
            entry["length"] = len(body)
            entry["body"] = (body[:-1] if body.endswith(b"\0") else body).decode("latin-1")

    def start_cipher(self, conn, body):
        key = self.tickets.get(bytes(body[:52]))
        if key is None:
            raise EOFError
        # The client sends with key bytes 0-15 and receives with 16-31.
        conn.recv_cipher = Rc4(key[:16])
        conn.send_cipher = Rc4(key[16:32])

    def serve(self, conn, lobby):
        first = True
        while True:
            code, status, body = self.read_packet(conn)
            self.note(code, status, body)
            if first and code == "?tic":
                self.start_cipher(conn, body)
                first = False
                continue
            first = False
            if code in self.silent:
                continue
            if lobby:
                self.lobby_command(conn, code, body)
            else:
                self.redirect_command(conn, code, body)

    def redirect_command(self, conn, code, body):
        if code == "@tic" and not self.options.no_ticket:
            ticket = os.urandom(84)
            with self.lock:
                self.tickets[ticket[32:]] = ticket[:32]
            self.reply(conn, "@tic", 0, ticket)
        elif code == "@dir":
            if self.options.direct is not None:
                pairs = [("DIRECT", "1"), ("DOWN", tag_string(self.options.direct))]
            else:
                pairs = [("ADDR", "127.0.0.1"), ("PORT", str(self.base + 3)), ("SESS", "4242"),
                         ("MASK", "ffffffff")]
            self.reply(conn, "@dir", 0, tag_body(pairs))

    def lobby_command(self, conn, code, body):
        fields = tag_parse(body.rstrip(b"\0"))
        if code == "skey":
            conn.session_key = os.urandom(16)
            self.reply(conn, "skey", 0, tag_body([("SKEY", tag_binary(conn.session_key)), ("DP", "test-dp")]))
        elif code == "news":
            self.reply(conn, "news", 0, tag_body([("TOSURL", "http://127.0.0.1/tos"), ("BUDDY_PORT", "1")]))
        elif code == "auth":
            self.auth(conn, fields)
        elif code == "pers":
            persona = unescape(fields.get("PERS", "")).decode("latin-1")
            self.reply(conn, "pers", 0, tag_body([("PERS", tag_string(persona)), ("A", "127.0.0.2"),
                                                  ("LA", "127.0.0.3"), ("LKEY", "lk-1")]))
        elif code != "~png":
            self.reply(conn, code, 0, body if body.endswith(b"\0") else body + b"\0")

    def auth(self, conn, fields):
        value = unescape(fields.get("PASS", "")).decode("latin-1")
        key = getattr(conn, "session_key", None)
        password = password_decode(value[1:], key) if value.startswith("~") and key else None
        name = unescape(fields.get("NAME", "")).decode("latin-1")
        if password is None or password != self.options.password or name != self.options.account:
            self.reply(conn, "auth", "pass", "")
            return
        self.reply(conn, "auth", 0, tag_body([("NAME", tag_string(name)), ("PERSONAS", "one,two")]))

    def run_connection(self, sock, lobby, secure):
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                channel = SslChannel(sock, self.options.cert, self.options.key) if secure else PlainChannel(sock)
            except Exception as error:  # a failed handshake ends the connection
                print("lobby_server: handshake failed: %r" % (error,), file=sys.stderr, flush=True)
                return
            conn = argparse.Namespace(channel=channel, send_cipher=None, recv_cipher=None, sock=sock,
                                      send_lock=threading.Lock())
            with self.lock:
                self.connections += 1
                self.secure_connections += 1 if secure else 0
                if lobby:
                    self.lobby = conn
                    self.lobbies += 1
            try:
                self.serve(conn, lobby)
            except (EOFError, OSError, ValueError):
                pass
            finally:
                with self.lock:
                    if self.lobby is conn:
                        self.lobby = None

    def current_lobby(self, request):
        """The lobby connection, once the request's count of lobby connections has come."""
        wanted = request.get("lobby", 1)
        for _ in range(250):
            with self.lock:
                if self.lobby is not None and self.lobbies >= wanted:
                    return self.lobby
            time.sleep(0.02)
        return None

    def control(self, request):
        try:
            return self.control_op(request)
        except OSError:
            return {"ok": False}

    def control_op(self, request):
        op = request.get("op")
        if op == "send":
            conn = self.current_lobby(request)
            if conn is None:
                return {"ok": False}
            corrupt = request.get("corrupt", False)
            data = b"".join(self.packet(conn, c, s, b.encode("latin-1") + b"\0", corrupt)
                            for c, s, b in request["packets"])
            with conn.send_lock:
                conn.channel.send(data)
            return {"ok": True}
        if op == "raw":
            conn = self.current_lobby(request)
            if conn is None:
                return {"ok": False}
            with conn.send_lock:
                conn.channel.send(bytes.fromhex(request["hex"]))
            return {"ok": True}
        if op == "drop":
            conn = self.lobby
            if conn is not None:
                conn.sock.shutdown(socket.SHUT_RDWR)
            return {"ok": conn is not None}
        if op == "seen":
            with self.lock:
                entry = dict(self.seen.get(request["code"], {"count": 0, "body": None, "status": 0}))
                entry["conn"] = self.connections
                entry["lobbies"] = self.lobbies
                entry["secure"] = self.secure_connections
            return entry
        if op == "silent":
            self.silent = set(request["codes"])
            return {"ok": True}
        return {"ok": False}

    def run_control(self, sock):
        with sock:
            reader = sock.makefile("r", encoding="latin-1")
            for line in reader:
                answer = self.control(json.loads(line))
                sock.sendall((json.dumps(answer) + "\n").encode("latin-1"))


def bind_ports():
    """Four consecutive free loopback ports."""
    for _ in range(200):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        base = probe.getsockname()[1]
        probe.close()
        if base + 3 > 65535:
            continue
        sockets = []
        try:
            for offset in range(4):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", base + offset))
                s.listen(8)
                sockets.append(s)
            return base, sockets
        except OSError:
            for s in sockets:
                s.close()
    raise SystemExit("no free ports")


def accept_loop(listener, handler):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handler, args=(sock,), daemon=True).start()


def watch_parent(idle_exit):
    """Ends the server once the test that started it is gone, or after idle_exit at most."""
    parent = os.getppid()
    waited = 0.0
    while os.getppid() == parent and waited < idle_exit:
        time.sleep(0.2)
        waited += 0.2
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="fake lobby server")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--account", default="tester")
    parser.add_argument("--no-ticket", action="store_true")
    parser.add_argument("--direct")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--idle-exit", type=float, default=120.0)
    options = parser.parse_args()
    server = Server(options)
    base, (redirector, secure, control, lobby) = bind_ports()
    server.base = base
    print("PORT %d" % base, flush=True)
    loops = [
        (redirector, lambda s: server.run_connection(s, False, False)),
        (secure, lambda s: server.run_connection(s, False, True)),
        (lobby, lambda s: server.run_connection(s, True, False)),
        (control, server.run_control),
    ]
    for listener, handler in loops:
        threading.Thread(target=accept_loop, args=(listener, handler), daemon=True).start()
    watch_parent(options.idle_exit)


if __name__ == "__main__":
    main()

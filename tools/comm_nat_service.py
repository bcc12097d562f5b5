#!/usr/bin/python3
"""A fake NAT helper service on 127.0.0.1 for the tests. The first lookup asks for a probe
block (two probes to its UDP port, plus an invalid block after it), the second answers with a
peer address; reports are taken with 200. Prints "ports=<udp> <http>", then a line per event:
"GET <path> <cookie>", "PROBE <text as repr>", "POST <path> <body as repr>". A datagram "quit"
ends it."""
import http.server
import socket
import sys
import threading

from peer_log import log

lookups = {"count": 0}


def make_handler(udp_port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, body):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            log("GET %s %s" % (self.path, self.headers.get("Cookie", "")))
            lookups["count"] += 1
            if lookups["count"] == 1:
                self.reply("status=probe\ntargetIP-0=127.0.0.1\ntargetPort-0=%d\ntag-0=t0\nsendCount-0=2\n\n"
                           "targetIP-1=127.0.0.1\ntargetPort-1=%d\ntag-1=t1\nsendCount-1=32\n" % (udp_port, udp_port))
            else:
                self.reply("status=success\npeerIP=10.1.2.3\npeerPort=4567\n")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            log("POST %s %r" % (self.path, body))
            self.reply("ok")
    return Handler


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(30.0)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(udp.getsockname()[1]))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    log("ports=%d %d" % (udp.getsockname()[1], server.server_port))
    try:
        while True:
            data, _ = udp.recvfrom(2048)
            if data.startswith(b"quit"):
                break
            log("PROBE %r" % data.decode(errors="replace"))
    except socket.timeout:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Test peer for the web-offer engine: a small HTTP/1.1 server on 127.0.0.1.

Usage: weboffer_server.py ROUTES LOG

ROUTES is a JSON object mapping a path (with or without its query) to
{"status": code, "body_hex": hex bytes} or {"hang": true} (the request is read
and never answered). Unknown paths answer 404. The text {PORT} in a body becomes the server's port. Every request is appended to LOG
as one JSON line {"method", "path", "body_hex"} before it is answered. The
port is printed on the first line of standard output.
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STOP = threading.Event()


def make_handler(routes, log_path, log_lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, body):
            with log_lock, open(log_path, "a", encoding="ascii") as log:
                log.write(json.dumps({"method": self.command, "path": self.path, "body_hex": body.hex()}) + "\n")

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            self.record(body)
            route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
            if route is not None and route.get("hang"):
                STOP.wait(60)
                return
            status = route["status"] if route else 404
            data = bytes.fromhex(route["body_hex"]) if route else b"not found"
            data = data.replace(b"{PORT}", str(self.server.server_address[1]).encode())
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        do_GET = answer
        do_POST = answer

    return Handler


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        routes = json.load(source)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(routes, sys.argv[2], threading.Lock()))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scripted HTTP server for tests: exact reply bytes, one script per connection.

usage: http_test_server.py SCRIPT [--port N] [--request-log FILE] [--idle-exit SECONDS]

SCRIPT is a JSON file: a list with one entry per accepted connection, in order.
Each entry is a list of exchanges; an exchange reads one request (header and
Content-Length body), appends it to the request log as a line "<connection> <length>"
followed by the request's bytes, then acts:
  {"reply": TEXT}                 sends TEXT (latin-1)
  {"reply": TEXT, "split": N}     sends it N bytes at a time with 5 ms pauses
  {"hold": true}                  sends nothing and waits until the client closes
  {"close_before_reply": true}    closes without replying
"{port}" in a reply stands for the server's own port (for redirect targets).
After the last exchange the connection is closed, unless the last exchange has
"keep": true, in which case the server waits for the client to close or send a
request that the script no longer answers (it is then closed).
The server listens on 127.0.0.1 and prints "PORT <n>" first; it stops once every
scripted connection has ended, or after --idle-exit seconds without one (default 20).
"""
import argparse
import json
import socket
import threading
import time


def read_request(sock, pending):
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in pending[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip() or b"0")
            total = end + 4 + length
            if len(pending) >= total:
                return pending[:total], pending[total:]
        piece = sock.recv(65536)
        if not piece:
            return None, pending
        pending += piece


def send(sock, text, split):
    data = text.encode("latin-1")
    if not split:
        sock.sendall(data)
        return
    for start in range(0, len(data), split):
        sock.sendall(data[start:start + split])
        time.sleep(0.005)


def wait_for_close(sock):
    while sock.recv(65536):
        pass


def serve(sock, index, exchanges, log, lock, port):
    pending = b""
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for exchange in exchanges:
                request, pending = read_request(sock, pending)
                if request is None:
                    return
                if log:
                    with lock, open(log, "ab") as out:
                        out.write(b"%d %d\n" % (index, len(request)) + request)
                if exchange.get("close_before_reply"):
                    return
                if exchange.get("hold"):
                    wait_for_close(sock)
                    return
                send(sock, exchange["reply"].replace("{port}", str(port)), exchange.get("split", 0))
            if exchanges and exchanges[-1].get("keep"):
                read_request(sock, pending)
        except (ConnectionError, socket.timeout):
            pass


def main():
    parser = argparse.ArgumentParser(description="scripted HTTP test server")
    parser.add_argument("script")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--request-log")
    parser.add_argument("--idle-exit", type=float, default=20.0)
    options = parser.parse_args()
    with open(options.script) as source:
        script = json.load(source)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(8)
    listener.settimeout(options.idle_exit)
    port = listener.getsockname()[1]
    print("PORT %d" % port, flush=True)
    lock = threading.Lock()
    workers = []
    for index, exchanges in enumerate(script):
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        sock.settimeout(options.idle_exit)
        worker = threading.Thread(target=serve, args=(sock, index, exchanges, options.request_log, lock, port),
                                  daemon=True)
        worker.start()
        workers.append(worker)
    for worker in workers:
        worker.join(options.idle_exit)
    listener.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Stand-in error tracker: receives Sentry-protocol envelopes and stores them for tests.

Usage:
  /usr/bin/python3 tracker.py --listen HOST:PORT --store DIR
                              [--cert PEM --key PEM] [--delay SECONDS]
                              [--status CODE | --close] [--ready-file PATH]

  --listen      address and port to listen on (e.g. 127.0.0.4:443)
  --store       directory that receives one pair of files per POST, numbered in arrival
                order: NNNN.envelope (the raw body) and NNNN.json (method, path, headers)
  --cert/--key  serve HTTPS with this certificate and key; plain HTTP without them
  --delay       wait this many seconds before answering (the envelope is stored first)
  --status      answer with this status instead of 200 (e.g. 429, 500)
  --close       close the connection without any answer
  --ready-file  written (with the port) once the server listens
  --verbose     log each request on standard error

POST /api/<digits>/envelope/ is answered 200 with {"id": "<event_id>"}; any other path is
stored as well and answered 404. Files appear atomically (written, then renamed).
Runs until killed.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import re

ENVELOPE_PATH = re.compile(r"^/api/[0-9]+/envelope/$")


def main():
    parser = argparse.ArgumentParser(description="stand-in error tracker")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--delay", type=float, default=0.0)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--status", type=int, default=200)
    mode.add_argument("--close", action="store_true")
    parser.add_argument("--ready-file")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    host, _, port = args.listen.rpartition(":")
    os.makedirs(args.store, exist_ok=True)
    counter = {"next": 1}
    lock = threading.Lock()

    def store(method, path, headers, body):
        with lock:
            number = counter["next"]
            counter["next"] += 1
        base = os.path.join(args.store, "%04d" % number)
        meta = {"method": method, "path": path, "headers": [[k, v] for k, v in headers.items()]}
        for suffix, data in ((".envelope", body), (".json", json.dumps(meta).encode())):
            with open(base + suffix + ".tmp", "wb") as f:
                f.write(data)
            os.rename(base + suffix + ".tmp", base + suffix)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def do_POST(self):
            body = self.read_body()
            store("POST", self.path, self.headers, body)
            if args.delay:
                time.sleep(args.delay)
            if args.close:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            status = args.status if ENVELOPE_PATH.match(self.path) else 404
            answer = b"{}"
            if status == 200:
                event_id = body.split(b"\n", 1)[0]
                try:
                    answer = json.dumps({"id": json.loads(event_id).get("event_id")}).encode()
                except ValueError:
                    pass
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, fmt, *fmt_args):
            if args.verbose:
                sys.stderr.write("tracker: " + (fmt % fmt_args) + "\n")

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 128  # many machines may report at once
        daemon_threads = True
        allow_reuse_address = True

        def server_bind(self):
            # No reverse look-up of the host name: it hangs without a resolver.
            socket.socket.bind(self.socket, self.server_address)
            self.server_address = self.socket.getsockname()
            self.server_name, self.server_port = self.server_address[0], self.server_address[1]

    server = Server((host.strip("[]"), int(port)), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(args.ready_file + ".tmp", args.ready_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An HTTP(S) server that misbehaves on request, standing in for a download site or API.

  fault_server.py --listen 127.0.0.3:443 [--tls CERT KEY] --config FILE [--log FILE]

FILE is JSON, read again on every request, mapping a path to the answers for each method:
  {"/f": {"HEAD": [answer, ...], "GET": [answer, ...]}}
The n-th request for a path and method gets the n-th answer; the last one repeats. An answer:
  status         status code (default 200); reason: reason phrase (default the standard one)
  body           text of the body, or body_size: that many pattern bytes (byte i is i % 251),
                 or body_file: the content of that file
  content_length an announced length different from the body's, or "none" to announce none
                 (the body then ends when the connection closes)
  headers        extra headers, e.g. {"Location": "/elsewhere"}
  cut_after      send only this many body bytes, then drop the connection
  stall_after    send this many body bytes, then wait stall_seconds (default 3600) before the rest
  stall_before   wait this many seconds before answering at all (any method)
  endless        after the body, send pattern bytes until the client hangs up (no length)
  gzip           send the body (endless included) gzip-compressed, "Content-Encoding: gzip"
  zeros          with gzip: the body, or the endless rest, is zero bytes (a gzip bomb)
  trickle        send the body one byte at a time, this many seconds apart
  trickle_headers send the status line, then a header byte this many seconds apart, without end
  trickle_status send the status line itself a byte at a time, this many seconds apart, without end
A path missing from FILE answers 404. Every request is appended to the log as one JSON line:
  {"method": ..., "path": ..., "user_agent": ... or null}
"""
import argparse
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib

from backend import trickle_headers  # the same never-ending headers as the backend's

counters = {}
counters_lock = threading.Lock()


def pattern(size):
    block = bytes(i % 251 for i in range(251))
    whole, rest = divmod(size, 251)
    return block * whole + block[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fault-server"
    sys_version = ""

    def log_message(self, *args):
        pass

    def answer_for(self, method):
        with open(self.server.config_path) as f:
            config = json.load(f)
        path = self.path.split("?", 1)[0]
        answers = config.get(path, {}).get(method)
        if not answers:
            return {"status": 404, "body": "not found\n"}
        with counters_lock:
            n = counters.get((path, method), 0)
            counters[(path, method)] = n + 1
        return answers[min(n, len(answers) - 1)]

    def record(self, method):
        if self.server.log_path:
            line = json.dumps({"method": method, "path": self.path,
                               "user_agent": self.headers.get("User-Agent")})
            with open(self.server.log_path, "a") as f:
                f.write(line + "\n")

    def serve(self, method):
        self.record(method)
        a = self.answer_for(method)
        if "stall_before" in a:
            time.sleep(a["stall_before"])
        if "body_file" in a:
            with open(a["body_file"], "rb") as f:
                body = f.read()
        elif "body_size" in a:
            body = bytes(a["body_size"]) if a.get("zeros") else pattern(a["body_size"])
        else:
            body = a.get("body", "").encode()
        status = a.get("status", 200)
        if "trickle_headers" in a or "trickle_status" in a:
            trickle_headers(self, status, a.get("trickle_headers", a.get("trickle_status")),
                            status_line="trickle_status" in a)
            return
        if "reason" in a:
            self.send_response_only(status, a["reason"])
        else:
            self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        for name, value in a.get("headers", {}).items():
            self.send_header(name, value)
        if a.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        length = a.get("content_length", len(body))
        if a.get("endless") or a.get("gzip"):
            length = "none"
        if length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if method == "HEAD":
            return
        if a.get("endless") or a.get("gzip") or "trickle" in a:
            self.stream(a, body)
            return
        if "cut_after" in a:
            self.wfile.write(body[:a["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "stall_after" in a:
            self.wfile.write(body[:a["stall_after"]])
            self.wfile.flush()
            time.sleep(a.get("stall_seconds", 3600))
            body = body[a["stall_after"]:]
        self.wfile.write(body)

    def stream(self, a, body):
        """The body as the misbehaving answers send it: compressed, a byte at a time, without
        end; stops when the client hangs up."""
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31) if a.get("gzip") else None
        block = bytes(1 << 16) if a.get("zeros") else pattern(1 << 16)

        def send(data, flush=False):
            if compressor is not None:
                data = compressor.compress(data) + (compressor.flush(zlib.Z_SYNC_FLUSH) if flush else b"")
            if data:
                self.wfile.write(data)
                self.wfile.flush()

        try:
            if "trickle" in a:
                for i in range(len(body)):
                    send(body[i:i + 1], flush=True)
                    time.sleep(a["trickle"])
            else:
                send(body)
            while a.get("endless"):
                send(block)
            if compressor is not None:
                self.wfile.write(compressor.flush())
        except OSError:
            pass  # the client hung up: the end of every endless answer
        self.close_connection = True

    def do_GET(self):
        self.serve("GET")

    def do_HEAD(self):
        self.serve("HEAD")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.serve("POST")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are what this server is for.
        pass

    def server_bind(self):
        # Skip HTTPServer's reverse lookup of the address: it may wait on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--config", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.config_path = args.config
    server.log_path = args.log
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

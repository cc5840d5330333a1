#!/usr/bin/python3
"""An https proxy (TLS between client and proxy) that tunnels CONNECT requests; without --tls, a
plain http proxy that does the same.

  https_proxy.py --listen 127.0.0.2:3128 [--tls CERT KEY] [--log FILE]

Each CONNECT whose TLS handshake with the client succeeded (if any) is logged as one JSON line
{"method": "CONNECT", "path": "host:port", "user_agent": ...}, then the target is dialled and
bytes are relayed both ways until either side closes. Any other request is answered 405.
"""
import argparse
import json
import socket
import socketserver
import ssl
import sys
import threading


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        if self.server.context:
            try:
                client = self.server.context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # a client that does not trust us: no tunnel
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        agent = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("user-agent:")), None)
        if self.server.log_path:
            with self.server.lock, open(self.server.log_path, "a") as f:
                f.write(json.dumps({"method": method, "path": target, "user_agent": agent}) + "\n")
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
            upstream.settimeout(None)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        back.start()
        relay(client, upstream)
        back.join()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--log")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.context = None
    if args.tls:
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(args.tls[0], args.tls[1])
    server.log_path = args.log
    server.lock = threading.Lock()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

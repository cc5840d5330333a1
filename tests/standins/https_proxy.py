#!/usr/bin/python3
"""An https proxy (TLS between client and proxy) that tunnels CONNECT requests; without --tls, a
plain http proxy that does the same.

  https_proxy.py --listen 127.0.0.2:3128 [--tls CERT KEY | --intercept CERT KEY] [--log FILE]

Each CONNECT whose TLS handshake with the client succeeded (if any) is logged as one JSON line
{"method": "CONNECT", "path": "host:port", "user_agent": ...}, then the target is dialled and
bytes are relayed both ways until either side closes. Any other request is answered 405.

With --intercept (a plain http proxy), it inspects TLS as a corporate middlebox does: it answers
the client's handshake inside the tunnel itself with CERT (of a CA the machines trust), opens its
own TLS connection to the target, and relays the decrypted bytes. Each request it reads in the
clear is logged as {"method": "INTERCEPTED", "path": "<request line>"}, and a client that ends the
handshake as {"method": "REFUSED", "path": "host:port"}.
"""
import argparse
import json
import select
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
        if self.server.intercept:
            self.intercept(client, upstream, host, target)
            return
        back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        back.start()
        relay(client, upstream)
        back.join()


    def log(self, method, path):
        if self.server.log_path:
            with self.server.lock, open(self.server.log_path, "a") as f:
                f.write(json.dumps({"method": method, "path": path, "user_agent": None}) + "\n")

    def intercept(self, client, upstream, host, target):
        try:
            client = self.server.intercept.wrap_socket(client, server_side=True)
        except (ssl.SSLError, OSError):
            self.log("REFUSED", target)
            return
        outward = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        outward.check_hostname = False
        outward.verify_mode = ssl.CERT_NONE
        outward.set_alpn_protocols(["http/1.1"])
        upstream = outward.wrap_socket(upstream, server_hostname=host)
        first = True
        # One thread: an ssl socket is not read and written from two threads at once.
        while True:
            readable, _, _ = select.select([client, upstream], [], [], 60)
            if not readable:
                return
            for side in readable:
                other = upstream if side is client else client
                try:
                    data = side.recv(65536)
                    while data and side.pending():
                        data += side.recv(side.pending())
                except (ssl.SSLError, OSError):
                    return
                if not data:
                    return
                if side is client and first:
                    first = False
                    self.log("INTERCEPTED", data.split(b"\r\n", 1)[0].decode("latin-1"))
                other.sendall(data)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--intercept", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--log")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.context = None
    if args.tls:
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(args.tls[0], args.tls[1])
    server.intercept = None
    if args.intercept:
        server.intercept = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.intercept.load_cert_chain(args.intercept[0], args.intercept[1])
        server.intercept.set_alpn_protocols(["http/1.1"])
    server.log_path = args.log
    server.lock = threading.Lock()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Stand-in for the backend API in tests: a small scriptable HTTPS service.

Command line (run with /usr/bin/python3, which has python3-cryptography):

  backend.py --cert API.pem --key API.key --ca-cert CA.pem --ca-key CA.key
             [--address 127.0.0.2] [--port 443] [--plain]
             [--otp OTP]...               valid OTPs (default: none is valid)
             [--record FILE]              one JSON line per request:
                                          {"method","path","headers":[[name,value]...],"body"}
             [--activate-on-enrol]        a machine is activated as soon as it enrols
             [--cert-days N]              certificates issued are valid for N days (30)
             [--activate-after N]         activate after N latest-certificate requests of
                                          an enrolled machine answered 404
             [--script PATH=STEP,STEP...] answers for the next requests to PATH, in order;
                                          STEP: a status code (empty body), "close" (drop
                                          the connection without answer), "stall" (accept
                                          and never answer), "normal" (usual behaviour)
             [--behaviour FILE]           JSON {PATH: [STEP, ...]} read at start, a STEP
                                          being a string as above or an object:
                                          {"status": 200, "body": "...", "body_size": N (N "x"),
                                           "content_type": "...",
                                           "headers": {"Name": "value"}, "gzip": true,
                                           "corrupt_gzip": true, "location": "URL",
                                           "action": "close" | "stall" | "normal",
                                           "truncate": true (announce more than is sent),
                                           "retry_after_in": S (a Retry-After HTTP-date S
                                           seconds after the answer, made as it is sent),
                                           "trickle": S (send the body a byte every S seconds),
                                           "trickle_headers": S (send the status line, then a
                                           header byte every S seconds, never ending them),
                                           "trickle_status": S (the status line itself a
                                           byte every S seconds, never ending it)}
                                          "normal" answers of the latest certificate may also
                                          carry "fields": {KEY: VALUE} replacing members of
                                          the answer, and "foreign_key": true to certify a
                                          key other than the submitted CSR's
             [--ready-file FILE]          written once the socket listens
             [--cert-from N CERT KEY]     from the N-th TLS handshake on, present this chain
                                          instead (a middlebox that starts to intercept)

Normal behaviour:
  GET /                              200 "ok"
  POST /agent/agent/                 201 when "Authorization" is "OTP <valid otp>" and the
                                     body is a JSON submission with a CSR whose signature
                                     verifies; 401 " denied\\n" for a bad OTP; 400 otherwise
  GET /agent/agent/<id>/certs/latest/
                                     404 until <id> is activated, then 200 application/json
                                     {"certificate_id", "full_ca_chain", "certificate", "ca",
                                     "server"}: a certificate for the submitted CSR's key,
                                     common name <id>, signed by the CA given
  POST /_control/activate/<id>       activates <id> (for tests that drive activation)
  anything else                      404
"""

import argparse
import datetime
import email.utils
import gzip
import http.server
import itertools
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ENROL_PATH = "/agent/agent/"


class Backend:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.scripts = {}
        self.csrs = {}  # machine id -> CSR
        self.activated = set()
        self.not_found_count = {}
        if args.behaviour:
            with open(args.behaviour) as f:
                for path, steps in json.load(f).items():
                    self.scripts.setdefault(path, []).extend(steps)
        for item in args.script:
            path, _, steps = item.partition("=")
            self.scripts.setdefault(path, []).extend(s for s in steps.split(",") if s)
        with open(args.ca_cert, "rb") as f:
            self.ca_pem = f.read()
        self.ca_cert = x509.load_pem_x509_certificate(self.ca_pem)
        with open(args.ca_key, "rb") as f:
            self.ca_key = serialization.load_pem_private_key(f.read(), password=None)

    def next_step(self, path):
        with self.lock:
            steps = self.scripts.get(path)
            if not steps:
                return None
            step = steps.pop(0)
        if isinstance(step, str):
            if step.isdigit():
                return {"status": int(step)}
            return {"action": step}
        return step

    def record(self, entry):
        if not self.args.record:
            return
        with self.lock, open(self.args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def issue(self, machine_id, foreign_key=False):
        """A certificate for the machine's submitted key, or (foreign_key) for a key of no one's."""
        csr = self.csrs[machine_id]
        public_key = csr.public_key()
        if foreign_key:
            public_key = ec.generate_private_key(ec.SECP256R1()).public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, machine_id)]))
            .issuer_name(self.ca_cert.subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=self.args.cert_days))
            .sign(self.ca_key, hashes.SHA256())
        )
        return cert.public_bytes(serialization.Encoding.PEM).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-backend"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        backend = self.server.backend
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        backend.record(
            {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
        )
        if backend.args.delay:
            time.sleep(backend.args.delay)
        step = backend.next_step(path)
        if step is None or step.get("action") == "normal":
            status, content_type, payload = self.normal(path, body, step or {})
            self.answer(status, payload, content_type)
            return
        action = step.get("action")
        if action == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if action == "stall":
            time.sleep(step.get("seconds", 3600))
            self.close_connection = True
            return
        if "trickle_headers" in step or "trickle_status" in step:
            trickle_headers(self, step.get("status", 200), step.get("trickle_headers", step.get("trickle_status")),
                            status_line="trickle_status" in step)
            return
        headers = dict(step.get("headers", {}))
        if "retry_after_in" in step:
            headers["Retry-After"] = email.utils.formatdate(time.time() + step["retry_after_in"], usegmt=True)
        if "location" in step:
            headers["Location"] = step["location"]
        self.answer(
            step.get("status", 200),
            b"x" * step["body_size"] if "body_size" in step else step.get("body", "").encode(),
            step.get("content_type"),
            headers,
            gzip_body=step.get("gzip", False),
            corrupt_gzip=step.get("corrupt_gzip", False),
            truncate=step.get("truncate", False),
            trickle=step.get("trickle"),
        )

    def normal(self, path, body, step=None):
        backend = self.server.backend
        if self.command == "GET" and path == "/":
            return 200, "text/plain", b"ok"
        if self.command == "POST" and path == ENROL_PATH:
            return self.enrol(body)
        if self.command == "POST" and path.startswith("/_control/activate/"):
            with backend.lock:
                backend.activated.add(urllib.parse.unquote(path[len("/_control/activate/"):]))
            return 200, "text/plain", b"activated"
        prefix, suffix = "/agent/agent/", "/certs/latest/"
        if self.command == "GET" and path.startswith(prefix) and path.endswith(suffix):
            machine_id = urllib.parse.unquote(path[len(prefix):-len(suffix)])
            with backend.lock:
                enrolled = machine_id in backend.csrs
                if enrolled and machine_id not in backend.activated:
                    count = backend.not_found_count.get(machine_id, 0)
                    after = backend.args.activate_after
                    if after is not None and count >= after:
                        backend.activated.add(machine_id)
                    else:
                        backend.not_found_count[machine_id] = count + 1
                active = enrolled and machine_id in backend.activated
            if not active:
                return 404, "application/json", b'{"detail":"Not found."}'
            answer = {
                "certificate_id": "cert-" + machine_id,
                "full_ca_chain": backend.ca_pem.decode(),
                "certificate": backend.issue(machine_id, foreign_key=(step or {}).get("foreign_key", False)),
                "ca": backend.ca_pem.decode(),
                "server": "standin",
            }
            answer.update((step or {}).get("fields", {}))
            return 200, "application/json", json.dumps(answer).encode()
        return 404, "text/plain", b"not found"

    def enrol(self, body):
        backend = self.server.backend
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("OTP ") or auth[4:] not in backend.args.otp:
            return 401, "text/plain", b" denied\n"
        try:
            submission = json.loads(body)
            machine_id = submission["machine_id"]
            csr = x509.load_pem_x509_csr(submission["csr"].encode())
            if not csr.is_signature_valid:
                raise ValueError("bad signature")
        except (ValueError, KeyError, TypeError):
            return 400, "text/plain", b"invalid submission"
        with backend.lock:
            backend.csrs[machine_id] = csr
            if backend.args.activate_on_enrol:
                backend.activated.add(machine_id)
        return 201, "application/json", b'{"status":"enrolled"}'

    def answer(self, status, payload, content_type=None, headers=None, gzip_body=False,
               corrupt_gzip=False, truncate=False, trickle=None):
        if gzip_body or corrupt_gzip:
            payload = gzip.compress(payload)
            if corrupt_gzip:
                payload = payload[:10] + b"\xff" * 8 + payload[18:]
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if gzip_body or corrupt_gzip:
            self.send_header("Content-Encoding", "gzip")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        announced = len(payload) + (100 if truncate else 0)
        if self.command != "HEAD" or payload:
            self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command != "HEAD" and status not in (204, 304):
            if trickle is None:
                self.wfile.write(payload)
                return
            try:
                for i in range(len(payload)):
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
            except OSError:
                pass  # the client gave up


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many machines may connect at once (the fleet benchmark): socketserver's backlog of 5 would
    # drop their connection attempts, and each retry costs a client one to three seconds.
    request_queue_size = 128

    def server_bind(self):
        # No reverse lookup of the address (HTTPServer's getfqdn may hang without DNS).
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped connections are part of the tests



def trickle_headers(handler, status, seconds, status_line=False):
    """Answers on `handler` (an http.server handler) with the status line, then one header byte
    every `seconds`: headers that never end. With `status_line`, the status line itself comes a
    byte at a time and never ends. Stops when the client hangs up."""
    handler.close_connection = True
    line = b"HTTP/1.1 %d %s" % (status, handler.responses[status][0].encode())
    first, rest = (line[:1], line[1:]) if status_line else (line + b"\r\nX-Trickle: ", b"")
    try:
        handler.wfile.write(first)
        handler.wfile.flush()
        while True:
            time.sleep(seconds)
            handler.wfile.write(rest[:1] or b"a")
            rest = rest[1:]
            handler.wfile.flush()
    except OSError:
        pass  # the client gave up


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--ca-cert", required=True)
    parser.add_argument("--ca-key", required=True)
    parser.add_argument("--otp", action="append", default=[])
    parser.add_argument("--record")
    parser.add_argument("--activate-on-enrol", action="store_true")
    parser.add_argument("--activate-after", type=int)
    parser.add_argument("--cert-days", type=int, default=30, help="validity of the certificates issued")
    parser.add_argument("--script", action="append", default=[])
    parser.add_argument("--behaviour")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to wait before answering each request (a slow backend)")
    parser.add_argument("--ready-file")
    parser.add_argument("--cert-from", nargs=3, metavar=("N", "CERT", "KEY"),
                        help="from the N-th TLS handshake on, present this chain (a middlebox that "
                             "starts to intercept during a run)")
    args = parser.parse_args()

    server = Server((args.address, args.port), Handler)
    server.backend = Backend(args)
    serve(server, args)


def serve(server, args):
    """Serves over TLS (unless args.plain) after noting readiness in args.ready_file."""
    if not getattr(args, "plain", False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["http/1.1"])
        if getattr(args, "cert_from", None):
            later = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            later.load_cert_chain(args.cert_from[1], args.cert_from[2])
            later.set_alpn_protocols(["http/1.1"])
            handshakes = itertools.count(1)

            def choose_chain(connection, server_name, current):
                if next(handshakes) >= int(args.cert_from[0]):
                    connection.context = later

            context.sni_callback = choose_chain
        # The handshake runs in the request's thread, so a stalled client blocks no one.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

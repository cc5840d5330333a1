"""The installer against peers that try to turn it against the machine: redirects from https to
plain http, answers without end (plain or as a gzip bomb), answers that trickle a byte at a
time, refusals with huge bodies, a TLS 1.2 site that renegotiates on the connection kept from
the HEAD request, and https proxies with a trusted and an untrusted certificate. Each case
checks the console, the log, the exit status, the files left (an earlier updater intact, no
temporary file) and that the OTP is nowhere.

Cases whose limits are long (the overall limit of one attempt, retry pauses) run the divided
build. The proxy cases with a trusted proxy run whichever installer ORVEX_SETUP names, so that
release/check runs them with the release file:

    /usr/bin/python3 -m unittest -v test_hostile_peers      (in tests/faults)
"""

import json
import os
import re
import unittest

import faults
from faults import (ATTEMPT_LINE, CERTS_PATH, ENROL_PATH, LOG_FILE, OLD, UPDATER_PATH, UPDATER_URL,
                    UPDATER_URL_PATH, FaultChecks, backend, download_site, fault_download, machine_file,
                    run, scenario, secret_pattern, tracker, written_by)

API = "https://api.orvexagent.example"
DOWNLOAD_ROOT = "https://download.orvexagent.example/"
ENROLLING = "Error enrolling the new machine: "
CHECKING = "Panic while checking for agent activation: "
SETUP = "Error setting up periodic update & beaconing: "
UNREACHABLE = "Connectivity requirements not met for these hostnames: "
HOOK = "Failed to fire hook: "
RENEWAL_REFUSED = CHECKING + "Received a not valid return code from renew service: "
ONE_ATTEMPT = [ATTEMPT_LINE.pattern]
UPDATER = {"body_file": faults.harness.test_updater()}
UPDATER_SIZE = len(faults.updater_bytes())
OLD_UPDATER = [machine_file(UPDATER_PATH, OLD["updater"], 0o700)]
MIB = 1 << 20
# Gzip of zero bytes without end: a few kilobytes on the wire, any size once decoded.
GZIP_BOMB = {"endless": True, "gzip": True, "zeros": True}
JSON = {"Content-Type": "application/json"}
# The fast build's overall limit of one attempt: five minutes divided by 100, but 20 s at least.
FAST_ATTEMPT_LIMIT = "20s"
# The fast build's limit on the headers of an answer: a minute divided by 100, but 5 s at least.
FAST_HEADER_LIMIT = "5s"
HEADERS_TRICKLE = 'Get "%s": no complete headers within %s' % (UPDATER_URL, FAST_HEADER_LIMIT)


def fault_backend(enrol=None, certs=None):
    """The fault server as the backend API: its root answers 200, an enrolment is accepted
    unless `enrol` says else, and the certificate is not issued yet unless `certs` says else."""
    config = {"/": {"GET": [{"body": "ok"}]},
              ENROL_PATH: {"POST": enrol or [{"status": 201, "body": "{}"}]},
              CERTS_PATH: {"GET": certs or [{"status": 404}]}}
    return {"kind": "fault", "name": "backend", "address": "127.0.0.2", "cert": "api", "config": config}


def renegotiating_download():
    program = os.environ.get("ORVEX_RENEGOTIATING_SERVER") or os.path.join(
        os.path.dirname(faults.harness.default_installer()), "tests", "standins", "orvex-renegotiating-server")
    return {"kind": "renegotiating", "name": "renegotiating_download", "address": "127.0.0.3",
            "cert": "download", "program": os.path.abspath(program),
            "serve": {UPDATER_URL_PATH: faults.harness.test_updater()}}


def https_proxy(cert):
    return {"kind": "proxy", "name": "proxy", "address": "127.0.0.2", "port": 3128, "cert": cert}


PROXY = "https://api.orvexagent.example:3128"


def attempt_line(text):
    """A failed attempt's line on standard error with exactly this error text."""
    return ATTEMPT_LINE.pattern.replace("(.+)", re.escape(text))


def redirect_to_http(path):
    return [{"status": 302, "headers": {"Location": "http://download.orvexagent.example" + path}}]


def refused_redirect(method, url, target):
    return '%s "%s": redirect to "%s" refused: only https is allowed' % (method, url, target)


# A refusal whose body is just under the in-memory bound: quoted, it would make one log record
# larger than the whole log file may be.
LONG_REFUSAL = ("denied " + "y" * 1016 + "\n") * 1000


def quoted(text, limit):
    """`text` as the installer quotes a peer's text: its line breaks shown as escapes (the only
    control characters these cases send), cut after `limit` bytes as shown."""
    shown, read = "", 0
    for c in text:
        escaped = "\\n" if c == "\n" else c
        if len(shown) + len(escaped) > limit:
            return shown + " [cut after %d of %d bytes]" % (read, len(text))
        shown, read = shown + escaped, read + 1
    return shown


QUOTED_REFUSAL = quoted(LONG_REFUSAL.strip(), 64 * 1024)

# A CA chain that is no certificate: the whole answer is quoted, in part. Each '<' takes six
# bytes in a log record ("\u003c"), so the answer whole would make a record of about 6 MB.
ANGLES_CHAIN = "<" * 1000000
QUOTED_ANSWER = re.compile("^" + re.escape(CHECKING + "Received no valid CA chain from renew service: {")
                           + ".{65535}" + re.escape(" [cut after 65536 of ") + "\\d+ bytes\\]$")

# Redirects whose URL carries the OTP, as it is or percent-encoded, in the query, a path
# segment or the fragment: quoted with the OTP redacted. Nothing may reach plain http.
PLAIN_API = fault_download(name="plain_api", address="127.0.0.2", port=80, cert=None)
OTP_ENCODED = "".join("%%%02X" % b for b in faults.OTP.encode())
PLAIN_API_URL = "http://api.orvexagent.example"


def enrol_redirect(location, status=302):
    return [{"status": status, "headers": {"Location": location}}]


def refused_enrolment(target):
    return refused_redirect("Post", API + ENROL_PATH, target)


# After an https redirect to a port where nothing listens: the transport failure names the
# URL it failed on, three attempts (the divided build waits its pauses).
AWAY = "https://api.orvexagent.example:4443/agent/agent/?token="
AWAY_FAILURE = 'Post "%s[redacted]": dial tcp 127.0.0.2:4443: connect: connection refused' % AWAY

# A reason phrase that would set the terminal's title, clear it, change its colours (also by a
# C1 CSI) and fill 100 KB of each line: shown escaped and cut to 256 bytes, wherever it goes.
HOSTILE_REASON = "\x1b]0;owned\x07\x1b[2J\x1b[31m\x9bred " + "y" * 100000
SHOWN_REASON = (re.escape("\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m\\x9bred ") + "y+" +
                re.escape(" [cut after ") + r"\d+" + re.escape(" of %d bytes]" % len(HOSTILE_REASON)))
HOSTILE_GET = [{"status": 503, "reason": HOSTILE_REASON, "headers": {"Retry-After": "1"}},
               {"status": 404, "reason": HOSTILE_REASON}]
# Room for the rest of a line or record around a shown reason phrase.
SHORT_LINE = 1024

# (name, services, fast, machine, fatal message (None: the installation completes), standard
# error lines, what is left: "nothing" enrolled, "enrolled", "old updater" intact, "installed").
CASES = [
    # Code root runs is never fetched over plain http: HEAD and GET alike.
    ("download_head_redirects_to_http",
     [backend(), fault_download(updater_head=redirect_to_http(UPDATER_URL_PATH)),
      fault_download(name="plain_download", port=80, cert=None), tracker()], False, OLD_UPDATER,
     SETUP + refused_redirect("Head", UPDATER_URL, "http://download.orvexagent.example" + UPDATER_URL_PATH),
     [], "old updater"),
    # The probe decides on the status: a root page without end cannot hold the check.
    ("probe_root_endless", [backend(), fault_download(root=[{"endless": True}]), tracker()], False, [], None, [],
     "installed"),
    ("probe_root_gzip_bomb", [backend(), fault_download(root=[GZIP_BOMB]), tracker()], False, [], None, [],
     "installed"),
    # The download stops where the announced size ends: the disk is never filled.
    ("download_longer_than_announced",
     [backend(), fault_download(updater_get=[dict(UPDATER, endless=True)]), tracker()], False, OLD_UPDATER,
     SETUP + "download of %s stopped: the answer is longer than the announced %d bytes" % (UPDATER_URL, UPDATER_SIZE),
     [], "old updater"),
    ("download_gzip_bomb", [backend(), fault_download(updater_get=[GZIP_BOMB]), tracker()], False, OLD_UPDATER,
     SETUP + "download of %s stopped: the answer is longer than the announced %d bytes" % (UPDATER_URL, UPDATER_SIZE),
     [], "old updater"),
    ("download_endless_without_size",
     [backend(), fault_download(updater_head=[{"content_length": "none"}], updater_get=[{"endless": True}]),
      tracker()], False, OLD_UPDATER,
     SETUP + "download of %s stopped: no size was announced and the answer is longer than the limit of 256 MiB"
     % UPDATER_URL, [], "old updater"),
    ("download_announces_too_much",
     [backend(), fault_download(updater_head=[{"content_length": 300 * MIB}]), tracker()], False, OLD_UPDATER,
     SETUP + "download of %s refused: the announced size of %d bytes is more than the limit of 256 MiB"
     % (UPDATER_URL, 300 * MIB), [], "old updater"),
    # Backend answers kept in memory are bounded after decoding; a refusal is quoted in part.
    ("enrolment_refusal_too_large", [fault_backend(enrol=[{"status": 403, "body_size": 2 * MIB}]), download_site(),
                                     tracker()], False, [],
     ENROLLING + 'Post "%s%s": answer larger than 1 MiB, not read further' % (API, ENROL_PATH), ONE_ATTEMPT,
     "nothing"),
    ("certificate_gzip_bomb", [fault_backend(certs=[dict(GZIP_BOMB, headers=JSON)]), download_site(), tracker()],
     False, [], CHECKING + 'Get "%s%s": answer larger than 1 MiB, not read further' % (API, CERTS_PATH),
     ONE_ATTEMPT, "enrolled"),
    ("certificate_refusal_quoted_in_part",
     [fault_backend(certs=[{"status": 403, "body": LONG_REFUSAL}]), download_site(), tracker()], False, [],
     RENEWAL_REFUSED + QUOTED_REFUSAL, [], "enrolled"),
    ("certificate_chain_quoted_in_part",
     [backend(activated=True, behaviour={CERTS_PATH: [{"action": "normal", "fields": {"full_ca_chain": ANGLES_CHAIN}}]}),
      download_site(), tracker()], False, [], QUOTED_ANSWER, [], "enrolled"),
    # The OTP in a redirect's URL is redacted wherever the URL is quoted.
    ("enrolment_redirect_otp_in_query",
     [fault_backend(enrol=enrol_redirect(PLAIN_API_URL + "/agent/agent/?otp=" + faults.OTP)), PLAIN_API,
      download_site(), tracker()], False, [],
     ENROLLING + refused_enrolment(PLAIN_API_URL + "/agent/agent/?otp=[redacted]"),
     [attempt_line(refused_enrolment(PLAIN_API_URL + "/agent/agent/?otp=[redacted]"))], "nothing"),
    ("enrolment_redirect_otp_encoded_in_path",
     [fault_backend(enrol=enrol_redirect(PLAIN_API_URL + "/agent/" + OTP_ENCODED + "/")), PLAIN_API,
      download_site(), tracker()], False, [],
     ENROLLING + refused_enrolment(PLAIN_API_URL + "/agent/[redacted]/"),
     [attempt_line(refused_enrolment(PLAIN_API_URL + "/agent/[redacted]/"))], "nothing"),
    ("enrolment_redirect_otp_in_fragment",
     [fault_backend(enrol=enrol_redirect(PLAIN_API_URL + "/agent/agent/#token=" + faults.OTP, 307)), PLAIN_API,
      download_site(), tracker()], False, [],
     ENROLLING + refused_enrolment(PLAIN_API_URL + "/agent/agent/#token=[redacted]"),
     [attempt_line(refused_enrolment(PLAIN_API_URL + "/agent/agent/#token=[redacted]"))], "nothing"),
    ("enrolment_https_redirect_otp_then_fails",
     [fault_backend(enrol=enrol_redirect(AWAY + faults.OTP, 307)), download_site(), tracker()], True, [],
     ENROLLING + AWAY_FAILURE, [attempt_line(AWAY_FAILURE)] * 3, "nothing"),
    # The backend knows the OTP from the enrolment: its later answers are quoted without it.
    ("certificate_refusal_echoes_otp",
     [fault_backend(certs=[{"status": 403, "body": "otp %s or %s refused" % (faults.OTP, OTP_ENCODED)}]),
      download_site(), tracker()], False, [], RENEWAL_REFUSED + "otp [redacted] or [redacted] refused", [],
     "enrolled"),
    # The certificate and the CA chain the agent will trust never cross the network in clear.
    ("certificate_redirects_to_http",
     [fault_backend(certs=[{"status": 302, "headers": {"Location": PLAIN_API_URL + CERTS_PATH}}]), PLAIN_API,
      download_site(), tracker()], False, [],
     CHECKING + refused_redirect("Get", API + CERTS_PATH, PLAIN_API_URL + CERTS_PATH),
     [attempt_line(refused_redirect("Get", API + CERTS_PATH, PLAIN_API_URL + CERTS_PATH))], "enrolled"),
    # A byte now and then defeats the stall limit, not the overall limit of an attempt.
    ("enrolment_trickles",
     [fault_backend(enrol=[{"status": 201, "body": "x" * 1000, "trickle": 0.25}]), download_site(), tracker()],
     True, [],
     ENROLLING + 'Post "%s%s": no complete answer within %s' % (API, ENROL_PATH, FAST_ATTEMPT_LIMIT),
     [attempt_line('Post "%s%s": no complete answer within %s' % (API, ENROL_PATH, FAST_ATTEMPT_LIMIT))] * 3,
     "nothing"),
    # Headers a byte at a time, never ending: each GET attempt ends at the header limit, not at
    # the half hour a whole body may take.
    ("download_trickles_headers",
     [backend(), fault_download(updater_get=[{"trickle_headers": 0.25}], name="slow_site"),
      tracker()], True, OLD_UPDATER,
     SETUP + HEADERS_TRICKLE, [], "old updater"),
    # A peer's reason phrase reaches the wait line, the record and the report shown, never raw.
    ("download_reason_phrase_hostile", [backend(), fault_download(updater_get=HOSTILE_GET), tracker()], False,
     OLD_UPDATER, re.compile("^" + re.escape(SETUP + "not-2xx response during GET request to %s: 404 " % UPDATER_URL)
                             + SHOWN_REASON + "$"),
     [r"^\S+ \S+ ERROR \S+ Get %s: 503 %s, retrying in \S+ \(Retry-After\)$"
      % (re.escape('"%s"' % UPDATER_URL), SHOWN_REASON)], "old updater"),
    # The same behind an https proxy, the status line itself never ending: the proxy's answer
    # to CONNECT is no answer, and the tunnelled one is held to the header limit too.
    ("download_trickles_status_line_behind_proxy",
     [backend(), fault_download(updater_get=[{"trickle_status": 0.25}], name="slow_site"), tracker(),
      https_proxy("api")], True, OLD_UPDATER,
     SETUP + HEADERS_TRICKLE, [], "old updater"),
    # The TLS 1.2 site renegotiates on the connection the HEAD request opened; the handshake
    # watch of the transfer that opened it is gone by then (the sanitizer build checks that
    # nothing writes to it: see RENEGOTIATION_ENV).
    ("download_renegotiates", [backend(), renegotiating_download(), tracker()], False, OLD_UPDATER, None, [],
     "installed"),
]

# A returned function's stack frame stays poisoned, so a callback that writes to a transfer
# that is gone is reported (the sanitizer build; other builds ignore the variable).
RENEGOTIATION_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                            "detect_stack_use_after_return=1"]))}

# Every connection goes through an https proxy named in the environment, verified like the
# servers: (name, proxy certificate, environment, machine). Only the variables for https URLs
# apply (HTTPS_PROXY or https_proxy, else ALL_PROXY or all_proxy).
ROOTS_ELSEWHERE = [{"rename": "/etc/ssl/certs/ca-certificates.crt", "to": "/etc/pki/tls/certs/ca-bundle.crt"}]
PROXY_CASES = [
    ("proxy_trusted", "api", {"HTTPS_PROXY": PROXY}, []),
    ("proxy_trusted_all_proxy", "api", {"ALL_PROXY": PROXY, "HTTP_PROXY": "https://127.0.0.9:1"}, []),
    # The machine's roots at the RHEL path only: a proxy must be trusted through them as well,
    # not through a path built into libcurl (the release file has none).
    ("proxy_trusted_roots_elsewhere", "api", {"https_proxy": PROXY}, ROOTS_ELSEWHERE),
    ("proxy_untrusted", "untrusted", {"HTTPS_PROXY": PROXY}, []),
]


# The environment of the cases that need one.
CASE_ENV = {"download_renegotiates": RENEGOTIATION_ENV,
            "download_trickles_status_line_behind_proxy": {"HTTPS_PROXY": PROXY}}


def scenarios():
    specs = []
    for name, services, fast, machine, _, _, _ in CASES:
        specs.append(scenario(name, [run(env=CASE_ENV.get(name))], fast=fast, services=services, machine=machine))
    for name, cert, env, machine in PROXY_CASES:
        untrusted = cert == "untrusted"
        specs.append(scenario(name, [run(env=env)], fast=untrusted, machine=machine,
                              services=[backend(), download_site(), tracker(), https_proxy(cert)]))
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class HostilePeerTest(FaultChecks):
    def test_each_peer_fails_only_its_request(self):
        for name, _, _, _, message, stderr, left in CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assertFalse(run.timed_out, outcome.diagnostics())
                if message is None:
                    self.assertEqual(run.status, 0, outcome.diagnostics())
                    self.assertEqual(run.stderr, "")
                    self.assertEqual(run.messages[-1], "First update result: updater ran\n")
                else:
                    self.assert_fatal_end(outcome, 0, message, stderr)
                self.check_left(run, left)
                self.assert_every_run_clean(outcome)

    def test_headers_that_never_end_fail_every_attempt_of_the_download(self):
        for name in ("download_trickles_headers", "download_trickles_status_line_behind_proxy"):
            with self.subTest(name):
                run = self.outcome(name).runs[0]
                requests = [r["method"] for r in run.requests["slow_site"] if r["path"] == UPDATER_URL_PATH]
                self.assertEqual(requests, ["HEAD"] + ["GET"] * 4)
        proxied = self.outcome("download_trickles_status_line_behind_proxy").runs[0]
        self.assertIn("download.orvexagent.example:443", {r["path"] for r in proxied.requests["proxy"]})

    def test_a_refusal_is_quoted_in_part_and_the_log_keeps_its_records(self):
        for name, whole in (("certificate_refusal_quoted_in_part", len(LONG_REFUSAL.strip())),
                            ("certificate_chain_quoted_in_part", None)):
            with self.subTest(name):
                run = self.outcome(name).runs[0]
                last = run.records[-1]["msg"]
                self.assertLess(len(last), 70 * 1024)
                self.assertRegex(last, r" \[cut after \d+ of %s bytes\]$" % (whole or r"\d+"))
                # One log file, never rotated away by a single record.
                backups = [p for p in run.tree if p.startswith(os.path.dirname(LOG_FILE) + "/") and p != LOG_FILE]
                self.assertEqual(backups, [])

    def test_the_otp_sent_back_is_in_no_encoding_anywhere(self):
        # assert_every_run_clean looks for the OTP as it is; a peer may send it back encoded,
        # and the console, the log, the tree and the reports may each keep it in another form.
        otp = secret_pattern(faults.OTP)
        for name, *_ in CASES:
            with self.subTest(name):
                run = self.outcome(name).runs[0]
                for where, content in written_by(run):
                    found = otp.search(content)
                    self.assertIsNone(found, "%s holds %r" % (where, found and found.group()))
                if "otp" in name:
                    self.assertIn("[redacted]", run.stdout)

    def test_a_hostile_reason_phrase_is_shown_short_and_never_raw(self):
        """Its escape sequences reach neither standard error, nor the log, nor a report as bytes
        a terminal acts on (once a record's JSON is decoded as a reader does), nor its 100 KB."""
        run = self.outcome("download_reason_phrase_hostile").runs[0]
        raw = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
        self.assertIsNone(raw.search(run.stderr))
        self.assertLess(max(len(line) for line in run.stderr.splitlines()), SHORT_LINE)
        records = [json.loads(line) for line in (run.file(LOG_FILE) or b"").decode().splitlines()]
        self.assertIn("404", records[-1]["msg"])
        for record in records:
            self.assertIsNone(raw.search(record["msg"]), record["msg"][:200])
            self.assertLess(len(record["msg"]), SHORT_LINE)
        # The report is the record (checked with the case's fatal end): small as well.
        self.assertEqual(len(run.raw_envelopes), 1)
        self.assertLess(len(run.raw_envelopes[0]), 16 * 1024)

    def test_the_renegotiation_happens_on_the_connection_kept_from_the_head_request(self):
        run = self.outcome("download_renegotiates").runs[0]
        requests = [r for r in run.requests["renegotiating_download"] if r["path"] == UPDATER_URL_PATH]
        self.assertEqual([(r["method"], r["renegotiated"]) for r in requests], [("HEAD", False), ("GET", True)])
        self.assertEqual(requests[0]["connection"], requests[1]["connection"])

    def test_https_proxies_are_verified_against_the_machines_roots(self):
        for name, cert, env, _ in PROXY_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                tunnels = {r["path"] for r in run.requests["proxy"]}
                if cert == "untrusted":
                    # No request passes a proxy that fails verification; the check names both.
                    self.assertEqual(run.status, 1, outcome.diagnostics())
                    self.assertEqual(run.messages[-1], UNREACHABLE + API + ", " + DOWNLOAD_ROOT)
                    self.assertEqual(tunnels, set())
                    self.assertEqual(run.raw_envelopes, [])
                    for line in run.stderr.splitlines():
                        self.assertTrue(line.startswith(HOOK), line)
                else:
                    self.assertEqual(run.status, 0, outcome.diagnostics())
                    self.assert_installed(run)
                    self.assertEqual(tunnels, {"api.orvexagent.example:443", "download.orvexagent.example:443"})
                self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()

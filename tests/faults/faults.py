"""Host side of the fault matrix: builds fault scenarios, runs them in parallel sandboxes with
tests/faults/fault_inside.py, and holds the checks every case shares (whole files, no
temporary files left, private modes, the OTP nowhere).

Programs under test come from the environment as for tests/e2e (ORVEX_SETUP, ORVEX_SETUP_FAST,
ORVEX_TEST_UPDATER). Scenarios whose waits would be long (retry pauses, stalls of 120 s) run
the build whose time limits are divided by 100; the others run the default build.
"""

import base64
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
from checks import ScenarioChecks, compact, new_state  # noqa: E402,F401
from harness import (CONNECTIVITY_LINE, ETC, LOG_FILE, SERVICE_UNIT, STATE_FILE, TIMER_UNIT,  # noqa: E402,F401
                     UPDATER_PATH, UPDATER_URL)

INSIDE = os.path.join(HERE, "fault_inside.py")
PAGE = 4096

# A distinctive OTP, searched for in every output, file and report afterwards.
OTP = "Fault-Otp-5b1e-Kq73"
INSTALL = ["-uninteractive", "-otp", OTP]
MACHINE_ID = harness.expected_machine_id()
CERTS_PATH = "/agent/agent/%s/certs/latest/" % MACHINE_ID
ENROL_PATH = "/agent/agent/"
UPDATER_URL_PATH = "/linux/orvexagent/quality/orvexagent-updater.bin"
SYSTEMCTL_CALLS = ["daemon-reload", "enable orvex-agent-updater.timer", "start orvex-agent-updater.timer"]
ALREADY_PRESENT = "Machine state already present with id: " + MACHINE_ID
# What the test updater says when it runs as the first update.
FIRST_UPDATE = "First update result: updater ran\n"
TEMP_FILE = re.compile(r"/\.[^/]*\.tmp-[^/]*$")
# One failed attempt of a backend request on standard error.
ATTEMPT_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ERROR \S+ (.+), Attempt ([123])$")


def secret_pattern(secret):
    """The secret in any encoding a peer or a writer could give it: each character as it is,
    percent-encoded or as a JSON escape, hexadecimal digits in either case, in any mix."""
    def hex_of(c):  # either case
        return b"".join(b"[%s%s]" % (d.lower(), d.upper()) for d in re.findall(b".", b"%02x" % c))

    forms = [b"(?:%s|%%%s|\\\\u00%s)" % (re.escape(bytes([c])), hex_of(c), hex_of(c)) for c in secret.encode()]
    return re.compile(b"".join(forms))


def written_by(run):
    """(where, bytes) of everything a run wrote or sent: its console, each file of the machine
    it left (a compressed log backup decompressed) and each report the tracker received."""
    found = [("stdout", run.stdout.encode()), ("stderr", run.stderr.encode())]
    for path, entry in sorted(run.tree.items()):
        content = run.file(path) if entry["type"] == "file" else None
        if content is None:
            continue
        if path.endswith(".gz"):
            try:
                content = gzip.decompress(content)
            except (OSError, EOFError):
                pass  # a partial backup is searched as it is
        found.append((path, content))
    found += [("report %d" % i, raw) for i, raw in enumerate(run.raw_envelopes)]
    return found


def updater_bytes():
    with open(harness.test_updater(), "rb") as f:
        return f.read()


def machine_file(path, content, mode=0o644):
    return {"file": path, "content": base64.b64encode(content).decode(), "mode": mode}


def backend(**options):
    service = {"kind": "backend", "name": "backend", "address": "127.0.0.2", "cert": "api", "otps": [OTP]}
    service.update(options)
    return service


def download_site():
    """nginx serving the test updater: the download site when nothing is to go wrong there."""
    return {"kind": "download", "name": "download", "address": "127.0.0.3",
            "updater_program": harness.test_updater()}


def fault_download(updater_head=None, updater_get=None, root=None, cert="download", **extra):
    """The fault server as the download site: its root answers 200 unless `root` says else, and
    the updater URL answers the given HEAD and GET sequences (default: the test updater)."""
    whole = {"body_file": harness.test_updater()}
    config = {"/": {"GET": root or [{"body": "download site\n"}]},
              UPDATER_URL_PATH: {"HEAD": updater_head or [whole], "GET": updater_get or [whole]}}
    service = {"kind": "fault", "name": "download", "address": "127.0.0.3", "cert": cert, "config": config}
    service.update(extra)
    return service


def tracker(**options):
    service = {"kind": "tracker", "name": "tracker", "address": "127.0.0.4", "cert": "errors"}
    service.update(options)
    return service


def fault_tracker(answers, cert="errors"):
    """The fault server in the tracker's place, answering the envelope POSTs in turn."""
    return {"kind": "fault", "name": "tracker", "address": "127.0.0.4", "cert": cert,
            "config": {"/api/42/envelope/": {"POST": answers}}}


def scenario(name, runs, *, fast=False, services=None, machine=(), systemctl=None, umask=0o022, installer=None,
             pin_pki=False):
    """services: the stand-ins (default: backend, nginx download site, tracker); a missing
    service refuses connections. installer: another program than the default or fast build's;
    pin_pki: make the chains of tests/sandbox/make-pin-pki."""
    if services is None:
        services = [backend(), download_site(), tracker()]
    if installer is None:
        installer = harness.fast_installer() if fast else harness.default_installer()
    return {"name": name, "installer": installer, "services": list(services), "machine": list(machine),
            "systemctl": systemctl or {}, "umask": umask, "runs": runs, "pin_pki": pin_pki}


def run(args=INSTALL, stdin=None, timeout=harness.RUN_TIMEOUT, kill_when=None, settle=0.3, env=None, **console):
    """env: variables added to the installer's environment; console: the console options of
    tests/faults/fault_inside.py (stdout, stderr, signal_at, cwd, core_limit)."""
    spec = {"args": list(args), "stdin": stdin, "timeout": timeout, "kill_when": kill_when, "settle": settle,
            "env": env or {}}
    spec.update(console)
    return spec


class FaultRun(harness.RunResult):
    def __init__(self, data):
        super().__init__(data)
        self.killed = data.get("killed", False)
        self.cwd_entries = data.get("cwd_entries")
        self.requests = {name: [json.loads(line) for line in lines if line.strip().startswith("{")]
                         for name, lines in data.get("requests", {}).items()}
        self.raw_requests = data.get("requests", {})


class FaultOutcome(harness.Outcome):
    def __init__(self, data):
        super().__init__(data)
        self.runs = [FaultRun(r) for r in data["runs"]]


def run_scenario(spec):
    with tempfile.TemporaryDirectory(prefix="orvex-faults-") as work:
        scenario_path = os.path.join(work, "scenario.json")
        outcome_path = os.path.join(work, "outcome.json")
        with open(scenario_path, "w") as f:
            json.dump(spec, f)
        sandbox = subprocess.run(
            [harness.SANDBOX_RUN, "--bind", work, "--", harness.PYTHON, INSIDE, scenario_path, outcome_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=harness.SOURCE_DIR)
        if not os.path.exists(outcome_path):
            raise RuntimeError("scenario %s left no outcome (sandbox status %d):\n%s"
                               % (spec["name"], sandbox.returncode, sandbox.stdout.decode(errors="replace")))
        with open(outcome_path) as f:
            return FaultOutcome(json.load(f))


def run_scenarios(specs):
    # ORVEX_FAULTS_ONLY: a regular expression over scenario names.
    specs = harness.select_scenarios(specs, "ORVEX_FAULTS_ONLY", lambda pattern, name: re.search(pattern, name))
    return harness.run_scenarios(specs, run=run_scenario)


class FaultChecks(ScenarioChecks):
    OUTCOMES = {}

    def check_left(self, run, left):
        """What a case leaves behind: "nothing" (no state, CSR or key), "enrolled" (the state,
        no certificate), "old updater" (the prepared updater untouched, no unit registered) or
        a complete installation."""
        if left == "nothing":
            for name in (".machine_state", "agent.csr", "agent.key"):
                self.assertFalse(run.exists(ETC + name), name)
        elif left == "enrolled":
            self.assertEqual(run.state(), new_state())
            self.assertFalse(run.exists(ETC + "agent.pem"))
        elif left == "old updater":
            self.assertEqual(run.file(UPDATER_PATH), OLD["updater"])
            self.assertEqual(run.mode(UPDATER_PATH), 0o700)
            self.assertEqual(run.systemctl, [])
        else:
            self.assert_installed(run)

    def assert_every_run_clean(self, outcome):
        """What holds after every run of every case: no temporary file of ours anywhere, each
        file of the agent whole, the OTP nowhere, and, after a completed installation, a tree
        that no one but root may write."""
        for i, run in enumerate(outcome.runs):
            if not run.killed:
                self.assertEqual([p for p in run.tree if TEMP_FILE.search(p)], [], "run %d" % i)
            self.assert_whole_files(run)
            if run.status == 0:
                self.assert_private_tree(run)
        self.assert_secret_nowhere(outcome, OTP)
        for i, run in enumerate(outcome.runs):
            for name, lines in run.raw_requests.items():
                if name.startswith("plain"):
                    self.assertEqual(lines, [], "nothing reaches the plain http listener %s" % name)

    def assert_whole_files(self, run):
        """The state file, the key, the certificate and the updater are each either absent or
        a complete file: a prepared earlier version, or one the installer wrote in full."""
        state = run.file(STATE_FILE)
        if state is not None:
            value = json.loads(state)
            self.assertEqual(list(value), ["MachineID", "Enabled", "Name", "UpdateChannel"])
        key = run.file(ETC + "agent.key")
        if key is not None and key != OLD["key"]:
            self.assertRegex(key, rb"^-----BEGIN RSA PRIVATE KEY-----\n[A-Za-z0-9+/=\n]{3000,}-----END RSA PRIVATE KEY-----\n$")
            self.assertEqual(run.mode(ETC + "agent.key"), 0o600)
        pem = run.file(ETC + "agent.pem")
        if pem is not None and pem != OLD["pem"]:
            self.assertRegex(pem, rb"^-----BEGIN CERTIFICATE-----\n(.|\n)+-----END CERTIFICATE-----\n\n"
                                  rb"-----BEGIN CERTIFICATE-----\n(.|\n)+-----END CERTIFICATE-----\n$")
        updater = run.file(UPDATER_PATH)
        if updater is not None and updater != OLD["updater"]:
            self.assertEqual(updater, updater_bytes(), "the updater is the served program, whole")
            self.assertEqual(run.mode(UPDATER_PATH), 0o700)

    def assert_private_tree(self, run):
        # A symbolic link's own mode means nothing; what it names is not in the tree.
        modes = {p: e["mode"] for p, e in run.tree.items()
                 if p.startswith("/opt/orvexagent") and e["type"] != "link"}
        self.assertEqual({p: m for p, m in modes.items() if m & 0o022}, {}, "writable by group or others")
        self.assertEqual(modes.get(ETC + "agent.key"), 0o600)

    def assert_installed(self, run, enabled=False, first_update=FIRST_UPDATE):
        """A completed installation: state, key pair, updater and units in place, and the served
        updater run once (its result logged; the log file's records where the console's are gone)."""
        self.assertEqual(run.status, 0)
        messages = run.messages or [json.loads(line)["msg"] for line in (run.file(LOG_FILE) or b"").decode().splitlines()
                                    if line.startswith("{")]
        self.assertIn(first_update, messages)
        self.assertEqual(run.state(), new_state(enabled))
        for name in ("agent.csr", "agent.key"):
            self.assertTrue(run.exists(ETC + name), name)
        self.assertEqual(run.file(UPDATER_PATH), updater_bytes())
        self.assertTrue(run.exists(SERVICE_UNIT) and run.exists(TIMER_UNIT))
        self.assertEqual(run.exists(ETC + "agent.pem"), enabled)

    def log_records(self, outcome, index):
        return [json.loads(line) for line in self.new_log_text(outcome, index).splitlines()]

    def assert_fatal_end(self, outcome, index, message, stderr_lines=(), report=True,
                         before_records=CONNECTIVITY_LINE, tags=None):
        """A fatal end of an uninteractive run: status 1; the message as the last record, in the
        log file and on standard output alike; standard error exactly `stderr_lines` (regular
        expressions, in order); and the record's one report, unless the tracker is the fault
        (`report` False). Every build waits its full time for a report, so one always arrives."""
        run = outcome.runs[index]
        diagnostics = outcome.diagnostics()
        self.assertEqual(run.status, 1, diagnostics)
        records = run.records
        self.assertTrue(records, diagnostics)
        if isinstance(message, re.Pattern):  # the transport error's wording is the HTTP client's
            self.assertRegex(records[-1]["msg"], message, diagnostics)
        else:
            self.assertEqual(records[-1]["msg"], message, diagnostics)
        self.assertEqual(records[-1]["level"], "error")
        self.assertEqual([r["level"] for r in records[:-1]], ["info"] * (len(records) - 1))
        self.assert_console(outcome, index, before_records, interactive=False)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), len(stderr_lines), diagnostics)
        for line, pattern in zip(lines, stderr_lines):
            self.assertRegex(line, pattern)
        if not report:
            self.assertEqual(run.raw_envelopes, [])
        else:
            self.assert_one_report(outcome, index, records[-1], tags or {})
        return records[-1]


# Earlier versions of the agent's files, prepared on a machine to show they survive whole.
OLD = {
    "csr": b"-----BEGIN CERTIFICATE REQUEST-----\nb2xkIHJlcXVlc3Q=\n-----END CERTIFICATE REQUEST-----\n",
    "key": b"-----BEGIN RSA PRIVATE KEY-----\nb2xkIGtleQ==\n-----END RSA PRIVATE KEY-----\n",
    "state": compact({"MachineID": "", "Enabled": False, "Name": "old-host", "UpdateChannel": "quality"}).encode(),
    "pem": b"-----BEGIN CERTIFICATE-----\nb2xkIGNlcnQ=\n-----END CERTIFICATE-----\n",
    "ca": b"-----BEGIN CERTIFICATE-----\nb2xkIGNh\n-----END CERTIFICATE-----\n",
    "updater": b"#!/bin/sh\necho old updater\n",
    "service": b"[Unit]\nDescription=old service\n",
    "timer": b"[Unit]\nDescription=old timer\n",
    # Fills its page exactly, so that the next record needs a new one.
    "log": b"x" * (PAGE - 1) + b"\n",
}

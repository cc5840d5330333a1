"""End-to-end scenarios: the real installer on a sandboxed machine against the local stand-ins.

Scenarios that go through a retry pause or a time limit use the installer built with
-DTEST_TIME_DIVISOR=100, so that they pass quickly; tests/e2e/test_long_waits.py runs the
default build through the real waits once each. Every other scenario waits for nothing and
runs the default build itself, so that its waits and limits are exactly those a machine gets.
The scenarios run in parallel sandboxes when the module is set up; each test then
reads its scenario's outcome.

    /usr/bin/python3 -m unittest discover -s tests/e2e -p 'test_scenarios.py' -v
    ORVEX_E2E_ONLY=fresh,activated ...   runs only the named scenarios
"""

import json
import os
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import NameOID

import harness
from checks import ScenarioChecks, compact, new_state, EMPTY_STATE
from harness import (CONNECTIVITY_LINE, ETC, LOG_FILE, OTP_PROMPT, SERVICE_UNIT, STATE_FILE,
                     TIMER_UNIT, UPDATER_PATH, UPDATER_URL, run, scenario)

OTP = "campaign-otp-1234"
SECRET = "Otp-Secret-7319"  # the OTP of the acquisition cases, searched for everywhere afterwards
UPDATER_SAYS = ["stdout first update done"]
FIRST_UPDATE = "First update result: first update done\n"
MACHINE_ID = harness.expected_machine_id()
CERTS_PATH = "/agent/agent/%s/certs/latest/" % MACHINE_ID
SYSTEMCTL_CALLS = ["daemon-reload", "enable orvex-agent-updater.timer", "start orvex-agent-updater.timer"]
NEW_STATE_MESSAGE = "New machine state: " + compact(new_state())
ALREADY_PRESENT = "Machine state already present with id: " + MACHINE_ID
INSTALL = ["-uninteractive", "-otp", OTP]


def updater(*lines):
    return list(lines)


# OTP acquisition: (name, arguments, standard input, OTP the backend must receive or None,
# fatal message or None, interactive). The OTP is normalised the same way whichever way it came.
OTP_CASES = [
    ("otp_prompt_lf", [], SECRET + "\n\n", SECRET, None, True),
    ("otp_prompt_crlf", ["-uninteractive"], SECRET + "\r\n", SECRET, None, False),
    ("otp_option_quotes", ["-uninteractive", '-otp="Otp-Se"cret-7319"'], None, SECRET, None, False),
    ("otp_prompt_blanks_kept", ["-uninteractive"], " Otp Secret\t7319\n", " Otp Secret\t7319", None, False),
    ("otp_option_empty", ["-uninteractive", "-otp="], SECRET + "\n", SECRET, None, False),
    ("otp_prompt_empty_line", [], "\n\n", None, "Can't acquire campaign OTP but did not get any error", True),
    ("otp_option_only_quotes", ["-uninteractive", '-otp=""'], "\n", None,
     "Can't acquire campaign OTP but did not get any error", False),
    ("otp_stdin_closed", [], "", None, "Error acquiring campaign OTP: EOF", True),
    ("otp_no_line_end", ["-uninteractive"], SECRET, None, "Error acquiring campaign OTP: EOF", False),
]

# Fatal ends: (name, scenario options, arguments, fatal message, interactive, the state the
# record carries). Every case ends with status 1, its one report, and the files of the steps
# before it left in place (checked per case below).
FATAL_CASES = [
    ("unreachable_services", dict(backend=False, download=False, fast=True), [],
     "Connectivity requirements not met for these hostnames: https://api.orvexagent.example, "
     "https://download.orvexagent.example/", True, EMPTY_STATE),
    ("refused_otp", dict(otps=["another-otp"]), ["-otp", OTP],
     "Error enrolling the new machine: Received a not valid return code from enroll service: denied",
     True, new_state()),
    ("backend_drops_enrolment", dict(backend={"script": ["/agent/agent/=close,close,close"]}, fast=True), INSTALL,
     None, False, new_state()),
    ("download_missing", dict(download={"updater": False}), INSTALL,
     "Error setting up periodic update & beaconing: not-2xx response during GET request to "
     + UPDATER_URL + ": 404 Not Found", False, new_state()),
    ("systemctl_enable_fails", dict(systemctl={"enable": 4}), ["-otp", OTP],
     "Error setting up periodic update & beaconing: exit status 4", True, new_state()),
    ("activation_refused",
     dict(backend={"behaviour": {CERTS_PATH: [{"status": 403, "body": "  machine blocked \n"}]}}), INSTALL,
     "Panic while checking for agent activation: Received a not valid return code from renew service: "
     "machine blocked", False, new_state()),
    ("updater_fails", dict(backend={"activated": True}, updater=updater("stdout half done", "exit 3")),
     ["-otp", OTP], "Error running first update: exit status 3", True, new_state(enabled=True)),
    ("updater_time_limit", dict(updater=updater("sleep 30", "stdout too late"), fast=True), INSTALL,
     "Error running first update: Shell command command '" + UPDATER_PATH + "' timed out", False, new_state()),
]


def scenarios():
    specs = [
        scenario("fresh", [run(INSTALL)], updater=UPDATER_SAYS),
        # The second run fails on purpose, so that its report shows the start-up tags.
        scenario("activated", [run(INSTALL), run(["-uninteractive", "-otp", "not-" + OTP])],
                 backend={"activated": True}, updater=UPDATER_SAYS),
        scenario("enrolled_again", [run(INSTALL), run([], stdin="\n"), run(INSTALL)], updater=UPDATER_SAYS),
        scenario("tracker_down", [run(["-uninteractive", "-otp", "not-" + OTP])], tracker=False),
        # The divided build against a backend that thinks for 3 s before every answer and an
        # updater that works for 5 s: slow but live, as on a loaded test machine.
        scenario("slow_but_live", [run(INSTALL)], fast=True, backend={"delay": 3},
                 updater=updater("sleep 5", "stdout first update done")),
    ]
    for name, args, stdin, _, _, _ in OTP_CASES:
        specs.append(scenario(name, [run(args, stdin=stdin)], otps=[SECRET, " Otp Secret\t7319"],
                              updater=UPDATER_SAYS))
    for name, options, args, _, interactive, _ in FATAL_CASES:
        specs.append(scenario(name, [run(args, stdin="\n" if interactive else None)], **options))
    return harness.select_scenarios(specs, "ORVEX_E2E_ONLY", harness.by_name)


def setUpModule():
    ScenarioChecks.OUTCOMES.update(harness.run_scenarios(scenarios()))


def verify_signature(public_key, certificate):
    """Raises unless `public_key` made the certificate's signature."""
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        public_key.verify(certificate.signature, certificate.tbs_certificate_bytes,
                          ec.ECDSA(certificate.signature_hash_algorithm))
    else:
        public_key.verify(certificate.signature, certificate.tbs_certificate_bytes, padding.PKCS1v15(),
                          certificate.signature_hash_algorithm)


def pem_files(run):
    key = serialization.load_pem_private_key(run.file(ETC + "agent.key"), password=None)
    csr = x509.load_pem_x509_csr(run.file(ETC + "agent.csr"))
    return key, csr


class CompleteInstallationTest(ScenarioChecks):
    def check_installed_machine(self, outcome, index, enabled):
        """The machine after a completed run: the tree with its modes, the key pair and request,
        the updater byte for byte, both units and the systemctl calls."""
        run = outcome.runs[index]
        self.assertEqual(run.state(), new_state(enabled))
        self.assertEqual(run.file(STATE_FILE).decode(), compact(new_state(enabled)))
        modes = {
            "/opt/orvexagent": 0o755, "/opt/orvexagent/log": 0o755, "/opt/orvexagent/etc": 0o755,
            "/opt/orvexagent/bin": 0o755, STATE_FILE: 0o755, ETC + "agent.csr": 0o755, ETC + "agent.key": 0o600, UPDATER_PATH: 0o700,
            LOG_FILE: 0o644, SERVICE_UNIT: 0o644, TIMER_UNIT: 0o644,
        }
        self.assertEqual({path: run.mode(path) for path in modes}, modes)
        with open(harness.test_updater(), "rb") as f:
            self.assertEqual(run.file(UPDATER_PATH), f.read())
        for unit in ("orvex-agent-updater.service", "orvex-agent-updater.timer"):
            with open(os.path.join(harness.SOURCE_DIR, "environments", unit), "rb") as f:
                self.assertEqual(run.file(harness.UNIT_DIR + unit), f.read(), unit)

        key, csr = pem_files(run)
        self.assertTrue(run.file(ETC + "agent.key").startswith(b"-----BEGIN RSA PRIVATE KEY-----\n"))
        self.assertEqual(key.key_size, 4096)
        self.assertTrue(csr.is_signature_valid)
        self.assertIsInstance(csr.signature_hash_algorithm, hashes.SHA512)
        self.assertEqual(csr.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertEqual(csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value, MACHINE_ID)
        # The companion modules' log directories, made at start-up, stay empty.
        companions = ["/opt/orvexagent/etc/Korvane-Agent", "/opt/orvexagent/etc/nsclient",
                      "/Applications/orvexagent/log"]
        self.assertEqual({path: run.mode(path) for path in companions}, dict.fromkeys(companions, 0o755))
        self.assertEqual([p for p in run.tree if any(p.startswith(c + "/") for c in companions)], [])

    def check_backend_requests(self, run, otp, requests):
        """The backend saw the connectivity probe, the enrolment and the certificate query."""
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/"), ("POST", "/agent/agent/"), ("GET", CERTS_PATH)])
        probe, enrolment, query = requests
        user_agent = self.header(enrolment, "User-Agent")
        self.assertRegex(user_agent, r"^OrvexAgent v/1\.15\.6-quality\.1; .+ v/.+; \(linux,amd64\)$")
        self.assertNotEqual(self.header(probe, "User-Agent"), user_agent)
        self.assertEqual(self.header(query, "User-Agent"), user_agent)
        self.assertEqual(self.header(enrolment, "Authorization"), "OTP " + otp)
        self.assertIsNone(self.header(query, "Authorization"))
        self.assertEqual(enrolment["body"], compact({
            "machine_id": MACHINE_ID, "readable_machine_id": MACHINE_ID, "name": harness.SANDBOX_HOSTNAME,
            "csr": run.file(ETC + "agent.csr").decode()}))

    def test_machine_not_yet_activated(self):
        outcome = self.outcome("fresh")
        run = outcome.runs[0]
        self.assertEqual(run.status, 0, outcome.diagnostics())
        self.assertEqual(run.stderr, "")
        self.assert_records(outcome, 0, [NEW_STATE_MESSAGE, FIRST_UPDATE], [new_state(), new_state()])
        self.assert_console(outcome, 0, CONNECTIVITY_LINE, interactive=False)
        self.check_installed_machine(outcome, 0, enabled=False)
        for name in ("agent.pem", "agent.ca"):
            self.assertFalse(run.exists(ETC + name))
        self.assertEqual(run.systemctl, SYSTEMCTL_CALLS)
        self.check_backend_requests(run, OTP, run.backend_requests)
        self.assert_no_reports(outcome, 0)
        self.assert_secret_nowhere(outcome, OTP)

    def test_activated_machine_and_the_tags_of_its_next_run(self):
        outcome = self.outcome("activated")
        first, second = outcome.runs
        self.assertEqual(first.status, 0, outcome.diagnostics())
        enabled = new_state(enabled=True)
        self.assert_records(outcome, 0, [NEW_STATE_MESSAGE, "Machine already activated!!!", FIRST_UPDATE],
                            [new_state(), enabled, enabled])
        self.check_installed_machine(outcome, 0, enabled=True)
        self.check_backend_requests(first, OTP, first.backend_requests)
        self.assert_no_reports(outcome, 0)

        # agent.pem is the machine's certificate, a line feed, then the chain that agent.ca holds.
        certificate_pem = first.file(ETC + "agent.pem")
        chain = first.file(ETC + "agent.ca")
        end = certificate_pem.index(b"-----END CERTIFICATE-----\n") + len(b"-----END CERTIFICATE-----\n")
        self.assertEqual(certificate_pem[end:], b"\n" + chain)
        certificate = x509.load_pem_x509_certificate(certificate_pem[:end])
        issuer = x509.load_pem_x509_certificate(chain)
        self.assertEqual(certificate.issuer, issuer.subject)
        verify_signature(issuer.public_key(), certificate)
        self.assertEqual(certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value, MACHINE_ID)
        key, _ = pem_files(first)
        self.assertEqual(certificate.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertEqual((first.mode(ETC + "agent.pem"), first.mode(ETC + "agent.ca")), (0o755, 0o755))

        # The next run learns the certificate's name and the stored identifier at start-up.
        self.assert_fatal(outcome, 1, "Error enrolling the new machine: Received a not valid return code "
                          "from enroll service: denied", interactive=False,
                          before_records=CONNECTIVITY_LINE + ALREADY_PRESENT, state=new_state(),
                          tags={"vantiro_id": MACHINE_ID, "machine_id": MACHINE_ID})
        for path in (STATE_FILE, ETC + "agent.key", ETC + "agent.csr", ETC + "agent.pem", ETC + "agent.ca"):
            self.assertEqual(second.file(path), first.file(path), path)

    def test_enrolled_machine_run_again(self):
        outcome = self.outcome("enrolled_again")
        installed, stopped, again = outcome.runs
        self.assertEqual([r.status for r in outcome.runs], [0, 0, 0], outcome.diagnostics())

        # Interactive: the stored identifier, the prompt, status 0, and nothing else happens.
        self.assertEqual(stopped.stdout, CONNECTIVITY_LINE + ALREADY_PRESENT + harness.ENTER_PROMPT)
        self.assertEqual(stopped.tree, installed.tree)
        self.assertEqual(stopped.systemctl, installed.systemctl)
        self.assertEqual([(r["method"], r["path"]) for r in stopped.backend_requests[3:]], [("GET", "/")])

        # Uninteractive: enrolled afresh with a new key pair; the text runs on into the records.
        self.assert_records(outcome, 2, [NEW_STATE_MESSAGE, FIRST_UPDATE], [new_state(), new_state()])
        self.assert_console(outcome, 2, CONNECTIVITY_LINE + ALREADY_PRESENT, interactive=False)
        self.check_installed_machine(outcome, 2, enabled=False)
        self.assertNotEqual(again.file(ETC + "agent.key"), installed.file(ETC + "agent.key"))
        self.check_backend_requests(again, OTP, again.backend_requests[4:])
        self.assertEqual(again.systemctl, SYSTEMCTL_CALLS * 2)
        self.assertEqual(again.raw_envelopes, [])

    def test_divided_limits_keep_a_floor_for_slow_but_live_peers(self):
        outcome = self.outcome("slow_but_live")
        run = outcome.runs[0]
        self.assertEqual(run.status, 0, outcome.diagnostics())
        self.assertEqual(run.stderr, "", "no attempt was cut short")
        self.assert_records(outcome, 0, [NEW_STATE_MESSAGE, FIRST_UPDATE], [new_state(), new_state()])
        self.assertEqual(len(run.backend_requests), 3)

    def test_dead_tracker_delays_nothing_but_its_report(self):
        outcome = self.outcome("tracker_down")
        run = outcome.runs[0]
        self.assertEqual(run.status, 1, outcome.diagnostics())
        self.assertRegex(run.stderr, r"(?m)^Failed to fire hook: .+$")
        self.assertEqual(run.records[-1]["msg"], "Error enrolling the new machine: Received a not valid "
                         "return code from enroll service: denied")
        self.assert_console(outcome, 0, CONNECTIVITY_LINE, interactive=False)


class OtpAcquisitionTest(ScenarioChecks):
    def test_cases(self):
        for name, args, stdin, sent, fatal, interactive in OTP_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                has_option = any(a.startswith("-otp") and a != "-otp=" for a in args)
                console = CONNECTIVITY_LINE + ("" if has_option else OTP_PROMPT)
                if fatal is None:
                    self.assertEqual(run.status, 0, outcome.diagnostics())
                    self.assert_console(outcome, 0, console, interactive)
                    self.assertEqual([self.header(r, "Authorization") for r in self.enrolments(run)], ["OTP " + sent])
                    self.assert_no_reports(outcome, 0)
                else:
                    self.assert_fatal(outcome, 0, fatal, interactive, before_records=console, state=EMPTY_STATE)
                    self.assertEqual(self.enrolments(run), [])
                    self.assertFalse(run.exists(STATE_FILE))
                self.assert_secret_nowhere(outcome, SECRET)
                self.assert_secret_nowhere(outcome, "Otp Secret")


class FatalEndTest(ScenarioChecks):
    def test_each_fatal_message(self):
        for name, _, _, message, interactive, state in FATAL_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                if message is None:  # the transport error's wording is the HTTP client's
                    message = run.records[-1]["msg"] if run.records else ""
                    self.assertRegex(message, r"^Error enrolling the new machine: .+")
                self.assert_fatal(outcome, 0, message, interactive, state=state)
                getattr(self, "left_behind_" + name)(run)

    # What each failing step leaves of the earlier ones.
    def left_behind_unreachable_services(self, run):
        self.assertEqual(sorted(p for p in run.tree if p.startswith(ETC)),
                         [ETC + "Korvane-Agent", ETC + "nsclient"])
        self.assertFalse(run.exists("/opt/orvexagent/bin"))

    def left_behind_refused_otp(self, run):
        self.nothing_enrolled(run)

    def left_behind_backend_drops_enrolment(self, run):
        self.nothing_enrolled(run)
        self.assertEqual([(r["method"], r["path"]) for r in run.backend_requests],
                         [("GET", "/")] + [("POST", "/agent/agent/")] * 3)
        attempts = [line for line in run.stderr.splitlines() if " ERROR " in line]
        self.assertEqual([line.rsplit(", Attempt ", 1)[-1] for line in attempts], ["1", "2", "3"])

    def left_behind_download_missing(self, run):
        self.enrolled(run)
        self.assertFalse(run.exists(UPDATER_PATH))
        self.assertFalse(run.exists(SERVICE_UNIT))
        self.assertEqual(run.systemctl, [])

    def left_behind_systemctl_enable_fails(self, run):
        self.enrolled(run)
        self.assertEqual(run.mode(UPDATER_PATH), 0o700)
        self.assertEqual((run.mode(SERVICE_UNIT), run.mode(TIMER_UNIT)), (0o644, 0o644))
        self.assertEqual(run.systemctl, SYSTEMCTL_CALLS[:2])

    def left_behind_activation_refused(self, run):
        self.enrolled(run)
        self.assertEqual(run.systemctl, SYSTEMCTL_CALLS)
        self.assertFalse(run.exists(ETC + "agent.pem"))

    def left_behind_updater_fails(self, run):
        # The activation was stored before the updater's first run.
        self.enrolled(run, enabled=True)
        self.assertTrue(run.file(ETC + "agent.pem").startswith(b"-----BEGIN CERTIFICATE-----"))
        self.assertTrue(run.file(ETC + "agent.ca").startswith(b"-----BEGIN CERTIFICATE-----"))

    def left_behind_updater_time_limit(self, run):
        self.enrolled(run)
        self.assertTrue(run.updater_processes, "the updater goes on running after the time limit")

    def nothing_enrolled(self, run):
        for name in (".machine_state", "agent.csr", "agent.key"):
            self.assertFalse(run.exists(ETC + name), name)
        self.assertTrue(run.exists("/opt/orvexagent/bin"))

    def enrolled(self, run, enabled=False):
        self.assertEqual(run.state(), new_state(enabled))
        self.assertEqual(run.mode(ETC + "agent.key"), 0o600)
        self.assertTrue(run.exists(ETC + "agent.csr"))


if __name__ == "__main__":
    unittest.main()

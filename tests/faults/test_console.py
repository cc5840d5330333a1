"""The installer's console and secrets under a hostile or broken environment: standard output
or standard error on a pipe whose reader has gone, a full log disk, an OTP with a control
character, a backend that echoes the OTP in its refusal, a signal that would dump core while
the OTP is in memory, and an activation answer that is not for this machine's key.

    /usr/bin/python3 -m unittest -v test_console      (in tests/faults)
"""

import json
import re
import signal
import unittest

import faults
from faults import (CERTS_PATH, CONNECTIVITY_LINE, ENROL_PATH, ETC, INSTALL, LOG_FILE, OLD, OTP, STATE_FILE,
                    FaultChecks, backend, download_site, machine_file, new_state, run, scenario, tracker)
from harness import OTP_PROMPT

LOG_DIR = "/opt/orvexagent/log"
# The test updater reports how it was started: SIGPIPE's action and whether it may dump core.
UPDATER_BEHAVIOUR = machine_file(faults.UPDATER_PATH + ".behaviour", b"process\n")
STARTED_NORMALLY = "First update result: sigpipe=default dumpable=1\n"
ACTIVATED = ["New machine state: " + faults.compact(new_state()), "Machine already activated!!!",
             STARTED_NORMALLY]
NOT_OURS = ("Machine not activated: the certificate from the backend is not for the key in "
            + ETC + "agent.key")
LOG_FULL = [{"mkdir": LOG_DIR}, {"tmpfs": LOG_DIR, "pages": 1},
            machine_file(LOG_FILE, OLD["log"])]
CORE_DIR = "/run/faults/cwd"


def core_files_land_in_the_working_directory():
    """Whether a core file, if one were made, would be written to the process's directory (and
    so inside the sandbox), rather than handed to the host's crash collector."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    return bool(pattern) and not pattern.startswith(("|", "/"))


# OTPs with a control character left after the normalisation: (name, arguments, standard input,
# the message, the pieces of the OTP that must appear nowhere).
CONTROL_CASES = [
    ("otp_option_line_feed", ["-uninteractive", "-otp", "Fault-Otp\nX-Injected: 1"], None,
     "Invalid campaign OTP: control character 0x0A at position 10", ["Fault-Otp", "X-Injected"]),
    ("otp_prompt_escape", ["-uninteractive"], "Fault-Otp-\x1b[D5b1e\r\n",
     "Invalid campaign OTP: control character 0x1B at position 11", ["Fault-Otp", "5b1e"]),
    ("otp_prompt_two_carriage_returns", ["-uninteractive"], "Fault-Otp-5b1e\r\r\n",
     "Invalid campaign OTP: control character 0x0D at position 15", ["Fault-Otp-5b1e"]),
    ("otp_option_delete", ["-uninteractive", "-otp=Fault\x7fOtp-5b1e"], None,
     "Invalid campaign OTP: control character 0x7F at position 6", ["Fault", "Otp-5b1e"]),
]

# A refusal that echoes the OTP as it is, JSON-escaped and percent-encoded.
ECHO_BODY = ('{"detail":"OTP %s refused","otp":"Fault\\u002dOtp-5b1e-Kq73","retry":"/e?otp=Fault%%2DOtp%%2d5b1e-Kq73"}'
             % OTP)
ECHO_MESSAGE = ("Error enrolling the new machine: Received a not valid return code from enroll service: "
                '{"detail":"OTP [redacted] refused","otp":"[redacted]","retry":"/e?otp=[redacted]"}')
BROKEN_CHAIN = "-----BEGIN CERTIFICATE-----\nb2xkIGNh\n-----END CERTIFICATE-----\n"


def scenarios():
    activated = [backend(activated=True), download_site(), tracker()]
    specs = [
        scenario("stdout_reader_gone", [run(stdout="gone")], services=activated, machine=[UPDATER_BEHAVIOUR]),
        scenario("stdout_reader_takes_first_line", [run(stdout="first_line")], services=activated,
                 machine=[UPDATER_BEHAVIOUR]),
        scenario("stderr_reader_gone_log_full", [run(stderr="gone")], services=activated,
                 machine=LOG_FULL + [UPDATER_BEHAVIOUR]),
        scenario("otp_echoed_in_refusal", [run()],
                 services=[backend(behaviour={ENROL_PATH: [{"status": 401, "content_type": "application/json",
                                                            "body": ECHO_BODY}]}), download_site(), tracker()]),
        scenario("certificate_for_another_key", [run()],
                 services=[backend(activated=True, behaviour={CERTS_PATH: [{"action": "normal", "foreign_key": True}]}),
                           download_site(), tracker()],
                 machine=[machine_file(ETC + "agent.pem", OLD["pem"]), machine_file(ETC + "agent.ca", OLD["ca"]),
                          UPDATER_BEHAVIOUR]),
        scenario("chain_not_certificates", [run()],
                 services=[backend(activated=True, behaviour={
                     CERTS_PATH: [{"action": "normal", "fields": {"full_ca_chain": BROKEN_CHAIN}}]}),
                     download_site(), tracker()]),
    ]
    for name, args, stdin, _, _ in CONTROL_CASES:
        specs.append(scenario(name, [run(args, stdin=stdin)]))
    if core_files_land_in_the_working_directory():
        specs.append(scenario("quit_at_the_prompt", [run(["-uninteractive"], signal_at={
            "stdout": OTP_PROMPT, "signal": int(signal.SIGQUIT)}, cwd=CORE_DIR, core_limit=True)]))
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class BrokenConsoleTest(FaultChecks):
    def assert_logged(self, outcome, messages):
        self.assertEqual([r["msg"] for r in self.log_records(outcome, 0)], messages, outcome.diagnostics())

    def test_standard_output_whose_reader_has_gone(self):
        for name in ("stdout_reader_gone", "stdout_reader_takes_first_line"):
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assertEqual((run.status, run.stderr), (0, ""), outcome.diagnostics())
                if name == "stdout_reader_gone":
                    self.assertEqual(run.stdout, "")
                else:  # what the reader took before it went: the first line, perhaps more
                    self.assertTrue(run.stdout.startswith(CONNECTIVITY_LINE), run.stdout)
                self.assert_installed(run, enabled=True, first_update=STARTED_NORMALLY)
                self.assert_logged(outcome, ACTIVATED)
                self.assert_every_run_clean(outcome)

    def test_standard_error_whose_reader_has_gone_on_a_full_log_disk(self):
        outcome = self.outcome("stderr_reader_gone_log_full")
        run = outcome.runs[0]
        self.assertEqual(run.status, 0, outcome.diagnostics())
        # The log file refuses every record; the console still shows each of them.
        self.assertEqual(run.messages, ACTIVATED)
        self.assertEqual(run.file(LOG_FILE), OLD["log"])
        self.assert_installed(run, enabled=True, first_update=STARTED_NORMALLY)
        self.assert_every_run_clean(outcome)


class SecretTest(FaultChecks):
    def test_otp_with_a_control_character_is_refused_before_any_request(self):
        for name, args, stdin, message, pieces in CONTROL_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                prompt = "" if any(a.startswith("-otp") for a in args) else OTP_PROMPT
                self.assert_fatal_end(outcome, 0, message, before_records=CONNECTIVITY_LINE + prompt)
                self.assertEqual(self.enrolments(run), [])
                self.assertFalse(run.exists(STATE_FILE))
                self.assertFalse(run.exists(ETC + "agent.key"))
                for piece in pieces:
                    self.assert_secret_nowhere(outcome, piece)

    def test_refusal_echoing_the_otp_in_any_encoding_is_redacted(self):
        outcome = self.outcome("otp_echoed_in_refusal")
        self.assert_fatal_end(outcome, 0, ECHO_MESSAGE)
        self.assertEqual(len(self.enrolments(outcome.runs[0])), 1)
        self.assert_every_run_clean(outcome)

    def test_no_core_file_while_the_otp_is_in_memory(self):
        outcome = self.outcome("quit_at_the_prompt")
        run = outcome.runs[0]
        self.assertEqual(run.status, -signal.SIGQUIT, outcome.diagnostics())
        self.assertEqual(run.stdout, CONNECTIVITY_LINE + OTP_PROMPT)
        self.assertEqual(run.cwd_entries, [], "no core file")


class ActivationAnswerTest(FaultChecks):
    def test_certificate_for_another_key_is_not_an_activation(self):
        outcome = self.outcome("certificate_for_another_key")
        run = outcome.runs[0]
        self.assertEqual((run.status, run.stderr), (0, ""), outcome.diagnostics())
        self.assertEqual(run.messages, ["New machine state: " + faults.compact(new_state()), NOT_OURS,
                                        STARTED_NORMALLY])
        self.assertEqual([r["level"] for r in run.records], ["info"] * 3)
        self.assertEqual(run.state(), new_state(enabled=False))
        # The earlier files certified the key the enrolment replaced, so they went with it; the
        # foreign certificate is not written in their place.
        self.assertFalse(run.exists(ETC + "agent.pem"), "nothing is written")
        self.assertFalse(run.exists(ETC + "agent.ca"))
        self.assertEqual(run.raw_envelopes, [])
        self.assert_every_run_clean(outcome)

    def test_chain_that_is_no_certificate_is_refused(self):
        outcome = self.outcome("chain_not_certificates")
        run = outcome.runs[0]
        self.assert_fatal_end(outcome, 0, re.compile(
            r"^Panic while checking for agent activation: Received no valid CA chain from renew service: \{.*"
            + re.escape('"full_ca_chain": ' + json.dumps(BROKEN_CHAIN)) + ".*\\}$"))
        self.assertFalse(run.exists(ETC + "agent.pem"))
        self.assertFalse(run.exists(ETC + "agent.ca"))
        self.assertEqual(run.state(), new_state(enabled=False))
        self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()

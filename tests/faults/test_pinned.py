"""A build with pinned keys for both peers (tests/e2e/harness.py PINNED_BUILD: the backend's
pins are the roots of CA A and CA B, as during a rotation; the download site's is CA B's
intermediate) against stand-ins whose chains come from those CAs and from others, every CA
trusted by the machine's roots (tests/sandbox/make-pin-pki). It installs against either of the
backend's chains; any other chain is refused before the OTP leaves: at the connectivity check,
which names each refused chain, or at the enrolment itself when a middlebox starts to intercept
after the check. The refusal reaches the log, standard error and the error report, never with
the OTP.

    /usr/bin/python3 -m unittest -v test_pinned      (in tests/faults)
"""

import re
import unittest

import faults
from faults import (ATTEMPT_LINE, ENROL_PATH, FaultChecks, backend, fault_download, run, scenario, tracker)

API = "https://api.orvexagent.example"
DOWNLOAD_ROOT = "https://download.orvexagent.example/"
UNREACHABLE = "Connectivity requirements not met for these hostnames: "
ENROLLING = "Error enrolling the new machine: "
PIN = r"sha256//[A-Za-z0-9+/]{43}="


def refused(host, presented):
    return ("certificate chain of %s holds none of the pinned keys (presented: %s)"
            % (host, "; ".join("%s, %s" % pair for pair in presented)))


def scenarios():
    pinned = faults.harness.pinned_installer()

    def pinned_scenario(name, api_service, download_cert):
        return scenario(name, [run()], installer=pinned, pin_pki=True,
                        services=[api_service, fault_download(cert=download_cert), tracker()])

    return [
        pinned_scenario("pinned_installs_against_chain_a", backend(cert="pin-a"), "pin-b"),
        pinned_scenario("pinned_installs_against_chain_b", backend(cert="pin-b"), "pin-b"),
        # Chains of the sandbox's own test CA: trusted, and pinned by nothing.
        pinned_scenario("pinned_refuses_other_chains", backend(cert="api"), "download"),
        # The check sees chain A; the enrolment's connection, the backend's second, an inspecting
        # middlebox's.
        pinned_scenario("pinned_refuses_an_intercepted_enrolment", backend(cert="pin-a", cert_from=[2, "inspect"]),
                        "pin-b"),
    ]


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class PinnedBuildTest(FaultChecks):
    def test_installs_against_either_chain_of_a_rotation(self):
        for name in ("pinned_installs_against_chain_a", "pinned_installs_against_chain_b"):
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assertEqual(run.status, 0, outcome.diagnostics())
                self.assertEqual(run.stderr, "")
                self.assert_installed(run)
                self.assert_every_run_clean(outcome)

    def test_the_check_refuses_chains_without_a_pinned_key_before_anything_is_sent(self):
        outcome = self.outcome("pinned_refuses_other_chains")
        run = outcome.runs[0]
        # The sandbox's test PKI is made afresh in each run: its pins are any pins.
        api = refused("api.orvexagent.example", [("CN=api.orvexagent.example", "@"), ("CN=OrvexAgent Test CA", "@")])
        download = refused("download.orvexagent.example",
                           [("CN=download.orvexagent.example", "@"), ("CN=OrvexAgent Test CA", "@")])
        text = UNREACHABLE + API + ": " + api + ", " + DOWNLOAD_ROOT + ": " + download
        message = re.compile("^" + re.escape(text).replace("@", PIN) + "$")
        self.assert_fatal_end(outcome, 0, message, [])
        # At once: no second attempt, no pause (the build's pauses would show as more requests).
        self.assertEqual(run.backend_requests, [])
        self.assertEqual(run.requests["download"], [])
        self.check_left(run, "nothing")
        self.assert_every_run_clean(outcome)

    def test_an_enrolment_to_an_intercepted_backend_is_refused_before_the_otp_leaves(self):
        outcome = self.outcome("pinned_refuses_an_intercepted_enrolment")
        run = outcome.runs[0]
        pins = faults.harness.test_pins()
        error = 'Post "%s%s": %s' % (API, ENROL_PATH, refused("api.orvexagent.example", [
            ("CN=api.orvexagent.example", pins["inspect-leaf"]), ("CN=Corp Inspection CA", pins["inspect-root"])]))
        # One attempt: a pin does not change between attempts.
        attempt = ATTEMPT_LINE.pattern.replace("(.+)", re.escape(error)).replace("([123])", "1")
        self.assert_fatal_end(outcome, 0, ENROLLING + error, [attempt])
        self.assertEqual([(r["method"], r["path"]) for r in run.backend_requests], [("GET", "/")])
        self.check_left(run, "nothing")
        self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()

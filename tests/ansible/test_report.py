"""The report task's line for one machine, from what the role's earlier tasks registered: the
machine named, the outcome of the last task that ran, the cause of a failure that is not the
module's own, the release check's verdict, and never the OTP."""

import json
import unittest

import role_code

OTP = "campaign-otp-7f3a"
SKIPPED = {"skipped": True, "changed": False}
VERIFIED = {"trusted": True, "signed": True, "sha256": "ab" * 32, "note": "", "msg": "release verified: ..."}
UNSIGNED = dict(VERIFIED, signed=False, note="unsigned release: its signature was not checked")
REFUSED = {"trusted": False, "signed": False, "sha256": "", "note": "",
           "msg": "release not verified: the signature dist/SHA256SUMS.sig does not match dist/SHA256SUMS"}
PROBE_ENROL = {"outcome": "not enrolled", "msg": "not enrolled", "enrol": True, "changed": False}
COPIED = {"changed": True, "dest": "/usr/local/sbin/orvexagent-setup"}
SUDO = {"failed": True, "msg": "MODULE FAILURE\nSee stdout/stderr for the exact error", "module_stdout": "",
        "module_stderr": "sudo: sorry, you must have a tty to run sudo\nShared connection to m07 closed.\r\n", "rc": 1}

# name: (probe, copy, run), failed, changed, message after "m07: "
CASES = {
    "enrolled": ((PROBE_ENROL, COPIED, {"outcome": "enrolled", "changed": True,
                                        "msg": "enrolled: machine identifier ab12, activated"}),
                 False, True, "enrolled: machine identifier ab12, activated"),
    "healthy, nothing else ran": (({"outcome": "already enrolled", "enrol": False, "changed": False,
                                    "msg": "already enrolled: machine identifier ab12, activated"}, SKIPPED, SKIPPED),
                                  False, False, "already enrolled: machine identifier ab12, activated"),
    "not provisioned, left for the operator": (({"outcome": "enrolled but not provisioned", "enrol": False,
                                                 "msg": "enrolled but not provisioned: the unit x; set y"},
                                                SKIPPED, SKIPPED), True, False,
                                               "enrolled but not provisioned: the unit x; set y"),
    "another machine's state": (({"outcome": "state from another machine", "enrol": False,
                                  "msg": "state from another machine: ..."}, SKIPPED, SKIPPED), True, False,
                                "state from another machine: ..."),
    "the installer's failure, OTP masked by the module": (
        (PROBE_ENROL, COPIED, {"failed": True, "outcome": "failed", "changed": True,
                               "msg": "failed: Error enrolling the new machine: 401 (orvexagent-setup exit status 1)"}),
        True, False, "failed: Error enrolling the new machine: 401 (orvexagent-setup exit status 1)"),
    "timed out": ((PROBE_ENROL, COPIED, {"failed": True, "outcome": "timed out", "msg": "timed out: ..."}),
                  True, False, "timed out: ..."),
    "copy failed its checksum check": ((PROBE_ENROL, {"failed": True, "msg": "failed to validate", "exit_status": 1,
                                                      "stdout": "", "stderr": "the installer does not match "
                                                      "SHA256SUMS: not installed\n"}, SKIPPED), True, False,
                                       "failed: the installer could not be put on the machine: failed to validate: "
                                       "the installer does not match SHA256SUMS: not installed"),
    "copy failed": ((PROBE_ENROL, {"failed": True, "msg": "Could not find or access 'dist/orvexagent-setup'"}, SKIPPED),
                    True, False, "failed: the installer could not be put on the machine: Could not find or access "
                                 "'dist/orvexagent-setup'"),
    "sudo refused (requiretty)": ((PROBE_ENROL, COPIED, SUDO), True, False,
                                  "failed: sudo: sorry, you must have a tty to run sudo"),
    "sudo refused already at the probe": ((SUDO, SKIPPED, SKIPPED), True, False,
                                          "failed: sudo: sorry, you must have a tty to run sudo"),
    "unreachable": (({"unreachable": True, "msg": "Failed to connect to the host via ssh: refused"}, SKIPPED, SKIPPED),
                    True, False, "failed: unreachable: Failed to connect to the host via ssh: refused"),
    "task time limit": ((PROBE_ENROL, COPIED, {"failed": True, "msg": "The orvexagent_setup action failed to execute "
                                               "in the expected time frame (2760) and was terminated"}), True, False,
                        "failed: The orvexagent_setup action failed to execute in the expected time frame (2760) and "
                        "was terminated"),
    "module crash quoting the OTP": ((PROBE_ENROL, COPIED, {"failed": True, "msg": "MODULE FAILURE",
                                                            "module_stderr": "Traceback\nValueError: bad " + OTP}),
                                     True, False, "failed: Traceback; ValueError: bad ********"),
    "removed": (({"outcome": "removed", "changed": True, "msg": "removed (the backend is not told)"}, SKIPPED, SKIPPED),
                False, True, "removed (the backend is not told)"),
    "would be enrolled": ((PROBE_ENROL, COPIED, {"outcome": "would be enrolled", "changed": True,
                                                 "msg": "would be enrolled (check mode)"}),
                          False, True, "would be enrolled (check mode)"),
    "nothing registered": ((None, None, None), True, False, "failed: no task reported on this machine"),
    # A peer's text in the installer's message: shown, never acted on by the operator's terminal.
    "a peer's escapes": ((PROBE_ENROL, COPIED, {"failed": True, "outcome": "failed", "changed": True,
                                                "msg": "failed: 503 \x1b]0;owned\x07\x1b[2J\u009b31m\u202e"}),
                         True, False, "failed: 503 \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\u202e"),
}


class Report(unittest.TestCase):
    def test_each_machine_gets_its_line(self):
        report = role_code.report_filter().report
        for name, ((probe, copy, run), failed, changed, text) in CASES.items():
            with self.subTest(name):
                self.assertEqual(report(probe, copy, run, "m07", OTP, release=VERIFIED),
                                 {"failed": failed, "changed": changed, "msg": "m07: " + text})

    def test_release_verdict(self):
        """A release not verified fails every machine to be enrolled, whatever else was
        registered; an unsigned one is named on each line; removal does not depend on either."""
        report = role_code.report_filter().report
        enrolled = {"outcome": "enrolled", "changed": True, "msg": "enrolled: machine identifier ab12, activated"}
        removed = {"outcome": "removed", "changed": True, "msg": "removed (the backend is not told)"}
        not_verified = ("failed: release not verified: the signature dist/SHA256SUMS.sig does not match "
                        "dist/SHA256SUMS; nothing was copied to or run on this machine")
        # name: (probe, release, state), failed, changed, message after "m07: "
        cases = {
            "refused": ((SKIPPED, REFUSED, "present"), True, False, not_verified),
            "the check did not run": ((SKIPPED, None, "present"), True, False,
                                      "failed: release not verified: the release check did not run; nothing was "
                                      "copied to or run on this machine"),
            "unsigned on purpose": ((enrolled, UNSIGNED, "present"), False, True,
                                    "enrolled: machine identifier ab12, activated (unsigned release: its signature "
                                    "was not checked)"),
            "removal without a release": ((removed, REFUSED, "absent"), False, True, "removed (the backend is not told)"),
            "removal, release unsigned": ((removed, UNSIGNED, "absent"), False, True,
                                          "removed (the backend is not told)"),
        }
        for name, ((probe, release, state), failed, changed, text) in cases.items():
            with self.subTest(name):
                self.assertEqual(report(probe, SKIPPED, SKIPPED, "m07", OTP, release=release, state=state),
                                 {"failed": failed, "changed": changed, "msg": "m07: " + text})


class InstallerReason(unittest.TestCase):
    def test_a_peers_escapes_never_become_raw_bytes(self):
        """The installer's records hold a peer's control characters JSON-escaped (\\u001b);
        the reason the module takes from them, or from a line of standard error, shows them as
        escapes and never decodes them back into bytes a terminal acts on."""
        reason = role_code.setup_module().error_reason
        hostile = "Error: 503 \x1b]0;owned\x07\x1b[2J\u009b31m\r\n"
        shown = "Error: 503 \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\r\\n"
        record = json.dumps({"level": "error", "msg": hostile})
        self.assertIn("\\u001b", record)
        cases = {"record": (record + "\n", ""), "standard error": ("", hostile.rstrip() + "\n")}
        for name, (stdout, stderr) in cases.items():
            with self.subTest(name):
                self.assertEqual(reason(stdout, stderr), shown if name == "record" else shown[:-len("\\r\\n")])


if __name__ == "__main__":
    unittest.main()

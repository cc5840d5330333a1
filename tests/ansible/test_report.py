"""The report task's line for one machine, from what the role's earlier tasks registered: the
machine named, the outcome of the last task that ran, the cause of a failure that is not the
module's own, and never the OTP."""

import unittest

import role_code

OTP = "campaign-otp-7f3a"
SKIPPED = {"skipped": True, "changed": False}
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
}


class Report(unittest.TestCase):
    def test_each_machine_gets_its_line(self):
        report = role_code.report_filter().report
        for name, ((probe, copy, run), failed, changed, text) in CASES.items():
            with self.subTest(name):
                self.assertEqual(report(probe, copy, run, "m07", OTP),
                                 {"failed": failed, "changed": changed, "msg": "m07: " + text})


if __name__ == "__main__":
    unittest.main()

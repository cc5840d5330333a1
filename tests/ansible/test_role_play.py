"""The whole play (site.yml) against machines in a sandbox, through Ansible with a local
connection and a stand-in installer: one named line per machine, the failure budget ending the
rollout after a wave, refusal of hosts where the OTP would be written to disk, refusal of a
release without a signature, and the OTP in no output and no file.

    sudo /usr/bin/python3 -m unittest -v test_role_play      (in tests/ansible)
"""

import json
import os
import re
import subprocess
import tempfile
import unittest

import role_code

OTP = "campaign-otp-51c9e"
WAVES = ["-e", "orvexagent_serial=2"]
SU_FIRST = ["m1 ansible_become_method=su", "m2", "m3"]
REFUSED = "m1: failed: refused before the OTP was sent: pipelining is off for this host (%s)"

CASES = {
    "budget exceeded": {"hosts": SU_FIRST, "args": WAVES + ["-e", "orvexagent_max_fail_percentage=49"]},
    "budget kept": {"hosts": SU_FIRST, "args": WAVES + ["-e", "orvexagent_max_fail_percentage=50"]},
    "module files kept": {"hosts": ["m1"], "env": {"ANSIBLE_KEEP_REMOTE_FILES": "1"}},
    "installer fails, verbose": {"hosts": ["m1"], "mode": "fail", "args": ["-vvv"]},
    "installer hangs": {"hosts": ["m1"], "mode": "hang", "args": ["-e", "orvexagent_setup_timeout=2"]},
    "check mode": {"hosts": ["m1"], "args": ["--check"]},
    "release not signed": {"hosts": ["m1", "m2"], "signed": False},
    "removal": {"hosts": ["m1"], "before": [], "args": ["-e", "orvexagent_setup_state=absent"]},
    "removal with the machine's installer, no release": {
        "hosts": ["m1"], "before": [], "args": ["-e", "orvexagent_setup_state=absent", "-e",
                                                "orvexagent_setup_installer=/nowhere/orvexagent-setup"]},
    "removal with no installer anywhere": {
        "hosts": ["m1"], "args": ["-e", "orvexagent_setup_state=absent", "-e",
                                  "orvexagent_setup_installer=/nowhere/orvexagent-setup"]},
    "removal, check mode": {"hosts": ["m1"], "before": [], "args": ["--check", "-e", "orvexagent_setup_state=absent"]},
    "removal, check mode, no release": {
        "hosts": ["m1"], "before": [], "args": ["--check", "-e", "orvexagent_setup_state=absent", "-e",
                                                "orvexagent_setup_installer=/nowhere/orvexagent-setup"]},
}


def report_lines(output):
    return re.findall(r'"msg": "(m\d: [^"]*)"', output)


class RolePlay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seen = None
        skip = role_code.sandbox_skip_reason()
        if skip:
            raise unittest.SkipTest(skip)
        with tempfile.TemporaryDirectory(prefix="orvex-play-", dir="/var/tmp") as work:
            path = os.path.join(work, "cases.json")
            with open(path, "w") as f:
                json.dump(CASES, f)
            done = subprocess.run([role_code.SANDBOX_RUN, "--bind", work, "--", role_code.PYTHON,
                                   os.path.join(role_code.HERE, "inside_play.py"), path, work],
                                  cwd=role_code.HERE, stdin=subprocess.DEVNULL, capture_output=True, timeout=1200)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode(errors="replace"))
        cls.seen = json.loads(done.stdout)

    def test_failure_budget_ends_the_rollout_after_the_wave(self):
        exceeded, kept = self.seen["budget exceeded"], self.seen["budget kept"]
        lines = report_lines(exceeded["output"])
        self.assertEqual(len(lines), 2, exceeded["output"])
        self.assertTrue(lines[0].startswith(REFUSED % "become_method su"), lines[0])
        self.assertTrue(lines[1].startswith("m2: enrolled: machine identifier "), lines[1])
        self.assertIn("1 of 2 machines of this wave failed (50.0%, more than orvexagent_max_fail_percentage 49)",
                      exceeded["output"])
        self.assertNotIn("m3", exceeded["output"].split("PLAY RECAP")[1])
        self.assertEqual(exceeded["status"], 2)
        # With the budget at 50% the second wave runs; m3 is this same machine, now enrolled.
        self.assertTrue(report_lines(kept["output"])[-1].startswith("m3: already enrolled: machine identifier "),
                        kept["output"])
        self.assertRegex(kept["output"], r"m2\s+: ok=\d+\s+changed=[1-9]")
        self.assertRegex(kept["output"], r"m3\s+: ok=\d+\s+changed=0 .*failed=0")

    def test_hosts_that_would_write_the_otp_to_disk_are_refused(self):
        kept = self.seen["module files kept"]
        self.assertTrue(report_lines(kept["output"])[0].startswith(REFUSED % "ANSIBLE_KEEP_REMOTE_FILES is set"),
                        kept["output"])
        self.assertFalse(kept["installer_copied"])

    def test_failures_are_named_and_the_otp_shown_nowhere(self):
        failed, hung = self.seen["installer fails, verbose"], self.seen["installer hangs"]
        self.assertEqual(report_lines(failed["output"]),
                         ["m1: failed: Error enrolling the new machine: OTP ******** refused "
                          "(orvexagent-setup exit status 1)"])
        self.assertEqual(report_lines(hung["output"]),
                         ["m1: timed out: orvexagent-setup did not end within 2 s and was stopped; "
                          "last error: no error record on standard output"])
        for name, run in self.seen.items():
            with self.subTest(name):
                self.assertNotIn(OTP, run["output"])
                self.assertEqual(run["otp_files"], [])

    def test_check_mode_copies_and_runs_nothing(self):
        """The look uses the verified installer from a temporary file, which it removes."""
        check = self.seen["check mode"]
        self.assertEqual(report_lines(check["output"]), ["m1: would be enrolled (check mode)"])
        self.assertEqual((check["installer_copied"], check["agent_left"], check["temporary_files"]), (False, False, []))
        self.assertEqual(check["status"], 0)

    def test_removal_by_the_installer(self):
        """-uninstall from the verified installer, or without a release from the machine's own;
        the installer file goes too; with neither, a machine with nothing left is not installed."""
        cases = {"removal": ("m1: removed (the backend is not told); retire machine ", False),
                 "removal with the machine's installer, no release": ("m1: removed (the backend is not told)", False),
                 "removal with no installer anywhere": ("m1: not installed", False),
                 "removal, check mode": ("m1: would be removed (check mode)", True),
                 "removal, check mode, no release": ("m1: would be removed (check mode)", True)}
        for name, (line, kept) in cases.items():
            run = self.seen[name]
            with self.subTest(name):
                lines = report_lines(run["output"])
                self.assertEqual(len(lines), 1, run["output"])
                self.assertTrue(lines[0].startswith(line), lines[0])
                self.assertEqual((run["installer_copied"], run["agent_left"], run["temporary_files"]),
                                 (kept, kept, []))
                self.assertEqual(run["status"], 0)

    def test_release_without_signature_touches_no_machine(self):
        unsigned = self.seen["release not signed"]
        reason = "failed: release not verified: no signature: "
        self.assertEqual([line.split(": ", 1)[1][:len(reason)] for line in report_lines(unsigned["output"])],
                         [reason, reason], unsigned["output"])
        self.assertFalse(unsigned["installer_copied"])
        self.assertEqual(unsigned["status"], 2)


if __name__ == "__main__":
    unittest.main()

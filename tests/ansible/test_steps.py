"""The role's steps as the machine runs them (sh, as root would, in a temporary directory): the
installer checked against the verified SHA-256 before anything runs it, no temporary copy left
behind, the installer file removed only when it is a regular file or a link and the removal
is complete, and each result cut at its marks."""

import hashlib
import os
import shlex
import stat
import subprocess
import tempfile
import unittest

import role_code

# Answers -check and -uninstall as /etc/standin says, and records each call.
FAKE = """#!/bin/sh
echo "$*" >>"$(dirname "$0")/../calls"
case "$1" in
  -check) echo '{"status": "healthy"}'; exit 0 ;;
  -uninstall) echo '{"status": "%s"}'; [ %s = removed ] ;;
  *) read -r otp; echo "run with $otp" ;;
esac
"""


class Steps(unittest.TestCase):
    def setUp(self):
        self.action = role_code.setup_action()
        self.work = tempfile.mkdtemp(prefix="orvex-steps-")
        os.mkdir(os.path.join(self.work, "sbin"))
        self.dest = os.path.join(self.work, "sbin", "orvexagent-setup")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work], check=True)

    def installer(self, uninstall="removed"):
        return (FAKE % (uninstall, uninstall)).encode()

    def step(self, name, data=b"\n", **values):
        variables = dict(dest=self.dest, sum="", limit=20, run_limit=20, tmp="", keep=0, check=0)
        variables.update(values)
        prefix = "".join("%s=%s\n" % (k, shlex.quote(str(v))) for k, v in sorted(variables.items()))
        done = subprocess.run(["sh", "-c", (prefix + self.action.PRELUDE + self.action.STEPS[name]).rstrip()
                               + " ; sleep 0"], input=data, capture_output=True)
        return done.returncode, self.action.sections(done.stdout.decode()), done.stderr.decode()

    def left_in_sbin(self):
        return sorted(os.listdir(os.path.join(self.work, "sbin")))

    def calls(self):
        path = os.path.join(self.work, "calls")
        return open(path).read().splitlines() if os.path.exists(path) else []

    def test_the_copy_runs_only_the_verified_file(self):
        good = self.installer()
        digest = hashlib.sha256(good).hexdigest()
        # name: (bytes sent, keep), exit status, what is left beside the destination
        cases = {
            "a changed file": (good + b"#", 1, 4, []),
            "check mode: looked at, then gone": (good, 0, 0, []),
            "kept for the run": (good, 1, 0, ["copy"]),
        }
        for name, (data, keep, status, left) in cases.items():
            with self.subTest(name):
                rc, found, err = self.step("receive", data=data, sum=digest, keep=keep)
                self.assertEqual(rc, status, err)
                kept = [n for n in self.left_in_sbin() if n.startswith(".orvexagent-setup.")]
                self.assertEqual(len(kept), len(left), kept)
                if status:
                    self.assertIn("the installer does not match SHA256SUMS: not installed", err)
                    self.assertEqual(self.calls(), [])
                else:
                    self.assertEqual(self.action.section(found, "look"), ("0", '{"status": "healthy"}'))
                    copy = self.action.section(found, "copied")[0]
                    self.assertEqual(os.path.exists(copy), bool(keep))
                    if keep:
                        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o700)
                        rc, found, err = self.step("run", data=b"the-otp\n", sum=digest, tmp=copy)
                        self.assertEqual(self.action.section(found, "run"), ("0", "run with the-otp"))
                        self.assertEqual(self.left_in_sbin(), ["orvexagent-setup"])

    def test_the_installer_at_the_destination_is_used_only_when_it_matches(self):
        good = self.installer()
        with open(self.dest, "wb") as f:
            f.write(good + b"# older\n")
        os.chmod(self.dest, 0o700)
        _, found, _ = self.step("probe", sum=hashlib.sha256(good).hexdigest())
        self.assertIsNotNone(self.action.section(found, "need"))
        self.assertEqual(self.calls(), [])
        _, found, _ = self.step("probe", sum=hashlib.sha256(good + b"# older\n").hexdigest())
        self.assertEqual(self.action.section(found, "look")[0], "0")

    def test_removal_drops_the_installer_file_only_when_complete_and_removable(self):
        # name: (what -uninstall says, what stands at the destination), marks, left in sbin
        cases = {
            "complete": ("removed", "file", ["dropped"], []),
            "incomplete: the installer stays for the next run": ("incomplete", "file", [], ["orvexagent-setup"]),
            "a directory at the destination": ("removed", "directory", ["not-removable"], ["orvexagent-setup"]),
        }
        for name, (says, what, marks, left) in cases.items():
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.dest], check=True)
                installer = self.installer(says)
                if what == "directory":
                    os.mkdir(self.dest)
                else:  # the installer an earlier run put there
                    with open(self.dest, "w") as f:
                        f.write("older\n")
                rc, found, err = self.step("receive_remove", data=installer,
                                           sum=hashlib.sha256(installer).hexdigest())
                self.assertEqual(self.action.section(found, "uninstall")[1], '{"status": "%s"}' % says)
                self.assertEqual([w for w, _, _ in found if w in ("dropped", "not-removable")], marks)
                self.assertEqual(self.left_in_sbin(), left)

    def test_without_a_release_the_machines_own_installer_or_what_is_left(self):
        for step in ("remove", "look_remove_here"):
            with self.subTest(step):
                rc, found, _ = self.step(step)
                self.assertIsNotNone(self.action.section(found, "no-installer"))
                self.assertIsNone(self.action.section(found, "not-removable"))
        with open(self.dest, "wb") as f:
            f.write(self.installer())
        os.chmod(self.dest, 0o700)
        _, found, _ = self.step("look_remove_here")
        self.assertEqual((self.action.section(found, "look")[0], self.action.section(found, "dest-file")[0]),
                         ("0", ""))
        self.assertEqual(self.calls(), ["-check -json -offline"])


if __name__ == "__main__":
    unittest.main()

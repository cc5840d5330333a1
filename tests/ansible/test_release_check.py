"""The release check the role runs on the controller before anything reaches a machine: the
signature of SHA256SUMS against the trusted keys, then the installer against its line in the
verified list. Each way a release can fail to be ours is refused with its own reason, and the
SHA-256 handed to the machines comes from the verified bytes. Keys are made here, never the
project's."""

import os
import shutil
import subprocess
import tempfile
import unittest

import role_code

PRINCIPAL = "release@orvexagent.example"
NAMESPACE = "orvexagent-release"


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test key", "-f", path], check=True)


def sign(key, path):
    if os.path.exists(path + ".sig"):
        os.unlink(path + ".sig")
    subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, path], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def damage(signature):
    """One character of the signature's last armored line changed (the signature bytes)."""
    with open(signature) as f:
        lines = f.read().splitlines()
    body = lines[-2]
    lines[-2] = body[:5] + ("A" if body[5] != "A" else "B") + body[6:]
    with open(signature, "w") as f:
        f.write("\n".join(lines) + "\n")


@unittest.skipIf(shutil.which("ssh-keygen") is None, "needs OpenSSH's ssh-keygen")
class ReleaseCheck(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="orvex-release-")
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys)
        keygen(os.path.join(self.keys, "trusted"))
        keygen(os.path.join(self.keys, "unknown"))
        self.allowed = os.path.join(self.keys, "allowed_signers")
        with open(os.path.join(self.keys, "trusted.pub")) as f:
            key = f.read()
        with open(self.allowed, "w") as f:
            f.write('# comment\n%s namespaces="%s" %s' % (PRINCIPAL, NAMESPACE, key))
        self.release = os.path.join(self.dir, "dist")
        os.mkdir(self.release)
        self.installer = os.path.join(self.release, "orvexagent-setup")
        with open(self.installer, "wb") as f:
            f.write(b"#!/bin/sh\necho installer\n")
        with open(os.path.join(self.release, "orvexagent-setup.cdx.json"), "w") as f:
            f.write("{}\n")
        self.sums = os.path.join(self.release, "SHA256SUMS")
        with open(self.sums, "w") as f:
            f.write(subprocess.run(["sha256sum", "orvexagent-setup", "orvexagent-setup.cdx.json"], cwd=self.release,
                                   check=True, capture_output=True, text=True).stdout)
        self.digest = subprocess.run(["sha256sum", self.installer], check=True, capture_output=True,
                                     text=True).stdout[:64]
        sign(os.path.join(self.keys, "trusted"), self.sums)

    def check(self, allow_unsigned=False, trusted_keys=None):
        return role_code.release_action().verify_release(self.installer, self.sums, self.sums + ".sig",
                                                         trusted_keys or self.allowed, allow_unsigned)

    def test_a_signed_release_is_trusted(self):
        self.assertEqual(self.check(), {"trusted": True, "signed": True, "sha256": self.digest, "reason": ""})

    def test_releases_that_are_not_ours_are_refused(self):
        def changed_list():
            append(self.sums, b"%s  extra-file\n" % (b"0" * 64))

        def other_installer():
            # Listed consistently, but the signature covers the list before the change.
            append(self.installer, b"# changed\n")
            with open(self.sums, "w") as f:
                f.write(subprocess.run(["sha256sum", "orvexagent-setup"], cwd=self.release, check=True,
                                       capture_output=True, text=True).stdout)

        cases = {
            "installer changed": (lambda: append(self.installer, b"# changed\n"),
                                  "the installer {installer} does not match {sums} (SHA-256 "),
            "list changed after signing": (changed_list, "the signature {sums}.sig does not match {sums}"),
            "installer and list changed together": (other_installer, "the signature {sums}.sig does not match"),
            "signed by a key not trusted": (lambda: sign(os.path.join(self.keys, "unknown"), self.sums),
                                            "{sums} is signed by a key that is not trusted (SHA256:"),
            "no signature": (lambda: os.unlink(self.sums + ".sig"),
                             "no signature: {sums}.sig is missing"),
            "damaged signature": (lambda: damage(self.sums + ".sig"),
                                  "the signature {sums}.sig does not match"),
            "installer not listed": (lambda: (open(self.sums, "w").write("%s  other-file\n" % self.digest),
                                              sign(os.path.join(self.keys, "trusted"), self.sums)),
                                     "{sums} does not list orvexagent-setup"),
            "no trusted keys file": (lambda: os.unlink(self.allowed),
                                     "the trusted keys file {allowed} is missing"),
        }
        for name, (spoil, reason) in cases.items():
            with self.subTest(name):
                self.setUp()
                spoil()
                found = self.check()
                self.assertEqual((found["trusted"], found["sha256"]), (False, ""), found)
                reason = reason.format(installer=self.installer, sums=self.sums, allowed=self.allowed)
                self.assertTrue(found["reason"].startswith(reason), found["reason"])

    def test_rotated_keys_any_listed_key_is_trusted(self):
        with open(os.path.join(self.keys, "unknown.pub")) as f:
            key = f.read()
        append(self.allowed, ('%s namespaces="%s" %s' % (PRINCIPAL, NAMESPACE, key)).encode())
        sign(os.path.join(self.keys, "unknown"), self.sums)
        self.assertTrue(self.check()["trusted"])

    def test_unsigned_only_when_allowed_and_still_checked_against_the_list(self):
        os.unlink(self.sums + ".sig")
        self.assertFalse(self.check()["trusted"])
        self.assertEqual(self.check(allow_unsigned=True),
                         {"trusted": True, "signed": False, "sha256": self.digest, "reason": ""})
        append(self.installer, b"# changed\n")
        self.assertIn("does not match", self.check(allow_unsigned=True)["reason"])


if __name__ == "__main__":
    unittest.main()

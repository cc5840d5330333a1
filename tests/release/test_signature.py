"""The signature over SHA256SUMS: release/check refuses a release it cannot trust before it runs
anything, and release/build neither signs with a key that is not trusted nor takes a key from
inside the checkout.

Every key here is made for the test (ssh-keygen -t ed25519 -N '') in a temporary directory.
Run after release/build (the release file in dist/ serves as the program being checked):
    cd tests/release && /usr/bin/python3 -m unittest -v test_signature
"""

import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = pathlib.Path(os.environ.get("ORVEX_RELEASE_DIST", ROOT / "dist"))
NAME = "orvexagent-setup"
PRINCIPAL = "release@orvexagent.example"
NAMESPACE = "orvexagent-release"
# Printed by release/check once the signature and the checksums passed, before the program's own checks.
PROGRAM_CHECKED = "highest glibc symbol version"


def make_key(directory, name):
    key = directory / name
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", str(key)], check=True)
    return key


def allowed_signers(path, *keys):
    lines = [f'{PRINCIPAL} namespaces="{NAMESPACE}" {key.with_suffix(".pub").read_text().strip()}' for key in keys]
    path.write_text("# test keys\n" + "\n".join(lines) + "\n")
    return path


def sign(key, sums, namespace=NAMESPACE):
    with open(sums, "rb") as data, open(f"{sums}.sig", "wb") as out:
        subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", str(key), "-n", namespace], stdin=data, stdout=out,
                       check=True)


def write_sums(dist, names):
    lines = []
    for name in names:
        digest = subprocess.run(["sha256sum", name], cwd=dist, check=True, capture_output=True, text=True).stdout
        lines.append(digest.strip())
    (dist / "SHA256SUMS").write_text("\n".join(lines) + "\n")


class ReleaseCheckSignatureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (DIST / NAME).is_file():
            raise AssertionError(f"no release in {DIST}: run release/build first")
        cls.keys = pathlib.Path(tempfile.mkdtemp(prefix="orvex-signature-test."))
        cls.trusted = make_key(cls.keys, "trusted")
        cls.stranger = make_key(cls.keys, "stranger")
        cls.allowed = allowed_signers(cls.keys / "allowed_signers", cls.trusted)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    def release(self, prepare):
        """A dist directory with the release file and a small BOM stand-in, signed by the trusted
        key, then changed by `prepare`."""
        dist = pathlib.Path(tempfile.mkdtemp(prefix="orvex-dist.", dir=self.keys))
        shutil.copy2(DIST / NAME, dist / NAME)
        (dist / f"{NAME}.cdx.json").write_text('{"bomFormat": "CycloneDX"}\n')
        write_sums(dist, [NAME, f"{NAME}.cdx.json"])
        sign(self.trusted, dist / "SHA256SUMS")
        prepare(dist)
        return dist

    def check(self, dist, *options):
        return subprocess.run(["bash", str(ROOT / "release" / "check"), "--no-e2e", "--trusted-keys", str(self.allowed),
                               *options, str(dist / NAME)], capture_output=True, text=True)

    def test_what_is_refused_before_anything_runs(self):
        def append(path, text):
            with open(path, "a") as f:
                f.write(text)

        cases = [
            # (label, change to the signed release, options, expected exit 0?, text in the output)
            ("signed by a trusted key", lambda d: None, [], True, 'Good "orvexagent-release" signature'),
            ("unsigned", lambda d: (d / "SHA256SUMS.sig").unlink(), [], False, "is not signed"),
            ("unsigned, accepted on request", lambda d: (d / "SHA256SUMS.sig").unlink(), ["--unsigned"], True,
             "NONE - accepted because of --unsigned"),
            ("signed by a key not trusted", lambda d: sign(self.stranger, d / "SHA256SUMS"), [], False,
             "BAD SIGNATURE"),
            ("signed for another purpose", lambda d: sign(self.trusted, d / "SHA256SUMS", "file"), [], False,
             "BAD SIGNATURE"),
            ("list changed after signing", lambda d: append(d / "SHA256SUMS", "0" * 64 + "  extra\n"), [], False,
             "BAD SIGNATURE"),
            ("installer changed after signing", lambda d: append(d / NAME, "x"), [], False,
             "does not match its checksum"),
            ("bill of materials changed after signing", lambda d: append(d / f"{NAME}.cdx.json", " "), [], False,
             "does not match its checksum"),
            ("a listed file missing", lambda d: (d / f"{NAME}.cdx.json").unlink(), [], False,
             "does not match its checksum"),
            ("installer not listed", lambda d: (write_sums(d, [f"{NAME}.cdx.json"]), sign(self.trusted, d / "SHA256SUMS")),
             [], False, "does not list"),
            ("no checksum list", lambda d: [(d / f).unlink() for f in ("SHA256SUMS", "SHA256SUMS.sig")], ["--unsigned"],
             False, "no SHA256SUMS"),
        ]
        for label, prepare, options, passes, text in cases:
            with self.subTest(label):
                result = self.check(self.release(prepare), *options)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode == 0, passes, output)
                self.assertIn(text, output)
                # A release that is not trusted is not looked at any further.
                self.assertEqual(PROGRAM_CHECKED in output, passes, output)

    def test_any_of_several_trusted_keys_will_do(self):
        # During a key rotation allowed_signers holds the old and the new key.
        rotated = allowed_signers(self.keys / "rotated", self.stranger, self.trusted)
        dist = self.release(lambda d: sign(self.stranger, d / "SHA256SUMS"))
        result = subprocess.run(["bash", str(ROOT / "release" / "check"), "--no-e2e", "--trusted-keys", str(rotated),
                                 str(dist / NAME)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


@unittest.skipUnless(os.geteuid() == 0, "release/build runs as root")
class ReleaseBuildSigningTest(unittest.TestCase):
    def setUp(self):
        self.keys = pathlib.Path(tempfile.mkdtemp(prefix="orvex-signing-test."))
        self.addCleanup(shutil.rmtree, self.keys)
        self.published = self.files()

    def build(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "ORVEX_RELEASE_SIGNING_KEY"}
        return subprocess.run(["bash", str(ROOT / "release" / "build"), *args], capture_output=True, text=True, env=env)

    @staticmethod
    def files():
        return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in DIST.iterdir() if p.is_file()}

    def assert_dist_unchanged(self):
        self.assertEqual(self.files(), self.published)

    def test_a_key_inside_the_checkout_is_refused(self):
        inside = pathlib.Path(tempfile.mkdtemp(prefix="key-inside.", dir=ROOT))
        self.addCleanup(shutil.rmtree, inside)
        key = make_key(inside, "release_key")
        result = self.build("--signing-key", str(key))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("keep it outside the checkout", result.stderr)
        self.assert_dist_unchanged()

    def test_a_key_that_is_not_trusted_fails_the_build_and_publishes_nothing(self):
        key = make_key(self.keys, "not_trusted")
        other = allowed_signers(self.keys / "allowed_signers", make_key(self.keys, "trusted"))
        result = self.build("--signing-key", str(key), "--trusted-keys", str(other))
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn("does not verify with the trusted keys", result.stderr)
        self.assert_dist_unchanged()


if __name__ == "__main__":
    unittest.main()

"""The role derives the machine identifier the way the installer does: on the installer's own
identity scenarios (libs/linux/testdata/identity_sandbox.sh builds each host in private
namespaces), the role's identifier is the SHA-256 of the same input, and where the installer
derives none the role derives none either.

    sudo /usr/bin/python3 -m unittest -v test_identity      (in tests/ansible)
"""

import hashlib
import os
import subprocess
import unittest

import role_code

SCRIPT = os.path.join(role_code.SOURCE_DIR, "libs", "linux", "testdata", "identity_sandbox.sh")
ETH0 = "veth eth0 02:00:5e:10:20:30 02:00:5e:10:20:31 192.0.2;"
ETH1 = "veth eth1 02:00:5e:10:20:40 02:00:5e:10:20:41 198.51.100;"
IDS = "var_id 3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b; etc_id 0123456789abcdef0123456789abcdef;"
LINK0 = "02:00:5e:10:20:30\n"
HOST = "orvex-test-host"
VAR_ID = "3f1d0c2a9b8e4d7f6a5b4c3d2e1f0a9b"

# name: scenario, digest input (None: no identifier)
CASES = {
    "both id files: the D-Bus one": (IDS + ETH0 + "default_via eth0 192.0.2", VAR_ID + LINK0 + HOST),
    "only /etc/machine-id": ("etc_id 0123456789abcdef0123456789abcdef;" + ETH0 + "default_via eth0 192.0.2",
                             "0123456789abcdef0123456789abcdef" + LINK0 + HOST),
    "no machine-id": (ETH0 + "default_via eth0 192.0.2", None),
    "id trimmed of line feeds and white space": ("var_id $'\\n \\t" + VAR_ID + "  \\n\\n';" + ETH0 + "default_via eth0 192.0.2",
                                                 VAR_ID + LINK0 + HOST),
    "id trimmed of Unicode white space": ("var_id $'\\u3000\\u00a0" + VAR_ID + "\\u2009\\u0085';" + ETH0 +
                                          "default_via eth0 192.0.2", VAR_ID + LINK0 + HOST),
    "empty id file": ("var_id $'\\n';" + ETH0 + "default_via eth0 192.0.2", LINK0 + HOST),
    "default route on the second interface": (IDS + ETH0 + ETH1 + "default_via eth1 198.51.100",
                                              VAR_ID + "02:00:5e:10:20:40\n" + HOST),
    "host name counts": (IDS + ETH0 + "default_via eth0 192.0.2; host web01", VAR_ID + LINK0 + "web01"),
    "no default route: every interface": (IDS + ETH0, VAR_ID + "00:00:00:00:00:00\n00:00:00:00:00:00\n"
                                          "02:00:5e:10:20:31\n02:00:5e:10:20:30\n" + HOST),
    "default interface without a hardware address": (IDS + ETH0 + "tun tun0 203.0.113; default_via tun0 203.0.113",
                                                     None),
}


class DerivedIdentifier(unittest.TestCase):
    def test_role_derives_the_installers_identifier(self):
        skip = role_code.sandbox_skip_reason()
        if skip:
            self.skipTest(skip)
        probe = os.path.join(role_code.HERE, "identity_probe.py")
        for name, (scenario, digest_input) in CASES.items():
            with self.subTest(name):
                done = subprocess.run(["unshare", "--mount", "--net", "--uts", "--fork", "bash", SCRIPT, probe, scenario,
                                       digest_input or ""], cwd=role_code.HERE, capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                actual = done.stdout.splitlines()[-1]
                if digest_input is None:
                    self.assertTrue(actual.startswith("error="), actual)
                else:
                    expected = hashlib.sha256(digest_input.encode()).hexdigest()
                    self.assertEqual(actual, "identity=" + expected)


class TrimmedMachineId(unittest.TestCase):
    def test_trimming_matches_the_installers_rules(self):
        trim = role_code.identity_utils().trim_machine_id
        cases = [
            (b"\n\n abc \n", b"abc"),
            (b"\t\x0b\x0c\r abc\r\n", b"abc"),
            (u"\u2028abc\u205f".encode(), b"abc"),
            (b"a b", b"a b"),
            # A lone 0x85 or 0xA0 byte is not a character, so not white space.
            (b"\x85abc\xa0", b"\x85abc\xa0"),
            # Line feeds go first, so spaces between them and the text go too; a line feed
            # inside white space is white space.
            (b"\n \n abc", b"abc"),
            (b"", b""),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(trim(raw), expected)


if __name__ == "__main__":
    unittest.main()

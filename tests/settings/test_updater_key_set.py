"""A build configured with several updater signing keys: the real environments/CMakeLists.txt
in a small probe project (configuring it takes a second; nothing is compiled). The key set
given with -D reaches the generated header whole, survives the next configure (CMake cuts a
cached value at its first line feed), and a set with a broken block stops the configuration.
That the installer accepts an updater signed by any key of such a header is the table of
handlers/install/updater_setup_test.cpp.

    /usr/bin/python3 -m unittest -v test_updater_key_set      (in tests/settings)
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The public keys of the first two Ed25519 test vectors of RFC 8032, and a P-256 key.
OLD_KEY = ("-----BEGIN PUBLIC KEY-----\n"
           "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
           "-----END PUBLIC KEY-----\n")
NEW_KEY = ("-----BEGIN PUBLIC KEY-----\n"
           "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
           "-----END PUBLIC KEY-----\n")
EC_KEY = ("-----BEGIN PUBLIC KEY-----\n"
          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMf+sz32X9hm60j+iegTyW/56WWl3\n"
          "JcS5y3G4YsDulsO78u0qB1ir7ZpWZo3S1d8NyykfHMbWi0MjskyLhtTz0A==\n"
          "-----END PUBLIC KEY-----\n")

PROBE = """cmake_minimum_required(VERSION 3.25)
project(probe CXX)
include({source}/cmake/package.cmake)
add_subdirectory({source}/environments environments)
"""


class Probe:
    """A probe project in a temporary directory, configured as often as a case needs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-key-set-")
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROBE.format(source=SOURCE_DIR))
        self.build = os.path.join(self.dir, "build")

    def configure(self, *options):
        return subprocess.run(["cmake", "-S", self.dir, "-B", self.build, *options],
                              capture_output=True, text=True)

    def header_keys(self):
        with open(os.path.join(self.build, "generated", "environments", "updater_keys.h")) as f:
            return re.search(r'kUpdaterSigningKeys = R"orvex\((.*)\)orvex";', f.read(), re.S).group(1)

    def cached_value(self):
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            return re.search(r"(?m)^UPDATER_SIGNING_KEY:STRING=(.*)$", f.read()).group(1)

    def remove(self):
        shutil.rmtree(self.dir)


class UpdaterKeySetSetting(unittest.TestCase):
    def setUp(self):
        self.probe = Probe()
        self.addCleanup(self.probe.remove)

    def test_two_keys_reach_the_header_and_survive_the_next_configure(self):
        lines = (OLD_KEY + NEW_KEY).rstrip("\n").replace("\n", ";")
        given = {
            "as cat writes them": OLD_KEY + NEW_KEY,
            "with CRLF lines and white space": "\r\n" + OLD_KEY.replace("\n", "\r\n") + "\n\n" + NEW_KEY + "  ",
            "as a list of blocks": OLD_KEY.rstrip("\n") + ";" + NEW_KEY.rstrip("\n"),
            "as the list of lines that the cache keeps": lines,
        }
        for name, value in given.items():
            with self.subTest(name):
                first = self.probe.configure("-DUPDATER_SIGNING_KEY=" + value)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertNotIn("newline", first.stderr)
                self.assertEqual(self.probe.header_keys(), OLD_KEY + NEW_KEY)
                self.assertEqual(self.probe.cached_value(), lines)
                again = self.probe.configure()
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(self.probe.header_keys(), OLD_KEY + NEW_KEY)

    def test_empty_setting_checks_no_signature(self):
        result = self.probe.configure("-DUPDATER_SIGNING_KEY=")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.probe.header_keys(), "")

    def test_a_broken_block_anywhere_stops_the_configuration(self):
        faults = {
            "second block without its END line": (
                OLD_KEY + NEW_KEY.split("-----END")[0],
                "UPDATER_SIGNING_KEY holds 2 BEGIN PUBLIC KEY and 1 END PUBLIC KEY lines"),
            "a P-256 key beside an Ed25519 key": (
                OLD_KEY + EC_KEY, "UPDATER_SIGNING_KEY: only 1 of its 2 PEM blocks hold an Ed25519 public key"),
            "a comment between the keys": (
                OLD_KEY + "# the new key\n" + NEW_KEY,
                'UPDATER_SIGNING_KEY holds text outside its PEM blocks: "# the new key"'),
            "a file name instead of the keys": (
                "release/updater-keys.pem", "UPDATER_SIGNING_KEY holds no PEM public key"),
        }
        for name, (value, message) in faults.items():
            with self.subTest(name):
                result = self.probe.configure("-DUPDATER_SIGNING_KEY=" + value)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, " ".join(result.stderr.split()))


if __name__ == "__main__":
    unittest.main()

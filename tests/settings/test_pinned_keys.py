"""API_PINNED_KEYS and DOWNLOAD_PINNED_KEYS: the real environments/CMakeLists.txt in a small probe
project (configuring it takes a second; nothing is compiled). Pins given as a CMake list reach
the generated settings header in order, and a malformed pin stops the configuration with its
name: a pin that can match no key would make the build refuse its own backend. What the
installer does with the pins is the table of libs/net/http_transport_pin_test.cpp.

    /usr/bin/python3 -m unittest -v test_pinned_keys      (in tests/settings)
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

PROBE = """cmake_minimum_required(VERSION 3.25)
project(probe CXX)
include({source}/cmake/package.cmake)
add_subdirectory({source}/environments environments)
"""

# Pins of the test chains of tests/sandbox/make-pin-pki (root A, root B).
PIN_A = "sha256//vfo6UIC0nsbOvI7rolZ+ZhynJnmEk6zIIT1xPZb+cHs="
PIN_B = "sha256//Go3LzTZ1Q/cZ+cLLh5rX9WOnywbvQQxLOkZMNXUCkyA="


class PinnedKeySettings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-pins-")
        self.addCleanup(shutil.rmtree, self.dir)
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROBE.format(source=SOURCE_DIR))
        self.build = os.path.join(self.dir, "build")

    def configure(self, *options):
        return subprocess.run(["cmake", "-S", self.dir, "-B", self.build, *options], capture_output=True, text=True)

    def header_pins(self):
        with open(os.path.join(self.build, "generated", "environments", "settings.h")) as f:
            text = f.read()
        return {name: re.search(r'%s = R"orvex\((.*?)\)orvex";' % name, text).group(1)
                for name in ("kApiPinnedKeys", "kDownloadPinnedKeys")}

    def test_pins_reach_the_header(self):
        given = {
            "none (the default)": ([], {"kApiPinnedKeys": "", "kDownloadPinnedKeys": ""}),
            "two, and one": (["-DAPI_PINNED_KEYS=%s;%s" % (PIN_A, PIN_B), "-DDOWNLOAD_PINNED_KEYS=" + PIN_B],
                             {"kApiPinnedKeys": PIN_A + ";" + PIN_B, "kDownloadPinnedKeys": PIN_B}),
            "blanks and empty items dropped": (["-DAPI_PINNED_KEYS= %s ;;%s;" % (PIN_B, PIN_A),
                                                "-DDOWNLOAD_PINNED_KEYS="],
                                               {"kApiPinnedKeys": PIN_B + ";" + PIN_A, "kDownloadPinnedKeys": ""}),
        }
        for name, (options, expected) in given.items():
            with self.subTest(name):
                result = self.configure(*options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.header_pins(), expected)

    def test_a_malformed_pin_stops_the_configuration(self):
        faults = {
            "another digest's prefix": ("API_PINNED_KEYS", PIN_A.replace("sha256//", "sha1//")),
            "curl's prefix without the slashes": ("API_PINNED_KEYS", PIN_A.replace("sha256//", "sha256:")),
            "hexadecimal": ("DOWNLOAD_PINNED_KEYS", "sha256//" + "ab" * 32),
            "one character short": ("DOWNLOAD_PINNED_KEYS", PIN_A[:-2] + "="),
            "padding bits set": ("API_PINNED_KEYS", PIN_A[:-2] + "t="),
            "two pins with a comma": ("API_PINNED_KEYS", PIN_A + "," + PIN_B),
        }
        for name, (setting, pin) in faults.items():
            with self.subTest(name):
                result = self.configure("-D%s=%s;%s" % (setting, PIN_B, pin))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn('%s: "%s" is not a pin' % (setting, pin), " ".join(result.stderr.split()))
                shutil.rmtree(self.build)


if __name__ == "__main__":
    unittest.main()

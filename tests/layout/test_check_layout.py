"""scripts/check-layout on small made-up trees: what it must refuse, and a tree it accepts."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layout")


def make_tree(root, libraries, files):
    """libraries: {folder: cmake text}; files: {path: text}."""
    for folder, cmake in libraries.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as f:
            f.write(cmake)
    for path, text in files.items():
        with open(os.path.join(root, path), "w") as f:
            f.write(text)


BASE = {
    "libs/base": "# base: errors.\norvex_library(libs_base)\n",
    "libs/log": "# log: the logger.\norvex_library(libs_log DEPS libs_base Threads::Threads)\n",
    "libs/net": "# net: http.\norvex_library(libs_net DEPS libs_base\n  TEST_DEPS libs_log)\n",
}
CLEAN = {
    "libs/base/error.h": "#pragma once\n",
    "libs/log/logger.h": '#include "libs/base/error.h"\n',
    "libs/log/logger.cpp": '#include "libs/log/logger.h"\n',
    "libs/net/http.cpp": '#include "libs/base/error.h"\n',
    "libs/net/http_test.cpp": '#include "libs/log/logger.h"\n#include "tests/support/in_sandbox.h"\n',
}


class CheckLayout(unittest.TestCase):
    def run_check(self, libraries, files):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, libraries, files)
            done = subprocess.run(["/usr/bin/python3", SCRIPT, root], capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def test_accepts_declared_dependencies_and_test_only_ones_in_tests(self):
        status, output = self.run_check(BASE, CLEAN)
        self.assertEqual(status, 0, output)
        self.assertIn("3 libraries, 5 files", output)

    def test_refuses(self):
        cases = [
            ("an include of an undeclared library",
             BASE, {**CLEAN, "libs/net/http.cpp": '#include "libs/log/logger.h"\n'},
             "libs/net/http.cpp: includes libs/log/logger.h of libs_log, which libs_net does not depend on"),
            ("a test dependency used outside a test",
             BASE, {**CLEAN, "libs/net/client.h": '#include "libs/log/logger.h"\n'},
             "libs/net/client.h: includes libs/log/logger.h of libs_log"),
            ("test support outside a test",
             BASE, {**CLEAN, "libs/net/http.cpp": '#include "tests/support/in_sandbox.h"\n'},
             "libs/net/http.cpp: includes the test support tests/support/in_sandbox.h"),
            ("a cycle between libraries",
             {**BASE, "libs/base": "# base.\norvex_library(libs_base DEPS libs_log)\n"}, CLEAN,
             "library cycle: libs_base -> libs_log -> libs_base"),
            ("a cycle between files",
             BASE, {**CLEAN, "libs/base/error.h": '#include "libs/base/clock.h"\n',
                    "libs/base/clock.h": '#include "libs/base/error.h"\n'},
             "include cycle: libs/base/clock -> libs/base/error -> libs/base/clock"),
            # No file includes itself through others, but the two units do: a header and its
            # source are one unit.
            ("a cycle between a header's unit and another",
             BASE, {**CLEAN, "libs/base/error.cpp": '#include "libs/base/error.h"\n#include "libs/base/clock.h"\n',
                    "libs/base/clock.h": '#include "libs/base/error.h"\n'},
             "include cycle: libs/base/clock -> libs/base/error -> libs/base/clock"),
            ("an unknown dependency",
             {**BASE, "libs/net": "# net.\norvex_library(libs_net DEPS libs_bse)\n"}, CLEAN,
             "libs/net: unknown library libs_bse"),
            ("a library without its opening comment",
             {**BASE, "libs/net": "orvex_library(libs_net DEPS libs_base TEST_DEPS libs_log)\n"}, CLEAN,
             "libs/net/CMakeLists.txt: must open with a comment"),
        ]
        for name, libraries, files, expected in cases:
            with self.subTest(name):
                status, output = self.run_check(libraries, files)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)

    def test_refuses_code_outside_any_library(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, BASE, CLEAN)
            os.makedirs(os.path.join(root, "libs/extra"))
            with open(os.path.join(root, "libs/extra/util.h"), "w") as f:
                f.write("#pragma once\n")
            done = subprocess.run(["/usr/bin/python3", SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertIn("libs/extra: C++ files but no CMakeLists.txt", done.stderr)


if __name__ == "__main__":
    unittest.main()

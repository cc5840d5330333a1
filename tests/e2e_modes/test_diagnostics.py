"""The support bundle (-diagnostics) of the built installer on a sandboxed machine after a real
installation: what it holds and never holds, its file's owner and mode, standard output, the
paths it refuses and its size bound. One sandbox run serves every case.

    ORVEX_SETUP=build/orvexagent-setup /usr/bin/python3 -m unittest -v test_diagnostics
"""

import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox", "sandbox-run")
INSIDE = os.path.join(HERE, "diagnostics_inside.py")
SETUP = os.path.abspath(os.environ.get("ORVEX_SETUP", os.path.join(HERE, "..", "..", "build", "orvexagent-setup")))
UPDATER = os.path.abspath(os.environ.get("ORVEX_TEST_UPDATER") or os.path.join(
    os.path.dirname(SETUP), "tests", "updater", "orvex-test-updater"))
TOP = re.compile(r"^orvexagent-diagnostics-\d{8}T\d{6}Z$")
LIMIT = 64 * 1024 * 1024
UNITS = ["orvex-agent-updater.service", "orvex-agent-updater.timer"]
# What a bundle of an installed machine holds, under its top folder.
EXPECTED = [
    "check.json", "build.txt", "system/os-release", "system/uname.txt", "system/proxy.txt",
    "systemctl/orvex-agent-updater.service.status", "systemctl/orvex-agent-updater.timer.status", "tree.txt",
    "files/opt/orvexagent/etc/.machine_state", "files/opt/orvexagent/etc/agent.csr",
    "files/opt/orvexagent/etc/agent.pem", "files/opt/orvexagent/etc/agent.ca",
    "files/usr/lib/systemd/system/orvex-agent-updater.service",
    "files/usr/lib/systemd/system/orvex-agent-updater.timer",
    "files/opt/orvexagent/log/orvexagent-setup.log",
    "files/opt/orvexagent/log/orvexagent-setup-2026-01-02T00-00-00.000.log.gz",
    "manifest.txt",
]


def members(data):
    """(name, type, mode, uid, gid, content) of each member, read with Python's tarfile."""
    found = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for m in tar.getmembers():
            content = tar.extractfile(m).read() if m.isfile() else b""
            found.append((m.name, m.type, m.mode, m.uid, m.gid, content))
    return found


class DiagnosticsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.TemporaryDirectory(prefix="e2e-diagnostics-")
        out = cls.out.name
        proc = subprocess.run([SANDBOX, "--bind", out, "--", "/usr/bin/python3", INSIDE, SETUP, UPDATER, out],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        cls.sandbox_output = proc.stdout.decode(errors="replace")
        result = os.path.join(out, "result.json")
        if not os.path.exists(result):
            raise AssertionError("the sandbox left no result (status %d):\n%s" % (proc.returncode, cls.sandbox_output))
        with open(result) as f:
            cls.result = json.load(f)
        cls.cases = cls.result.get("cases", {})

    @classmethod
    def tearDownClass(cls):
        cls.out.cleanup()

    def bundle(self, name):
        with open(os.path.join(self.out.name, name + ".tar.gz"), "rb") as f:
            return f.read()

    def case(self, name):
        self.assertIn(name, self.cases, self.sandbox_output + json.dumps(self.result.get("install")))
        return self.cases[name]

    def test_bundle_of_an_installed_machine(self):
        case = self.case("file")
        self.assertEqual(case["status"], 0, case["stderr"])
        self.assertEqual(case["stderr"], "")
        # Root's and 0600 under umask 000, in a directory that hands its group on.
        self.assertEqual((case["facts"]["mode"], case["facts"]["uid"], case["facts"]["gid"]), (0o600, 0, 0))
        data = self.bundle("file")
        found = members(data)
        top = found[0][0]
        self.assertRegex(top, TOP)
        self.assertEqual((found[0][1], found[0][2]), (tarfile.DIRTYPE, 0o700))
        names = [m[0][len(top) + 1:] for m in found[1:]]
        self.assertEqual(names, EXPECTED)
        for name, kind, mode, uid, gid, _ in found[1:]:
            self.assertEqual((kind, mode, uid, gid), (tarfile.REGTYPE, 0o600, 0, 0), name)
        # GNU tar reads it as well.
        listing = subprocess.run(["tar", "tzf", "-"], input=data, stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(listing.decode().splitlines(), [top + "/"] + [top + "/" + n for n in names])

        # Each entry is said on standard output, then the bundle's size and SHA-256.
        lines = case["stdout"].splitlines()
        for name in names:
            self.assertIn("wrote %s/%s (" % (top, name), case["stdout"])
        self.assertEqual(lines[-2], "bundle: /srv/bundles/bundle.tar.gz (%d bytes)" % len(data))
        self.assertEqual(lines[-1], "sha256: " + hashlib.sha256(data).hexdigest())

        content = {m[0][len(top) + 1:]: m[5].decode(errors="replace") for m in found[1:]}
        self.assertIn("version: 1.15.6-quality.1\n", content["build.txt"])
        self.assertIn("error report dsn (key left out): https://errors.orvexagent.example/42\n", content["build.txt"])
        self.assertNotIn("5c1d0e4b7a2f4e8c9b3a6d1f0e2c4b7a", content["build.txt"])
        self.assertIn("file 0:0 0600 %d /opt/orvexagent/etc/agent.key\n" % len(self.result["key"]),
                      content["tree.txt"])
        self.assertIn("link 0:0 0777 16 /opt/orvexagent/log/orvexagent-setup-2026-01-01T00-00-00.000.log"
                      " -> ../etc/agent.key\n", content["tree.txt"])
        self.assertIn("$ systemctl status --no-pager --full orvex-agent-updater.timer\n",
                      content["systemctl/orvex-agent-updater.timer.status"])
        self.assertIn("NAME=", content["system/os-release"])

        # The key's other names are left out, each with its reason, in the manifest too.
        for line in ["not read: refusing /opt/orvexagent/log/orvexagent-setup-2026-01-01T00-00-00.000.log: "
                     "it is a symbolic link",
                     "not read: refusing /opt/orvexagent/log/second-name.log: it has 2 names",
                     "left out %s/files/opt/orvexagent/log/copy.log: it holds a private key" % top]:
            self.assertIn(line + "\n", case["stdout"])
            self.assertIn(line + "\n", content["manifest.txt"])

    def test_the_key_is_never_inside(self):
        key = self.result["key"].encode()
        self.assertIn(b"PRIVATE KEY-----", key)
        body = [line for line in key.splitlines() if line and not line.startswith(b"-----")]
        for name in ("file", "stdout", "big"):
            with self.subTest(name):
                raw = gzip.decompress(self.bundle(name))
                # assertNotIn would print the whole bundle.
                self.assertFalse(b"PRIVATE KEY" in raw, "a private key's armour is in the bundle")
                leaked = [line for line in body if line in raw]
                self.assertEqual(leaked, [], "lines of agent.key are in the bundle")
                for member in members(self.bundle(name)):
                    self.assertNotIn("agent.key", member[0])

    def test_the_check_result_is_inside_with_probes_unless_offline(self):
        for name, probes in [("file", {"ok"}), ("stdout", {"skip"})]:
            with self.subTest(name):
                self.assertEqual(self.case(name)["status"], 0)
                [check] = [m[5] for m in members(self.bundle(name)) if m[0].endswith("/check.json")]
                result = json.loads(check)
                self.assertEqual(result["version"], "1.15.6-quality.1")
                results = {c["name"]: c["result"] for c in result["checks"]}
                self.assertEqual({results["backend"], results["download"]}, probes, check)

    def test_standard_output_gets_the_bundle_and_the_messages_go_to_standard_error(self):
        case = self.case("stdout")
        self.assertEqual(case["status"], 0, case["stderr"])
        data = self.bundle("stdout")
        names = [m[0] for m in members(data)]
        self.assertTrue(names[-1].endswith("/manifest.txt"), names)
        lines = case["stderr"].splitlines()
        self.assertEqual(lines[-2], "bundle: standard output (%d bytes)" % len(data))
        self.assertEqual(lines[-1], "sha256: " + hashlib.sha256(data).hexdigest())

    def test_something_at_the_path_is_refused_and_left_alone(self):
        for name, reason in [("existing", "something already stands there"),
                             ("link", "a symbolic link stands there"),
                             ("dangling", "a symbolic link stands there")]:
            with self.subTest(name):
                case = self.case(name)
                self.assertEqual(case["status"], 1)
                self.assertEqual(case["stdout"], "")
                self.assertEqual(case["stderr"], "refusing /srv/bundles/%s: %s (the bundle is always a new file)\n"
                                 % (name, reason))
        self.assertEqual(self.case("existing")["content"], "kept\n")
        self.assertEqual(self.case("link")["target"], "target kept\n")
        self.assertFalse(self.case("dangling")["target_created"])

    def test_nothing_else_on_the_machine_changes(self):
        self.case("file")
        self.assertTrue(self.result["unchanged"])
        calls = self.result["systemctl"]
        for unit in UNITS:
            self.assertIn("status --no-pager --full " + unit, calls)
        # The check may ask systemd too, but only questions.
        self.assertEqual([c for c in calls if c.split()[0] not in ("status", "is-enabled", "is-active", "show")], [])

    def test_past_the_size_bound_what_does_not_fit_is_left_out_and_listed(self):
        case = self.case("big")
        self.assertEqual(case["status"], 0, case["stderr"])
        self.assertLessEqual(case["facts"]["size"], LIMIT)
        found = members(self.bundle("big"))
        top = found[0][0]
        names = [m[0][len(top) + 1:] for m in found[1:]]
        big_in = [n for n in names if "/big-" in n]
        left_out = re.findall(r"left out \S+/(files/opt/orvexagent/log/big-\d\.log): its 62914560 bytes would take"
                              r" the bundle past 64 MiB\n", case["stdout"])
        self.assertEqual(big_in, ["files/opt/orvexagent/log/big-1.log"])
        self.assertEqual(left_out, ["files/opt/orvexagent/log/big-0.log"])
        manifest = dict((m[0], m[5]) for m in found)[top + "/manifest.txt"].decode()
        self.assertIn("left out %s/files/opt/orvexagent/log/big-0.log: its 62914560 bytes" % top, manifest)
        # What fits after a file that did not is still added.
        self.assertIn("files/opt/orvexagent/log/a-small.log", names)
        self.assertEqual(names[-1], "manifest.txt")


if __name__ == "__main__":
    unittest.main()

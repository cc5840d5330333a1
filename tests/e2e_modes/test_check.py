"""The health check (-check) of the built installer on a sandboxed machine: one real installation
against the stand-ins, then one check per case on a copy of that machine changed as the case
says. Each case: the exit status, the JSON validated against docs/check-result.schema.json, the
checks' results, and nothing on the machine changed (tree, units, log).

    ORVEX_SETUP=build/orvexagent-setup /usr/bin/python3 -m unittest -v test_check
"""

import hashlib
import json
import os
import subprocess
import tempfile
import unittest

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
SANDBOX = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
SETUP = os.path.abspath(os.environ.get("ORVEX_SETUP", os.path.join(SOURCE_DIR, "build", "orvexagent-setup")))
TEST_UPDATER = os.path.abspath(os.environ.get("ORVEX_TEST_UPDATER") or os.path.join(
    os.path.dirname(SETUP), "tests", "updater", "orvex-test-updater"))
SCHEMA_FILE = os.path.join(SOURCE_DIR, "docs", "check-result.schema.json")
NAMES = ["tree", "state", "identity", "key", "certificate", "updater", "units", "backend", "download"]
OTHER_ID = "9" * 64


def machine_id(hostname):
    """The identifier of the sandbox's machine under `hostname` (see tests/e2e/harness.py)."""
    return hashlib.sha256(("0123456789abcdef0123456789abcdef02:00:5e:10:20:30\n" + hostname).encode()).hexdigest()


SANDBOX_ID = machine_id("sandbox-host")

# Each case: exit status, status word, and the results that differ from a healthy machine's
# (every other check is "ok"), with a text each named detail must hold.
EXPECTED = {
    "healthy": (0, "healthy", {}),
    "offline": (0, "healthy", {"backend": ("skip", "-offline"), "download": ("skip", "-offline")}),
    "not enrolled": (4, "not-enrolled", {
        "tree": ("skip", "no /opt/orvexagent"), "state": ("skip", "not enrolled"), "identity": ("skip", SANDBOX_ID),
        "key": ("skip", ""), "certificate": ("skip", ""), "updater": ("skip", ""), "units": ("skip", "")}),
    "clone": (5, "broken", {"identity": ("fail", "cloned image, new network card or renamed host")}),
    "renamed host": (5, "broken", {"identity": ("fail", machine_id("renamed-host"))}),
    "open tree": (3, "degraded", {"tree": ("warn", "close /opt/orvexagent/etc to group and others")}),
    "planted state": (5, "broken", {
        "tree": ("warn", "remove /opt/orvexagent/etc/.machine_state"),
        "state": ("fail", "refusing /opt/orvexagent/etc/.machine_state: it is owned by uid 1234, not root"),
        "identity": ("skip", SANDBOX_ID)}),
    "certificate expiring in 10 days": (3, "degraded", {"certificate": ("warn", "expires soon")}),
    "certificate expired": (5, "broken", {"certificate": ("fail", "expired")}),
    "certificate for another key": (5, "broken", {
        "key": ("fail", "agent.pem is not for this key"), "certificate": ("fail", "not for /opt/orvexagent/etc/agent.key")}),
    "missing unit": (5, "broken", {"units": ("fail", "orvex-agent-updater.timer in none of")}),
    "timer not enabled": (5, "broken", {"units": ("fail", "is not enabled (systemctl is-enabled: disabled")}),
    "unit text differs": (3, "degraded", {
        "units": ("warn", "/usr/lib/systemd/system/orvex-agent-updater.service differ from what this installer writes")}),
    "backend down": (5, "broken", {"backend": ("fail", "connection refused")}),
    "backend answering 429": (3, "degraded", {"backend": ("warn", "answered 429: throttled")}),
}


class CheckModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCHEMA_FILE) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        cls.validator = jsonschema.Draft202012Validator(schema)
        with tempfile.TemporaryDirectory(prefix="orvex-check-") as work:
            outcome_path = os.path.join(work, "outcome.json")
            proc = subprocess.run(
                [SANDBOX, "--bind", work, "--", "/usr/bin/python3", os.path.join(HERE, "check_inside.py"), SETUP,
                 outcome_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=SOURCE_DIR,
                env=dict(os.environ, ORVEX_TEST_UPDATER=TEST_UPDATER), timeout=600)
            if not os.path.exists(outcome_path):
                raise AssertionError("the sandbox left no outcome:\n" + proc.stdout.decode(errors="replace"))
            with open(outcome_path) as f:
                cls.outcome = json.load(f)
        cls.cases = {case["name"]: case for case in cls.outcome["cases"]}

    def setUp(self):
        self.assertIsNone(self.outcome["setup_error"], self.outcome)
        install = self.outcome["install"]
        self.assertEqual(install["status"], 0, install)

    def report(self, name):
        case = self.cases[name]
        self.assertEqual(case["stdout"].count("\n"), 1, case)
        result = json.loads(case["stdout"])
        self.validator.validate(result)
        return case, result

    def test_each_case_gives_its_status_and_results_and_changes_nothing(self):
        for name, (status, word, differing) in EXPECTED.items():
            with self.subTest(name):
                case, result = self.report(name)
                self.assertEqual(case["status"], status, case)
                self.assertEqual(result["status"], word)
                self.assertEqual(case["stderr"], "")
                self.assertEqual([c["name"] for c in result["checks"]], NAMES)
                for check in result["checks"]:
                    want, text = differing.get(check["name"], ("ok", ""))
                    self.assertEqual(check["result"], want, check)
                    self.assertIn(text, check["detail"], check)
                self.assertEqual(case["changed"], [], "the check changed the machine")
                # Only questions to systemd, never a command that changes it.
                for line in case["systemctl"]:
                    self.assertIn(line.split()[0], ("is-enabled", "is-active"), case["systemctl"])

    def test_identifiers_state_and_certificate(self):
        _, healthy = self.report("healthy")
        self.assertEqual((healthy["stored_machine_id"], healthy["derived_machine_id"]), (SANDBOX_ID, SANDBOX_ID))
        self.assertEqual(list(healthy["state"]), ["MachineID", "Enabled", "Name", "UpdateChannel"])
        self.assertEqual(healthy["state"]["Enabled"], True)
        self.assertEqual(healthy["certificate"]["subject"], "CN=" + SANDBOX_ID)
        self.assertIn(healthy["certificate"]["days_left"], (363, 364, 365))
        self.assertEqual(healthy["version"], "1.15.6-quality.1")

        _, clone = self.report("clone")
        self.assertEqual((clone["stored_machine_id"], clone["derived_machine_id"]), (OTHER_ID, SANDBOX_ID))
        identity = clone["checks"][2]["detail"]
        self.assertIn(OTHER_ID, identity)
        self.assertIn(SANDBOX_ID, identity)

        _, renamed = self.report("renamed host")
        self.assertEqual(renamed["derived_machine_id"], machine_id("renamed-host"))

        for name, stored in [("not enrolled", None), ("planted state", None)]:
            _, result = self.report(name)
            self.assertEqual((result["stored_machine_id"], result["state"]), (stored, None), name)

        _, soon = self.report("certificate expiring in 10 days")
        self.assertIn(soon["certificate"]["days_left"], (9, 10))
        _, expired = self.report("certificate expired")
        self.assertLess(expired["certificate"]["days_left"], 0)

    def test_human_form_is_aligned_columns_then_the_status(self):
        case = self.cases["healthy, human form"]
        self.assertEqual(case["status"], 0)
        lines = case["stdout"].splitlines()
        self.assertEqual(lines[-1], "status: healthy")
        self.assertEqual([line.split()[0] for line in lines[:-1]], NAMES)
        self.assertEqual({line.index(" ok ") for line in lines[:-1]}, {len("certificate") + 1})


if __name__ == "__main__":
    unittest.main()

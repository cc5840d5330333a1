"""The installer under a real systemd: booted with systemd-nspawn inside the sandbox, checked
with the real systemctl (the timer enabled and active, its service running the updater).

    ORVEX_SETUP=build/orvexagent-setup ORVEX_TEST_UPDATER=build/tests/updater/orvex-test-updater \\
      /usr/bin/python3 -m unittest -v test_real_systemd      (from tests/nspawn)
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

INSIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "boot_and_install.py")


class RealSystemdTest(unittest.TestCase):
    def test_timer_enabled_active_and_its_service_runs_the_updater(self):
        with tempfile.TemporaryDirectory(prefix="orvex-nspawn-") as work:
            outcome_path = os.path.join(work, "outcome.json")
            sandbox = subprocess.run(
                [harness.SANDBOX_RUN, "--bind", work, "--", harness.PYTHON, INSIDE,
                 harness.default_installer(), harness.test_updater(), outcome_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
            self.assertTrue(os.path.exists(outcome_path), sandbox.stdout.decode(errors="replace"))
            with open(outcome_path) as f:
                outcome = json.load(f)
        diagnostics = json.dumps(outcome, indent=1)
        self.assertIsNone(outcome["error"], diagnostics)
        self.assertEqual(outcome["boot"]["stdout"].strip(), "running", diagnostics)
        self.assertEqual(outcome["install"]["status"], 0, diagnostics)
        self.assertIn('"msg":"Machine already activated!!!"', outcome["install"]["stdout"])
        self.assertIn('"msg":"First update result: updater ran\\n"', outcome["install"]["stdout"])
        self.assertEqual(outcome["timer_enabled"]["stdout"].strip(), "enabled", diagnostics)
        self.assertEqual(outcome["timer_active"]["stdout"].strip(), "active", diagnostics)
        self.assertEqual(outcome["service_start"]["status"], 0, diagnostics)
        self.assertIn("Result=success", outcome["service_result"]["stdout"])
        self.assertIn("ExecMainStatus=0", outcome["service_result"]["stdout"])
        self.assertTrue(outcome["service_ran"], "the service ran the updater")
        self.assertEqual(outcome["updater_mode"], 0o700)


if __name__ == "__main__":
    unittest.main()

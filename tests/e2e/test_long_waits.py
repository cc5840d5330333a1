"""The long waits of the default build, each exercised once: the connectivity pauses, the
backend's retry waits and the first updater run's time limit. The three scenarios run in
parallel sandboxes (about five minutes, the updater's limit); every other scenario uses the
build whose waits are divided by 100 (test_scenarios.py).

The durations checked are lower bounds only: they show that the default build waits in full,
which the divided build would not.
"""

import unittest

import harness
from checks import ScenarioChecks, EMPTY_STATE, new_state
from harness import UPDATER_PATH, run, scenario

OTP = "campaign-otp-1234"
INSTALL = ["-uninteractive", "-otp", OTP]


def setUpModule():
    ScenarioChecks.OUTCOMES.update(harness.run_scenarios([
        scenario("long_connectivity_pauses", [run(["-uninteractive"], timeout=400)], fast=False, backend=False),
        scenario("long_backend_retry_waits", [run(INSTALL, timeout=400)], fast=False,
                 backend={"script": ["/agent/agent/=close,close,close"]}),
        scenario("long_updater_time_limit", [run(INSTALL, timeout=500)], fast=False,
                 updater=["sleep 400", "stdout too late"]),
    ], jobs=3))


class LongWaitTest(ScenarioChecks):
    def test_connectivity_pauses_10_20_30_40_seconds(self):
        outcome = self.outcome("long_connectivity_pauses")
        self.assert_fatal(outcome, 0, "Connectivity requirements not met for these hostnames: "
                          "https://api.orvexagent.example", interactive=False, state=EMPTY_STATE)
        self.assertGreaterEqual(outcome.runs[0].elapsed, 100)

    def test_backend_retry_waits(self):
        outcome = self.outcome("long_backend_retry_waits")
        run = outcome.runs[0]
        self.assertGreater(len(run.records), 1, outcome.diagnostics())
        message = run.records[-1]["msg"]
        self.assertRegex(message, r"^Error enrolling the new machine: .+")
        self.assert_fatal(outcome, 0, message, interactive=False, state=new_state())
        attempts = [line for line in run.stderr.splitlines() if " ERROR " in line]
        self.assertEqual([line.rsplit(", Attempt ", 1)[-1] for line in attempts], ["1", "2", "3"])
        # 15 s, then at least 15 s, then at least 30 s.
        self.assertGreaterEqual(run.elapsed, 60)

    def test_first_update_time_limit(self):
        outcome = self.outcome("long_updater_time_limit")
        run = outcome.runs[0]
        self.assert_fatal(outcome, 0, "Error running first update: Shell command command '" + UPDATER_PATH
                          + "' timed out", interactive=False, state=new_state())
        self.assertGreaterEqual(run.elapsed, 300)
        self.assertTrue(run.updater_processes, "the updater goes on running after the time limit")


if __name__ == "__main__":
    unittest.main()

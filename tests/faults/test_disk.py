"""The installer on a disk that refuses its writes: /opt read-only, a full file system at each
write of the agent (log file, certificate request, key, state file, certificate files,
updater, unit files) and a read-only unit directory. After each case the earlier version of
the file that could not be written is intact, no temporary file is left, and the OTP is
nowhere.

A full disk is a small tmpfs mounted on the directory that holds the file, sized in pages
(4096 bytes): the earlier files there fill their own pages, and the installer's new files
before the failing one get exactly the pages left over.

    /usr/bin/python3 -m unittest -v test_disk      (in tests/faults)
"""

import unittest

import faults
from faults import (CONNECTIVITY_LINE, ETC, INSTALL, LOG_FILE, OLD, SERVICE_UNIT, STATE_FILE, TIMER_UNIT,
                    UPDATER_PATH, FaultChecks, backend, compact, download_site, machine_file, new_state,
                    run, scenario, tracker)

UNIT_DIR = "/usr/lib/systemd/system"
LOG_DIR = "/opt/orvexagent/log"
BIN = "/opt/orvexagent/bin"
NO_SPACE = ": no space left on device"


def full(directory, pages, *files):
    """A tmpfs on `directory` holding `files` (name, content, mode) with `pages` in all."""
    steps = [{"mkdir": directory}, {"tmpfs": directory, "pages": pages}]
    steps += [faults.machine_file(directory + "/" + name, content, mode) for name, content, mode in files]
    return steps


# The etc directory full at each of its writes: (name, the earlier file, pages of the tmpfs,
# backend activated, fatal message, files the run must have written in full). An earlier file is
# kept intact, except the certificate and its chain: they certify the key the enrolment replaces,
# so the enrolment removes them (and their page) before the activation writes the new ones.
ETC_CASES = [
    ("etc_full_at_csr", "agent.csr", 1, False,
     "Error enrolling the new machine: write " + ETC + "agent.csr" + NO_SPACE, []),
    ("etc_full_at_key", "agent.key", 2, False,
     "Error enrolling the new machine: write " + ETC + "agent.key" + NO_SPACE, ["agent.csr"]),
    ("etc_full_at_state", ".machine_state", 3, False,
     "Error saving the current machine state: ", ["agent.csr", "agent.key"]),
    ("etc_full_at_certificate", "agent.pem", 3, True,
     "Panic while checking for agent activation: write " + ETC + "agent.pem" + NO_SPACE,
     ["agent.csr", "agent.key", ".machine_state"]),
    ("etc_full_at_chain", "agent.ca", 4, True,
     "Panic while checking for agent activation: write " + ETC + "agent.ca" + NO_SPACE,
     ["agent.csr", "agent.key", ".machine_state", "agent.pem"]),
]
REMOVED_WITH_THE_KEY = ("agent.pem", "agent.ca")
OLD_NAME = {"agent.csr": "csr", "agent.key": "key", ".machine_state": "state", "agent.pem": "pem",
            "agent.ca": "ca"}

# Later steps that fail on a full or read-only disk: (name, machine, fatal message, the path
# whose earlier content must survive, or None).
SETUP = "Error setting up periodic update & beaconing: "
LATER_CASES = [
    ("bin_full_at_updater", full(BIN, 1 + 8, ("orvexagent-updater.bin", OLD["updater"], 0o700)),
     SETUP + "write " + UPDATER_PATH + NO_SPACE, UPDATER_PATH),
    ("units_full_at_service", full(UNIT_DIR, 1, ("orvex-agent-updater.service", OLD["service"], 0o644)),
     SETUP + "write " + SERVICE_UNIT + NO_SPACE, SERVICE_UNIT),
    ("units_full_at_timer", full(UNIT_DIR, 2, ("orvex-agent-updater.timer", OLD["timer"], 0o644)),
     SETUP + "write " + TIMER_UNIT + NO_SPACE, TIMER_UNIT),
    ("units_read_only", full(UNIT_DIR, 16, ("orvex-agent-updater.service", OLD["service"], 0o644))
     + [{"readonly": UNIT_DIR}],
     SETUP + "open " + SERVICE_UNIT + ": read-only file system", SERVICE_UNIT),
]


def scenarios():
    specs = [
        scenario("opt_read_only", [run()], machine=[{"readonly": "/opt"}]),
        scenario("log_full", [run()], machine=full(LOG_DIR, 1, ("orvexagent-setup.log", OLD["log"], 0o644))),
    ]
    for name, kept, pages, activated, _, _ in ETC_CASES:
        services = [backend(activated=activated), download_site(), tracker()]
        specs.append(scenario(name, [run()], services=services,
                              machine=full(ETC[:-1], pages, (kept, OLD[OLD_NAME[kept]], 0o600))))
    for name, machine, _, _ in LATER_CASES:
        specs.append(scenario(name, [run()], machine=machine))
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class DiskFaultTest(FaultChecks):
    def test_read_only_opt_stops_start_up(self):
        outcome = self.outcome("opt_read_only")
        run = outcome.runs[0]
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (2, "", "mkdir /opt/orvexagent: read-only file system\n"), outcome.diagnostics())
        self.assertEqual(run.tree, {})
        self.assertEqual(run.raw_envelopes, [])
        self.assertEqual(run.requests["backend"], [])

    def test_full_log_loses_records_and_the_installation_goes_on(self):
        outcome = self.outcome("log_full")
        run = outcome.runs[0]
        self.assertEqual(run.status, 0, outcome.diagnostics())
        # Records that cannot reach the file still reach standard output, the reason standard error.
        self.assertEqual(run.messages, ["New machine state: " + compact(new_state()), "First update result: updater ran\n"])
        self.assertTrue(run.stdout.startswith(CONNECTIVITY_LINE))
        failure = "Failed to write to log, write " + LOG_FILE + NO_SPACE
        self.assertEqual(run.stderr.splitlines(), [failure, failure])
        self.assertEqual(run.file(LOG_FILE), OLD["log"])
        self.assert_installed(run)
        self.assertEqual(run.raw_envelopes, [])
        self.assert_every_run_clean(outcome)

    def test_full_etc_at_each_write(self):
        for name, kept, _, activated, message, written in ETC_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                # A readable earlier state file gives the reports its (empty) identifier.
                tags = {"machine_id": ""} if kept == ".machine_state" else {}
                self.assert_fatal_end(outcome, 0, message, tags=tags)
                present = sorted(p[len(ETC):] for p in run.tree if p.startswith(ETC) and run.file(p) is not None)
                if kept in REMOVED_WITH_THE_KEY:
                    self.assertFalse(run.exists(ETC + kept), "the old key's file is gone")
                    self.assertEqual(present, sorted(written))
                else:
                    self.assertEqual(run.file(ETC + kept), OLD[OLD_NAME[kept]], "the earlier file is intact")
                    self.assertEqual(run.mode(ETC + kept), 0o600)
                    self.assertEqual(present, sorted(written + [kept]))
                if ".machine_state" in written:
                    self.assertEqual(run.file(STATE_FILE).decode(), compact(new_state()))
                self.assert_every_run_clean(outcome)

    def test_later_writes_on_a_full_or_read_only_disk(self):
        for name, _, message, kept in LATER_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assert_fatal_end(outcome, 0, message)
                self.assertEqual(run.file(kept), OLD[{UPDATER_PATH: "updater", SERVICE_UNIT: "service",
                                                     TIMER_UNIT: "timer"}[kept]])
                self.assertEqual(run.state(), new_state())
                if kept == UPDATER_PATH:
                    self.assertEqual(run.mode(UPDATER_PATH), 0o700)
                    self.assertFalse(run.exists(SERVICE_UNIT))
                else:
                    self.assertEqual(run.file(UPDATER_PATH), faults.updater_bytes())
                    self.assertEqual(run.mode(UPDATER_PATH), 0o700)
                if kept == TIMER_UNIT:
                    self.assertEqual(run.mode(SERVICE_UNIT), 0o644)
                    with open(faults.harness.SOURCE_DIR + "/environments/orvex-agent-updater.service", "rb") as f:
                        self.assertEqual(run.file(SERVICE_UNIT), f.read())
                self.assertEqual(run.systemctl, [])
                self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()

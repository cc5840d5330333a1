"""The installer killed (SIGKILL) at each step of an installation, then run again with
-uninteractive: the second run completes, and right after the kill each of the state file,
agent.key, agent.pem and the updater is absent, an earlier version, or whole.

A step is reached by a stand-in that stalls at the request that follows it: the enrolment
(after the directories), the updater's HEAD (after enrolment), the middle of the updater's
body (during the download), systemctl daemon-reload (after the units) and the certificate
query (after systemd has the timer). The installer is killed once the stand-in has seen it.

Also: a complete installation under the umasks 022, 077 and 000 leaves a tree that nobody
but root may write, with agent.key 0600.

    /usr/bin/python3 -m unittest -v test_crash      (in tests/faults)
"""

import unittest

import faults
from faults import (ALREADY_PRESENT, CERTS_PATH, CONNECTIVITY_LINE, ENROL_PATH, ETC, OLD, SERVICE_UNIT,
                    STATE_FILE, UPDATER_PATH, FaultChecks, backend, download_site, fault_download,
                    machine_file, new_state, run, scenario, tracker)

UPDATER = {"body_file": faults.harness.test_updater()}
BACKEND_SAW = "backend.jsonl"
DOWNLOAD_SAW = "download.jsonl"

INSTALLED = [STATE_FILE, ETC + "agent.key", ETC + "agent.csr", UPDATER_PATH, SERVICE_UNIT, faults.TIMER_UNIT]

# (name, services, systemctl, machine, kill when FILE holds TEXT, files present at the kill)
CRASH_CASES = [
    ("killed_after_directories", [backend(behaviour={ENROL_PATH: ["stall"]}), download_site(), tracker()], {}, [],
     (BACKEND_SAW, '"POST"'), []),
    ("killed_after_enrolment",
     [backend(), fault_download(updater_head=[{"stall_before": 3600}, UPDATER]), tracker()], {}, [],
     (DOWNLOAD_SAW, '"HEAD"'), [STATE_FILE, ETC + "agent.key", ETC + "agent.csr"]),
    ("killed_during_download",
     [backend(), fault_download(updater_get=[dict(UPDATER, stall_after=60000), UPDATER]), tracker()], {},
     [machine_file(UPDATER_PATH, OLD["updater"], 0o700)],
     (DOWNLOAD_SAW, '"GET", "path": "/linux'), [STATE_FILE, ETC + "agent.key", ETC + "agent.csr", UPDATER_PATH]),
    ("killed_after_units", [backend(), download_site(), tracker()], {"hang_once": "daemon-reload"}, [],
     ("systemctl.log", "daemon-reload"), INSTALLED),
    ("killed_during_activation",
     [backend(activated=True, behaviour={CERTS_PATH: ["stall"]}), download_site(), tracker()], {}, [],
     (BACKEND_SAW, "/certs/latest/"), INSTALLED),
]

UMASKS = [0o022, 0o077, 0o000]


def scenarios():
    specs = []
    for name, services, systemctl, machine, (watched, text), _ in CRASH_CASES:
        specs.append(scenario(name, [run(kill_when={"file": watched, "contains": text}), run()],
                              services=services, systemctl=systemctl, machine=machine))
    for umask in UMASKS:
        specs.append(scenario("umask_%03o" % umask, [run()], umask=umask,
                              services=[backend(activated=True), download_site(), tracker()]))
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class CrashTest(FaultChecks):
    def test_killed_at_each_step_then_completed(self):
        for name, _, _, _, _, present in CRASH_CASES:
            with self.subTest(name):
                outcome = self.outcome(name)
                killed, again = outcome.runs
                self.assertTrue(killed.killed, outcome.diagnostics())
                self.assertEqual(killed.status, -9)
                self.assertEqual(killed.raw_envelopes, [])
                files = sorted(p for p, e in killed.tree.items() if e["type"] == "file"
                               and not faults.TEMP_FILE.search(p) and not p.startswith("/opt/orvexagent/log/"))
                self.assertEqual(files, sorted(present))
                if STATE_FILE in present:
                    self.assertEqual(killed.state(), new_state())
                if name == "killed_during_download":
                    self.assertEqual(killed.file(UPDATER_PATH), OLD["updater"], "the earlier updater is intact")

                # The next run enrols again and completes.
                self.assertEqual(again.status, 0, outcome.diagnostics())
                self.assertEqual(again.stderr, "")
                console = CONNECTIVITY_LINE + (ALREADY_PRESENT if STATE_FILE in present else "")
                self.assert_console(outcome, 1, console, interactive=False)
                self.assert_installed(again, enabled=name == "killed_during_activation")
                self.assert_every_run_clean(outcome)

    def test_completed_installation_is_private_under_every_umask(self):
        for umask in UMASKS:
            with self.subTest("umask %03o" % umask):
                outcome = self.outcome("umask_%03o" % umask)
                run = outcome.runs[0]
                self.assertEqual(run.status, 0, outcome.diagnostics())
                self.assert_installed(run, enabled=True)
                self.assert_private_tree(run)
                # Only what the umask takes away is missing; the units stay readable for systemd.
                self.assertEqual(run.mode(SERVICE_UNIT), 0o644 & ~umask)
                self.assertEqual(run.mode(UPDATER_PATH), 0o700)
                self.assertEqual(run.mode(ETC + "agent.pem"), 0o755 & ~umask)
                self.assert_every_run_clean(outcome)


if __name__ == "__main__":
    unittest.main()

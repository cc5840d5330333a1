"""Fleet rollout with the Ansible role (deploy/ansible) to machines reached over SSH.

One sandbox holds the stand-ins (backend, download site, tracker) and the fleet: every machine
is its own mount, UTS and PID namespace with its own sshd (tests/fleet/machine.sh), and
ansible-playbook connects to them as to real servers. Also: the role passes ansible-lint, and
the cloud-init recipe passes cloud-init's schema check and enrols a machine when its commands run.

    sudo /usr/bin/python3 -m unittest -v        (in tests/fleet)

ORVEX_RELEASE_SETUP names the installer to roll out (default: dist/orvexagent-setup, with the
SHA256SUMS beside it); ORVEX_FLEET_MACHINES the fleet's size (default 23: 20 that enrol well
and three that fail); ORVEX_FLEET_OUTCOME a file to keep everything the runs showed in.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
SANDBOX_RUN = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
PLAYBOOK_DIR = os.path.join(SOURCE_DIR, "deploy", "ansible")
CLOUD_INIT = os.path.join(SOURCE_DIR, "deploy", "cloud-init", "user-data.yaml")
PYTHON = "/usr/bin/python3"
OTP = "fleet-campaign-otp-5f1c"
OUTCOME = {}
RECAP = re.compile(r"^(m\d+)\s*: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+skipped=(\d+)", re.M)


def installer():
    return os.path.abspath(os.environ.get("ORVEX_RELEASE_SETUP") or os.path.join(SOURCE_DIR, "dist", "orvexagent-setup"))


def sums_for(path, work):
    """The release's SHA256SUMS beside the installer when it lists it, else one made here."""
    beside = os.path.join(os.path.dirname(path), "SHA256SUMS")
    name = os.path.basename(path)
    if os.path.exists(beside):
        with open(beside) as f:
            if any(line.split()[-1].lstrip("*") == name for line in f if line.strip()):
                return beside
    made = os.path.join(work, "SHA256SUMS")
    with open(made, "w") as f:
        f.write(subprocess.run(["sha256sum", name], cwd=os.path.dirname(path), check=True,
                               capture_output=True, text=True).stdout)
    return made


def roll_out():
    """Runs inside.py in a sandbox once, for all the fleet tests."""
    work = tempfile.mkdtemp(prefix="orvex-fleet-")
    try:
        plan = {"installer": installer(), "sums": sums_for(installer(), work), "otp": OTP,
                "count": int(os.environ.get("ORVEX_FLEET_MACHINES", "23"))}
        plan_path, outcome_path = os.path.join(work, "plan.json"), os.path.join(work, "outcome.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        binds = ["--bind", work, "--bind", os.path.dirname(installer())]
        done = subprocess.run([SANDBOX_RUN] + binds + ["--", PYTHON, os.path.join(HERE, "inside.py"), plan_path,
                                                       outcome_path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not os.path.exists(outcome_path):
            OUTCOME["setup_error"] = "no outcome (sandbox status %d): %s" % (done.returncode, done.stdout.decode())
            return
        with open(outcome_path) as f:
            OUTCOME.update(json.load(f))
        if os.environ.get("ORVEX_FLEET_OUTCOME"):  # kept for a look at the runs' output
            shutil.copyfile(outcome_path, os.environ["ORVEX_FLEET_OUTCOME"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fleet_outcome():
    """The rollout's outcome, from one sandbox run shared by every test that needs it."""
    if not os.access(installer(), os.X_OK):
        raise unittest.SkipTest("no release installer at %s: run release/build" % installer())
    if not OUTCOME:
        roll_out()
    return OUTCOME


def recap(run):
    return {m.group(1): {"ok": int(m.group(2)), "changed": int(m.group(3)), "unreachable": int(m.group(4)),
                         "failed": int(m.group(5))} for m in RECAP.finditer(run["output"])}


def changes(systemctl_calls):
    """The calls that change something (not the questions)."""
    return [c for c in systemctl_calls if not c.startswith(("is-enabled ", "is-active ", "show "))]


def host_lines(run, host):
    """The play's output lines about one host (its task results and their messages)."""
    lines, current = [], None
    for line in run["output"].splitlines():
        match = re.match(r"^(ok|changed|failed|fatal|skipping): \[(m\d+)\]", line)
        if match:
            current = match.group(2)
        elif not line.startswith((" ", "\t", "}", '"')):
            current = None
        if current == host:
            lines.append(line)
    return "\n".join(lines)


class FleetRolloutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fleet_outcome()

    def setUp(self):
        self.assertIsNone(OUTCOME.get("setup_error"), OUTCOME.get("setup_error"))
        self.groups = OUTCOME["groups"]
        self.well = self.groups["well"]

    def run_of(self, name):
        return OUTCOME["runs"][name]

    def test_first_run_enrols_every_machine_once(self):
        run = self.run_of("first")
        summary = recap(run)
        after = OUTCOME["after_first"]
        identifiers, certificates, keys = set(), set(), set()
        for host in self.well:
            with self.subTest(host):
                self.assertEqual(summary[host]["failed"], 0, host_lines(run, host))
                self.assertGreater(summary[host]["changed"], 0)
                state = json.loads(after[host]["state"])
                self.assertEqual(state["MachineID"], OUTCOME["identifiers"][host])
                self.assertEqual(state["Name"], host)
                activated = host in OUTCOME["activated"]
                self.assertEqual(state["Enabled"], activated)
                self.assertEqual(after[host]["certificate"] is not None, activated)
                self.assertIn("orvex-agent-updater.timer", after[host]["enabled"])
                expected = "enrolled: machine identifier %s, %s" % (
                    state["MachineID"], "activated" if activated else "not yet activated by the backend")
                self.assertIn(expected, host_lines(run, host))
                identifiers.add(state["MachineID"])
                keys.add(after[host]["key"])
                if after[host]["certificate"]:
                    certificates.add(after[host]["certificate"])
        self.assertEqual(len(identifiers), len(self.well))
        self.assertEqual(len(keys), len(self.well))
        self.assertEqual(len(certificates), len(OUTCOME["activated"]) - len(
            [h for h in OUTCOME["activated"] if h not in self.well]))
        # One enrolment request per machine that got as far: the well ones, the one whose updater
        # is missing (it fails after enrolling), the one whose OTP the backend refuses.
        enrolling = self.well + self.groups["missing_updater"] + self.groups["wrong_otp"]
        self.assertEqual(sorted(run["enrolments"]), sorted(OUTCOME["identifiers"][h] for h in enrolling))
        self.assertEqual(run["enrolment_posts"], len(enrolling))

    def test_second_run_changes_nothing(self):
        run = self.run_of("second")
        summary = recap(run)
        self.assertEqual(sorted(summary), sorted(self.well))
        self.assertEqual(run["enrolment_posts"], 0)
        for host in self.well:
            with self.subTest(host):
                self.assertEqual((summary[host]["changed"], summary[host]["failed"]), (0, 0), host_lines(run, host))
                self.assertIn("already enrolled: machine identifier " + OUTCOME["identifiers"][host],
                              host_lines(run, host))
                self.assertEqual(OUTCOME["after_second"][host]["state"], OUTCOME["after_first"][host]["state"])
                self.assertEqual(changes(OUTCOME["after_second"][host]["systemctl"]),
                                 changes(OUTCOME["after_first"][host]["systemctl"]))

    def test_failed_machines_report_the_installers_reason(self):
        run = self.run_of("first")
        summary = recap(run)
        cases = [
            ("wrong_otp", r"orvexagent-setup failed \(exit status 1\): Error enrolling the new machine: .*denied"),
            ("missing_updater", r"orvexagent-setup failed \(exit status 1\): Error setting up periodic update "
                                r"& beaconing: .*404"),
            ("bad_checksum", r"the installer does not match SHA256SUMS: not installed"),
        ]
        for group, message in cases:
            host = self.groups[group][0]
            with self.subTest(group):
                self.assertEqual(summary[host]["failed"], 1, host_lines(run, host))
                self.assertRegex(host_lines(run, host), message)
        self.assertEqual(run["status"], 2, "ansible-playbook's status when hosts failed")

    def test_checksum_mismatch_stops_before_the_installer(self):
        host = self.groups["bad_checksum"][0]
        machine = OUTCOME["after_first"][host]
        self.assertFalse(machine["installer"], "a file that does not match must not be installed")
        self.assertFalse(machine["agent_dir"])
        self.assertEqual(machine["systemctl"], [])
        self.assertNotIn(OUTCOME["identifiers"][host], self.run_of("first")["enrolments"])

    def test_otp_appears_nowhere(self):
        for name, run in OUTCOME["runs"].items():
            with self.subTest(run=name):
                self.assertNotIn(OTP, run["output"])
        self.assertIn("Run the installer", OUTCOME["ansible_log"])
        self.assertNotIn(OTP, OUTCOME["ansible_log"])
        sampler = OUTCOME["sampler"]
        self.assertEqual(sampler["leaks"], [])
        # The sampling saw the installers run (their arguments carry no OTP).
        self.assertGreaterEqual(sampler["installer_processes"], len(self.well) // 2, sampler)
        self.assertEqual(OUTCOME["files_with_otp"], [])
        # With pipelining off in the configuration, other tasks copy their module (with its
        # arguments) to the machine; the task that carries the OTP must not.
        copied = {}
        for line in self.run_of("change")["output"].splitlines():
            if line.startswith("TASK ["):
                task = line
            elif re.match(r"<[0-9.]+> PUT ", line):
                copied[task] = copied.get(task, 0) + 1
        self.assertTrue(any("Look for an existing enrolment" in t for t in copied), copied)
        self.assertFalse([t for t in copied if "Run the installer" in t], copied)
        self.assertGreater(OUTCOME["envelope_count"], 0, "the failed runs reported errors")
        self.assertEqual(OUTCOME["envelopes_with_otp"], [])

    def test_check_mode_changes_nothing(self):
        run = self.run_of("check")
        self.assertEqual(run["enrolment_posts"], 0)
        for host, snapshot in OUTCOME["after_check"].items():
            with self.subTest(host):
                self.assertEqual(OUTCOME["check_changes"][host], [])
                self.assertFalse(snapshot["agent_dir"] or snapshot["installer"] or snapshot["units"])
                self.assertEqual(snapshot["systemctl"], [])
                self.assertIn("would be enrolled (check mode)", host_lines(run, host))

    def test_removal_and_reenrolment(self):
        removed, again = self.well[:3], self.well[3]
        change, unchanged = recap(self.run_of("change")), recap(self.run_of("unchanged"))
        for host in removed:
            with self.subTest(host):
                machine = OUTCOME["after_removal"][host]
                self.assertEqual((machine["agent_dir"], machine["units"], machine["timer_link"], machine["installer"],
                                  machine["enabled"]), (False, [], False, False, []))
                calls = machine["systemctl"][len(OUTCOME["after_second"][host]["systemctl"]):]
                self.assertEqual(calls, ["stop orvex-agent-updater.timer orvex-agent-updater.service",
                                         "disable orvex-agent-updater.timer", "daemon-reload"])
                self.assertGreater(change[host]["changed"], 0)
                self.assertIn("removed (the backend is not told)", host_lines(self.run_of("change"), host))
                self.assertEqual((unchanged[host]["changed"], unchanged[host]["failed"]), (0, 0))
        # Enrolled again with a new key: a second enrolment of the same identifier.
        self.assertEqual(self.run_of("change")["enrolments"], [OUTCOME["identifiers"][again]])
        self.assertNotEqual(OUTCOME["after_removal"][again]["key"], OUTCOME["after_first"][again]["key"])
        self.assertEqual(change[again]["failed"], 0, host_lines(self.run_of("change"), again))
        self.assertEqual(self.run_of("unchanged")["enrolment_posts"], 0)


class CloudInitTest(unittest.TestCase):
    def test_schema(self):
        check = subprocess.run(["cloud-init", "schema", "--config-file", CLOUD_INIT], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_first_boot_enrols_and_removes_the_otp(self):
        self.assertIsNone(fleet_outcome().get("setup_error"), OUTCOME.get("setup_error"))
        first_boot = OUTCOME["cloud_init"]
        self.assertEqual(first_boot["status"], 0, first_boot["output"])
        host = OUTCOME["groups"]["well"][0]
        self.assertEqual(json.loads(first_boot["state"])["MachineID"], OUTCOME["identifiers"][host])
        self.assertEqual(first_boot["otp_file"], [])
        self.assertNotIn(OTP, first_boot["output"])


class RoleLintTest(unittest.TestCase):
    def test_ansible_lint_default_profile(self):
        with tempfile.TemporaryDirectory(prefix="orvex-lint-") as home:
            copy = os.path.join(home, "ansible")
            shutil.copytree(PLAYBOOK_DIR, copy)
            env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
                   "LANG": "C.UTF-8", "ANSIBLE_HOME": os.path.join(home, ".ansible"), "NO_COLOR": "1"}
            lint = subprocess.run(["ansible-lint", "--offline", "--nocolor"], cwd=copy, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)


if __name__ == "__main__":
    unittest.main()

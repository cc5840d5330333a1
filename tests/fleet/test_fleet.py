"""Fleet rollout with the Ansible role (deploy/ansible) to machines reached over SSH.

One sandbox holds the stand-ins (backend, download site, tracker) and the fleet: every machine
is its own mount, UTS and PID namespace with its own sshd (tests/fleet/machine.sh), reached as
an ordinary account that becomes root with sudo, and ansible-playbook connects to them as to
real servers. The machines are put into the states real fleets are in (half-provisioned,
cloned, half-removed, odd state files, sudo or Ansible settings that turn pipelining off) and
every run's outcome line, recap and what is left on each machine are checked (inside.py says
which runs there are). The release is signed at test time by a key made for the run; releases
that are not ours (a changed installer, a changed list, an unknown key, no signature) are
refused before any machine is reached, an unsigned one is installed only when the operator says
so and is named on every machine's line. Also: the role passes ansible-lint, and the cloud-init
recipe passes cloud-init's schema check, trusts the repository's release keys, refuses the
releases that are not ours and enrols a machine with the signed one.

    sudo /usr/bin/python3 -m unittest -v        (in tests/fleet)

ORVEX_RELEASE_SETUP names the installer to roll out (default: dist/orvexagent-setup; its
SHA256SUMS and signature are made by the test; a named file that is missing fails the tests,
only a missing default skips them); ORVEX_FLEET_OUTCOME a file to keep everything the
runs showed in.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
SANDBOX_RUN = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
PLAYBOOK_DIR = os.path.join(SOURCE_DIR, "deploy", "ansible")
CLOUD_INIT = os.path.join(SOURCE_DIR, "deploy", "cloud-init", "user-data.yaml")
ALLOWED_SIGNERS = os.path.join(SOURCE_DIR, "release", "allowed_signers")
UNSIGNED_NOTE = " (unsigned release: its signature was not checked)"
# Each release that is not ours, and the reason every machine's line gives for it.
REFUSED = {
    "tampered_installer": r"the installer \S+/orvexagent-setup does not match \S+/SHA256SUMS \(SHA-256 ",
    "tampered_list": r"the signature \S+/SHA256SUMS\.sig does not match \S+/SHA256SUMS \(the list was changed",
    "unknown_key": r"\S+/SHA256SUMS is signed by a key that is not trusted \(SHA256:",
    "no_signature": r"no signature: \S+/SHA256SUMS\.sig is missing",
}
# The same releases on a machine's first boot, and what the recipe says.
FIRST_BOOT_REFUSED = {
    "tampered_installer": r"orvexagent-setup does not match the signed SHA256SUMS",
    "tampered_list": r"SHA256SUMS\.sig is not a signature of SHA256SUMS by a key in /\S+/allowed_signers",
    "unknown_key": r"SHA256SUMS\.sig is not a signature of SHA256SUMS by a key in /\S+/allowed_signers",
    "no_signature": r"https://\S+/no_signature/SHA256SUMS\.sig could not be fetched",
}
PYTHON = "/usr/bin/python3"
OTP = "fleet-campaign-otp-5f1c"
OUTCOME = {}
UPDATER = "/opt/orvexagent/bin/orvexagent-updater.bin"
INSTALLER_DEST = "/usr/local/sbin/orvexagent-setup"
REPAIR_HINT = "set orvexagent_setup_repair=true to enrol it again"
# How every report begins after "<machine>: ".
OUTCOMES = ("enrolled: ", "already enrolled: ", "enrolled but not provisioned: ", "state from another machine: ",
            "failed: ", "timed out: ", "would be enrolled (check mode)", "would be enrolled again (check mode): ",
            "removed (the backend is not told)", "not installed", "would be removed (check mode)")
# What Ansible and sudo write on a machine whatever the role does.
BOOKKEEPING = ("up/var/log/sudo.log", "up/home/fleetadmin/.ansible/", "run/sudo/")
RECAP = re.compile(r"^(m\d+)\s*: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+skipped=(\d+)", re.M)


def installer():
    return os.path.abspath(os.environ.get("ORVEX_RELEASE_SETUP") or os.path.join(SOURCE_DIR, "dist", "orvexagent-setup"))


def roll_out():
    """Runs inside.py in a sandbox once, for all the fleet tests."""
    work = tempfile.mkdtemp(prefix="orvex-fleet-")
    try:
        plan = {"installer": installer(), "otp": OTP}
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
        message = "no release installer at %s: run release/build" % installer()
        if os.environ.get("ORVEX_RELEASE_SETUP"):  # named, so it must be there
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    if not OUTCOME:
        roll_out()
    return OUTCOME


def recap(run):
    return {m.group(1): {"ok": int(m.group(2)), "changed": int(m.group(3)), "unreachable": int(m.group(4)),
                         "failed": int(m.group(5))} for m in RECAP.finditer(run["output"])}


def changes(systemctl_calls):
    """The calls that change something (not the questions)."""
    return [c for c in systemctl_calls if not c.startswith(("is-enabled ", "is-active ", "show "))]


def reports(run, host):
    """The outcome messages the play printed for one host, without the "<host>: " they begin
    with (any message of a task result, one line or a -v block)."""
    found = []
    for text in re.findall(r'"msg": ("(?:[^"\\]|\\.)*")', run["output"]):
        message = json.loads(text)
        if message.startswith(host + ": "):
            found.append(message[len(host) + 2:])
    return found


def report(run, host):
    """The host's report: the last outcome message naming it, or None."""
    found = reports(run, host)
    return found[-1] if found else None


def module_results(run, host):
    """The task results printed for one host under -v (JSON after "=>"), in order."""
    results, lines = [], run["output"].splitlines()
    for i, line in enumerate(lines):
        match = re.match(r"^(?:ok|changed|failed|fatal): \[(m\d+)\](?:: FAILED!)? => (\{.*)$", line)
        if not match or match.group(1) != host:
            continue
        text = match.group(2)
        if text == "{":
            end = next((j for j in range(i + 1, len(lines)) if lines[j] == "}"), None)
            if end is None:
                continue
            text = "\n".join(lines[i:end + 1])[len(line) - 1:]
        try:
            results.append(json.loads(text))
        except ValueError:
            pass
    return results


def reported_identifiers(run, host):
    """(derived_machine_id, stored_machine_id) as the role's module last returned them."""
    derived = stored = None
    for result in module_results(run, host):
        derived = result.get("derived_machine_id", derived)
        stored = result.get("stored_machine_id", stored)
    return derived, stored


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


def one(role):
    return OUTCOME["well_roles"][role][0]


class FleetTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fleet_outcome()

    def setUp(self):
        self.assertIsNone(OUTCOME.get("setup_error"), OUTCOME.get("setup_error"))
        self.groups = OUTCOME["groups"]
        self.well = self.groups["well"]

    def run_of(self, name):
        return OUTCOME["runs"][name]

    def assertReport(self, run_name, host, beginning, recap_counts):
        """The host's report in that run begins so (after its name), and its recap counts
        (changed, failed) are as given (changed: whether any task changed, None for either).
        Returns the report."""
        run = self.run_of(run_name)
        message = report(run, host)
        self.assertIsNotNone(message, "%s: no report for %s:\n%s" % (run_name, host, host_lines(run, host)))
        self.assertTrue(message.startswith(beginning), "%s: %s: %r does not begin with %r"
                        % (run_name, host, message, beginning))
        counts = recap(run).get(host)
        self.assertIsNotNone(counts, "%s: %s not in the recap" % (run_name, host))
        changed, failed = recap_counts
        self.assertEqual((counts["changed"] > 0 if changed is not None else None, counts["failed"]), (changed, failed),
                         "%s: %s: %s\n%s" % (run_name, host, counts, host_lines(run, host)))
        return message


class FleetRolloutTest(FleetTestCase):
    def test_every_run_reports_each_machine_by_name(self):
        for name, run in OUTCOME["runs"].items():
            with self.subTest(run=name):
                self.assertNotIn("ansible-playbook killed after", run["output"])
                self.assertNotIn("'dict object' has no attribute", run["output"])
                self.assertNotIn("Traceback", run["output"])
                for host in recap(run):
                    message = report(run, host)
                    self.assertIsNotNone(message, "%s has no report line:\n%s" % (host, host_lines(run, host)))
                    self.assertTrue(message.startswith(OUTCOMES), "%s: %s" % (host, message))

    def test_first_run_enrols_every_machine_once(self):
        run = self.run_of("first")
        after = OUTCOME["after_first"]
        identifiers, certificates, keys = set(), set(), set()
        for host in self.well:
            with self.subTest(host):
                state = json.loads(after[host]["state"])
                self.assertEqual(state["MachineID"], OUTCOME["identifiers"][host])
                self.assertEqual(state["Name"], host)
                activated = host in OUTCOME["activated"]
                self.assertEqual(state["Enabled"], activated)
                self.assertEqual(after[host]["certificate"] is not None, activated)
                self.assertIn("orvex-agent-updater.timer", after[host]["enabled"])
                self.assertIn("orvex-agent-updater.timer", after[host]["active"])
                self.assertEqual(self.assertReport("first", host, "enrolled: ", (True, 0)),
                                 "enrolled: machine identifier %s, %s" % (
                                     state["MachineID"], "activated" if activated else "not yet activated by the backend"))
                # The login is an ordinary account: what changed the machine went through sudo.
                self.assertRegex(after[host]["sudo_log"], r"fleetadmin : .*USER=root")
                identifiers.add(state["MachineID"])
                keys.add(after[host]["key"])
                if after[host]["certificate"]:
                    certificates.add(after[host]["certificate"])
        self.assertEqual(len(identifiers), len(self.well))
        self.assertEqual(len(keys), len(self.well))
        self.assertEqual(len(certificates), len([h for h in OUTCOME["activated"] if h in self.well]))
        # One enrolment request per machine that got as far: the well ones, the one whose updater
        # is missing (it fails after enrolling), the one whose OTP the backend refuses.
        enrolling = self.well + self.groups["missing_updater"] + self.groups["wrong_otp"]
        self.assertEqual(sorted(run["enrolments"]), sorted(OUTCOME["identifiers"][h] for h in enrolling))
        self.assertEqual(run["enrolment_posts"], len(enrolling))

    def test_second_run_changes_nothing(self):
        run = self.run_of("second")
        self.assertEqual(sorted(recap(run)), sorted(self.well))
        self.assertEqual(run["enrolment_posts"], 0)
        for host in self.well:
            with self.subTest(host):
                self.assertReport("second", host, "already enrolled: machine identifier " + OUTCOME["identifiers"][host],
                                  (False, 0))
                self.assertEqual(OUTCOME["after_second"][host]["state"], OUTCOME["after_first"][host]["state"])
                self.assertEqual(changes(OUTCOME["after_second"][host]["systemctl"]),
                                 changes(OUTCOME["after_first"][host]["systemctl"]))

    def test_role_reports_the_identifier_the_installer_stored(self):
        """On every enrolled machine the identifier the installer's check derives, as the role
        reports it, equals the MachineID the installer stored (and the one the test computes
        from the machine's identity)."""
        run = self.run_of("second")
        for host in self.well:
            with self.subTest(host):
                derived, stored = reported_identifiers(run, host)
                state = json.loads(OUTCOME["after_second"][host]["state"])
                self.assertEqual((derived, stored), (state["MachineID"], state["MachineID"]),
                                 host_lines(run, host))
                self.assertEqual(derived, OUTCOME["identifiers"][host])
        # Whatever state a machine is in, what the check derives is that machine's own identity.
        for name in ("first", "damaged", "repaired"):
            run = self.run_of(name)
            for host in recap(run):
                derived, _ = reported_identifiers(run, host)
                if derived is not None or host in self.well:
                    with self.subTest(run=name, host=host):
                        self.assertEqual(derived, OUTCOME["identifiers"][host])

    def test_failed_machines_report_the_reason(self):
        run = self.run_of("first")
        cases = [
            ("wrong_otp", r"^failed: .*Error enrolling the new machine: .*denied"),
            ("missing_updater", r"^failed: .*Error setting up periodic update & beaconing: .*404"),
            ("bad_checksum", r"^failed: .*the installer does not match SHA256SUMS: not installed"),
            # sudo refuses pipelined commands without a tty: its own words, or the role's refusal.
            ("requiretty", r"^failed: .*(sorry, you must have a tty to run sudo|pipelining)"),
            ("su", r"^failed: .*pipelining"),
        ]
        for group, message in cases:
            host = self.groups[group][0]
            with self.subTest(group):
                self.assertRegex(self.assertReport("first", host, "failed: ", (None, 1)),
                                 message)
                self.assertNotIn(OTP, host_lines(run, host))
        self.assertEqual(run["status"], 2, "ansible-playbook's status when hosts failed")

    def test_pipelining_off_stops_before_the_installer(self):
        """become_method su and kept remote files would put the module's arguments, the OTP
        among them, in a file on the machine: those machines are refused before it is sent."""
        cases = [("first", "su", "after_first"), ("first", "requiretty", "after_first"),
                 ("keep_files", "keep_files", "after_keep_files")]
        for run_name, group, snapshot in cases:
            host = self.groups[group][0]
            with self.subTest(group):
                self.assertReport(run_name, host, "failed: ", (False, 1))
                machine = OUTCOME[snapshot][host]
                self.assertEqual((machine["state"], machine["installer"]), (None, False))
                self.assertNotIn(OUTCOME["identifiers"][host], self.run_of(run_name)["enrolments"])
        self.assertIn("pipelining", report(self.run_of("keep_files"), self.groups["keep_files"][0]))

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
        # Every file on every machine, the modules Ansible kept in the login's home included.
        self.assertEqual(OUTCOME["files_with_otp"], [])
        # With pipelining off in the configuration, a module task would copy its module (with
        # its arguments) to the machine; the role's steps are shell commands whose data travels
        # on standard input, so no task copies a file there.
        copied = {}
        for line in self.run_of("change")["output"].splitlines():
            if line.startswith("TASK ["):
                task = line
            elif re.match(r"<[0-9.]+> PUT ", line):
                copied[task] = copied.get(task, 0) + 1
        self.assertRegex(self.run_of("change")["output"], r"<[0-9.]+> (SSH: )?EXEC ", "verbose enough to show transfers")
        self.assertEqual(copied, {})
        self.assertGreater(OUTCOME["envelope_count"], 0, "the failed runs reported errors")
        self.assertEqual(OUTCOME["envelopes_with_otp"], [])

    def test_check_mode_changes_nothing(self):
        run = self.run_of("check")
        self.assertEqual(run["enrolment_posts"], 0)
        for host, snapshot in OUTCOME["after_check"].items():
            with self.subTest(host):
                self.assertEqual([p for p in OUTCOME["check_changes"][host] if not p.startswith(BOOKKEEPING)], [])
                self.assertFalse(snapshot["agent_dir"] or snapshot["installer"] or snapshot["units"])
                # The installer's check asks systemd questions only.
                self.assertEqual(changes(snapshot["systemctl"]), [])
        for host in self.well:
            with self.subTest(host):
                self.assertReport("check", host, "would be enrolled (check mode)", (True, 0))

    def test_check_mode_removes_nothing(self):
        for role in ("removed", "unit_gone", "timer_gone", "half_tree", "deep_tree"):
            host = one(role)
            with self.subTest(role):
                self.assertReport("check_removal", host, "would be removed (check mode)", (True, 0))
                before, after = OUTCOME["before_removal"][host], OUTCOME["after_check_removal"][host]
                for item in ("agent_dir", "applications", "units", "timer_link", "installer", "enabled", "active"):
                    self.assertEqual(after[item], before[item], item)
                self.assertEqual(changes(after["systemctl"]), changes(before["systemctl"]))

    def test_removal_and_reenrolment(self):
        removed, again = OUTCOME["well_roles"]["removed"], one("again")
        for host in removed:
            with self.subTest(host):
                machine = OUTCOME["after_removal"][host]
                self.assertEqual((machine["agent_dir"], machine["units"], machine["timer_link"], machine["installer"],
                                  machine["enabled"], machine["active"]), (False, [], False, False, [], []))
                calls = changes(machine["systemctl"][len(OUTCOME["before_removal"][host]["systemctl"]):])
                for verb in ("stop", "disable"):
                    self.assertTrue([c for c in calls if c.startswith(verb + " ") and "orvex-agent-updater.timer" in c],
                                    calls)
                self.assertIn("daemon-reload", calls)
                self.assertFalse([c for c in calls if c.startswith(("enable", "start", "restart"))], calls)
                self.assertReport("change", host, "removed (the backend is not told)", (True, 0))
                self.assertReport("unchanged", host, "not installed", (False, 0))
        # Enrolled again with a new key: a second enrolment of the same identifier.
        self.assertEqual(self.run_of("change")["enrolments"], [OUTCOME["identifiers"][again]])
        self.assertNotEqual(OUTCOME["after_removal"][again]["key"], OUTCOME["after_first"][again]["key"])
        self.assertReport("change", again, "enrolled: machine identifier " + OUTCOME["identifiers"][again], (True, 0))
        self.assertEqual(self.run_of("unchanged")["enrolment_posts"], 0)


class HalfRemovedMachinesTest(FleetTestCase):
    def test_removal_finishes_whatever_is_left(self):
        # unit_gone: the service's unit deleted (stop says "not loaded"); timer_gone: the
        # timer's unit deleted and inactive, its wants link dangling; half_tree: bin/, the key
        # and the installer gone, /Applications/orvexagent holding a log; deep_tree: 5000
        # nested directories under /opt/orvexagent.
        for role in ("unit_gone", "timer_gone", "half_tree", "deep_tree"):
            host = one(role)
            with self.subTest(role):
                self.assertReport("change", host, "removed (the backend is not told)", (True, 0))
                machine = OUTCOME["after_removal"][host]
                self.assertEqual({k: machine[k] for k in ("agent_dir", "applications", "units", "timer_link",
                                                          "installer", "enabled", "active")},
                                 {"agent_dir": False, "applications": False, "units": [], "timer_link": False,
                                  "installer": False, "enabled": [], "active": []})
                for run in ("unchanged", "third"):
                    self.assertReport(run, host, "not installed", (False, 0))
        # The half-removed states were real: the stand-in refused what systemd refuses.
        before = OUTCOME["before_removal"]
        self.assertNotIn("/usr/lib/systemd/system/orvex-agent-updater.service", before[one("unit_gone")]["units"])
        self.assertTrue(before[one("timer_gone")]["timer_link"])
        self.assertNotIn("orvex-agent-updater.timer", before[one("timer_gone")]["active"])

    def test_directory_at_the_installer_path_is_left_alone(self):
        host = one("installer_dir")
        message = self.assertReport("change", host, "failed: ", (None, 1))
        self.assertIn(INSTALLER_DEST, message)
        for run in ("unchanged", "third"):
            with self.subTest(run):
                self.assertIn(INSTALLER_DEST, self.assertReport(run, host, "failed: ", (False, 1)))
        self.assertEqual(OUTCOME["after_third"][host]["installer_dir"], ["notes"])


class DamagedMachinesTest(FleetTestCase):
    def test_half_provisioned_reported_then_repaired(self):
        # role: the check that fails and what its detail names, the check that passes.
        cases = [
            ("half_updater", ("updater", UPDATER), "units"),
            ("half_timer", ("units", "orvex-agent-updater.timer"), "updater"),
            # What the timer runs as root is not root's alone: never healthy, though -check
            # calls it a warning.
            ("open_bin", ("tree", "/opt/orvexagent/bin"), "updater"),
        ]
        for role, (failing, named), passing in cases:
            host = one(role)
            with self.subTest(role):
                message = self.assertReport("damaged", host, "enrolled but not provisioned: ", (False, 1))
                self.assertTrue(message.endswith("; " + REPAIR_HINT), message)
                # "<check>: <detail>" for each failed check of the installer's -check.
                failed = dict(part.split(": ", 1) for part in
                              message[len("enrolled but not provisioned: "):-len("; " + REPAIR_HINT)].split("; "))
                self.assertIn(failing, failed, message)
                self.assertIn(named, failed[failing])
                self.assertNotIn(passing, failed, message)
                self.assertEqual(changes(OUTCOME["after_damaged"][host]["systemctl"]),
                                 changes(OUTCOME["after_damage"][host]["systemctl"]))
                self.assertNotIn(OUTCOME["identifiers"][host], self.run_of("damaged")["enrolments"])

                self.assertReport("repaired", host, "enrolled: machine identifier " + OUTCOME["identifiers"][host],
                                  (True, 0))
                machine = OUTCOME["after_repaired"][host]
                self.assertEqual(json.loads(machine["state"])["MachineID"], OUTCOME["identifiers"][host])
                self.assertTrue(machine["updater"])
                self.assertIn("orvex-agent-updater.timer", machine["enabled"])
                self.assertEqual(len(machine["units"]), 2, machine["units"])
                self.assertEqual(machine["bin_mode"] & 0o022, 0, oct(machine["bin_mode"]))
        self.assertEqual(OUTCOME["after_damaged"][one("open_bin")]["bin_mode"], 0o777, "the look changes nothing")

    def test_healthy_machines_stay_untouched(self):
        # letter_case: the stored state's keys in other letter cases ("machineid", "ENABLED").
        for role in ("healthy", "clone_source", "letter_case"):
            host = one(role)
            with self.subTest(role):
                for run in ("damaged", "repaired"):
                    self.assertReport(run, host, "already enrolled: machine identifier " + OUTCOME["identifiers"][host],
                                      (False, 0))
                    self.assertNotIn(OUTCOME["identifiers"][host], self.run_of(run)["enrolments"])
                after = OUTCOME["after_repaired"][host]
                self.assertEqual(after["key"], OUTCOME["after_second"][host]["key"])
                self.assertEqual(changes(after["systemctl"]), changes(OUTCOME["after_damage"][host]["systemctl"]))
        self.assertEqual(OUTCOME["after_repaired"][one("letter_case")]["state"], OUTCOME["damage"]["letter_case"])

    def test_clone_is_reported_then_enrolled_with_a_new_key(self):
        host, source = one("clone"), one("clone_source")
        stored, derived = OUTCOME["damage"]["clone"]["stored"], OUTCOME["damage"]["clone"]["derived"]
        message = self.assertReport("damaged", host, "state from another machine: ", (False, 1))
        self.assertEqual(message, "state from another machine: stored machine identifier %s is not this machine's "
                                  "(%s): cloned image, new network card or renamed host; %s with a new key"
                         % (stored, derived, REPAIR_HINT))
        self.assertEqual(reported_identifiers(self.run_of("damaged"), host), (derived, stored))
        self.assertEqual(OUTCOME["after_damaged"][host]["key"], OUTCOME["after_second"][source]["key"])

        self.assertReport("repaired", host, "enrolled: machine identifier " + derived, (True, 0))
        machine = OUTCOME["after_repaired"][host]
        self.assertEqual(json.loads(machine["state"])["MachineID"], derived)
        self.assertNotIn(machine["key"], (OUTCOME["after_second"][source]["key"], OUTCOME["after_second"][host]["key"]))
        # The copied certificate was for the copied key: it went with it.
        self.assertNotEqual(machine["certificate"], OUTCOME["after_second"][source]["certificate"])
        self.assertEqual(self.run_of("repaired")["enrolments"].count(derived), 1)
        self.assertEqual(reported_identifiers(self.run_of("repaired"), host)[0], derived)

    def test_unsafe_state_files_are_not_believed(self):
        # The state as a FIFO, as a link to /dev/zero, and owned by an ordinary user: no hang
        # (the run ended), no traceback, never taken for an enrolment.
        run = self.run_of("damaged")
        for role in ("fifo_state", "zero_state", "forged_state"):
            host = one(role)
            with self.subTest(role):
                message = report(run, host)
                self.assertIsNotNone(message, host_lines(run, host))
                self.assertFalse(message.startswith(("already enrolled", "timed out")), message)
                self.assertNotIn("Traceback", host_lines(run, host))


class WaveTest(FleetTestCase):
    def test_failure_budget_stops_before_the_next_wave_only(self):
        """Three at a time, at most 40% of a wave may fail: one failure of three goes on, two
        stop the play before the third wave. A failure never stops its wave-mates."""
        wave, failing = self.groups["wave"], OUTCOME["wave_failing"]
        run = self.run_of("wave")
        self.assertEqual(sorted(recap(run)), sorted(wave[:6]))
        for host in wave[:6]:
            with self.subTest(host):
                if host in failing:
                    message = self.assertReport("wave", host, "failed: ", (False, 1))
                    self.assertNotIn("'dict object'", message)
                    self.assertIsNone(OUTCOME["after_wave"][host]["state"])
                else:
                    self.assertReport("wave", host, "enrolled: machine identifier " + OUTCOME["identifiers"][host],
                                      (True, 0))
                    self.assertEqual(json.loads(OUTCOME["after_wave"][host]["state"])["MachineID"],
                                     OUTCOME["identifiers"][host])
        self.assertIsNone(OUTCOME["after_wave"][wave[6]]["state"])
        self.assertEqual(sorted(run["enrolments"]),
                         sorted(OUTCOME["identifiers"][h] for h in wave[:6] if h not in failing))


class ReleaseSignatureTest(FleetTestCase):
    def test_releases_not_ours_touch_no_machine(self):
        """Refused on the controller before any machine is reached: every machine's line names
        the reason, and no machine saw even a sudo (nothing copied, no tree, nothing run)."""
        for name, reason in REFUSED.items():
            run = self.run_of(name)
            with self.subTest(name):
                self.assertEqual(run["status"], 2)
                self.assertEqual(run["enrolment_posts"], 0)
                for host in self.groups["signature"]:
                    self.assertRegex(self.assertReport(name, host, "failed: release not verified: ", (False, 1)),
                                     "^failed: release not verified: " + reason)
        for host in self.groups["signature"]:
            with self.subTest(host):
                machine = OUTCOME["after_refused"][host]
                self.assertEqual({k: machine[k] for k in ("state", "installer", "agent_dir", "systemctl", "sudo_log")},
                                 {"state": None, "installer": False, "agent_dir": False, "systemctl": [],
                                  "sudo_log": ""})

    def test_unsigned_release_only_when_allowed_and_named_on_every_line(self):
        run = self.run_of("unsigned")
        self.assertIn("installing an unsigned release", run["output"])
        for host in self.groups["signature"]:
            with self.subTest(host):
                message = self.assertReport("unsigned", host, "enrolled: machine identifier "
                                            + OUTCOME["identifiers"][host], (True, 0))
                self.assertTrue(message.endswith(UNSIGNED_NOTE), message)
                self.assertEqual(json.loads(OUTCOME["after_unsigned"][host]["state"])["MachineID"],
                                 OUTCOME["identifiers"][host])
        # A signed release says nothing of the kind.
        self.assertNotIn(UNSIGNED_NOTE, self.run_of("first")["output"])


class CloudInitTest(unittest.TestCase):
    def test_schema(self):
        check = subprocess.run(["cloud-init", "schema", "--config-file", CLOUD_INIT], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_trusts_the_release_keys(self):
        """The recipe's trusted keys are the repository's release keys, line for line."""
        def key_lines(text):
            return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]

        with open(CLOUD_INIT) as f:
            config = yaml.safe_load(f)
        written = [item["content"] for item in config["write_files"] if item["path"].endswith("/allowed_signers")]
        with open(ALLOWED_SIGNERS) as f:
            self.assertEqual([key_lines(text) for text in written], [key_lines(f.read())])
        self.assertIn("-f \"$trusted\"", "\n".join(config["runcmd"]))

    def test_downloads_and_the_installer_are_bounded(self):
        """Each download has a time and a size limit, and the installer runs under a time limit
        above the longest run the README gives, so first boot never hangs on a server."""
        with open(CLOUD_INIT) as f:
            script = "\n".join(yaml.safe_load(f)["runcmd"]).replace("\\\n", " ")
        curls = [line for line in script.splitlines() if re.match(r"\s*curl ", line)]
        self.assertTrue(curls)
        for line in curls:
            with self.subTest(line):
                max_time = re.search(r"--max-time (\d+)\b", line)
                self.assertIsNotNone(max_time, "no --max-time")
                self.assertLessEqual(int(max_time.group(1)), 600)
                self.assertRegex(line, r"--max-filesize \S+")
                self.assertRegex(line, r"--retry-max-time \d+")
        sizes = [int(n) for n in re.findall(r"\bmost=(\d+)", script)]
        self.assertTrue(sizes and max(sizes) <= 256 << 20, sizes)
        limit = re.search(r'^\s*timeout (?:--kill-after=\S+ )?(\d+)m "\$installer" ', script, re.M)
        self.assertIsNotNone(limit, "the installer runs under timeout")
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            # The run's bound when peers refuse, time out or throttle; slow answers are bounded
            # by each attempt's own limits and then by the recipe's time limit.
            longest = re.search(r"\*\*The longest run\.\*\*(.*?)Peers that accept connections", f.read(),
                                re.S).group(1)
        seconds = max(int(n) for n in re.findall(r"\b(\d+) s\b", longest))
        self.assertGreaterEqual(seconds, 2270, longest)
        self.assertGreater(int(limit.group(1)) * 60, seconds + 300, "room above the longest run")

    def test_first_boot_refuses_releases_not_ours(self):
        self.assertIsNone(fleet_outcome().get("setup_error"), OUTCOME.get("setup_error"))
        for name, reason in FIRST_BOOT_REFUSED.items():
            boot = OUTCOME["cloud_init_refused"][name]
            with self.subTest(name):
                self.assertNotEqual(boot["status"], 0, boot["output"])
                self.assertRegex(boot["output"], "(?m)^orvexagent: not installed: %s; nothing was run$" % reason)
                self.assertEqual({k: boot[k] for k in ("installer", "agent_dir", "state", "systemctl", "otp_file")},
                                 {"installer": False, "agent_dir": False, "state": None, "systemctl": [],
                                  "otp_file": []})
                self.assertNotIn(OTP, boot["output"])

    def test_first_boot_enrols_and_removes_the_otp(self):
        self.assertIsNone(fleet_outcome().get("setup_error"), OUTCOME.get("setup_error"))
        first_boot = OUTCOME["cloud_init"]
        self.assertEqual(first_boot["status"], 0, first_boot["output"])
        host = OUTCOME["groups"]["well"][0]
        self.assertEqual(json.loads(first_boot["state"])["MachineID"], OUTCOME["identifiers"][host])
        self.assertEqual(first_boot["otp_file"], [])
        self.assertNotIn(OTP, first_boot["output"])
        # The installer's own check after the run, its status line on the console.
        self.assertRegex(first_boot["output"], r"(?m)^orvexagent: after installing, status: (healthy|degraded)$")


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

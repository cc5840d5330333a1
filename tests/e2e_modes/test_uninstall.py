"""-uninstall of the built installer on sandboxed machines: after a real installation, and on
machines in every half-removed state, with a link at /opt/orvexagent, a deep tree and a mount
point inside, against the systemctl of the fleet tests (it answers as systemd does for units it
does not know). Two sandboxes in all: the real installation, and every other case one after the
other in the second.

    ORVEX_SETUP=build/orvexagent-setup /usr/bin/python3 -m unittest -v test_uninstall
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

SANDBOX = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
FLEET_SYSTEMCTL = os.path.join(SOURCE_DIR, "tests", "fleet", "systemctl")
SCHEMA = os.path.join(SOURCE_DIR, "docs", "uninstall-result.schema.json")
SETUP = os.path.realpath(harness.default_installer())

OPT = "/opt/orvexagent"
APPS = "/Applications/orvexagent"
LIB = "/usr/lib/systemd/system/"
ETC = "/etc/systemd/system/"
SERVICE = "orvex-agent-updater.service"
TIMER = "orvex-agent-updater.timer"
WANTS_LINK = ETC + "timers.target.wants/" + TIMER
MACHINE_ID = "5f2d" * 16
MOUNT_POINT = OPT + "/log/mnt"
MOUNT_REASON = "it is a mount point (another file system is not entered)"
KEPT_NOTE = "kept %s: the installer file is not removed (it may be the running program)" % SETUP
ACTIVE = "/run/systemctl.state/active"
DEEP = 5000

# What must outlive every removal: other programs' files beside the agent's, the unit
# directories' other entries (a drop-in directory of ours by another name included), and the
# directory a link at /opt/orvexagent names.
CANARIES = {
    "/opt/other/keep.txt": "other program",
    "/Applications/other/keep.txt": "other program",
    ETC + "other.service": "[Service]\n",
    LIB + SERVICE + ".d/override.conf": "[Service]\n",
    "/srv/canary/inner/keep.txt": "canary",
}
CANARY_LINKS = {ETC + "timers.target.wants/other.timer": LIB + "other.timer"}
WATCHED = [OPT, APPS, LIB + SERVICE, LIB + TIMER, ETC + SERVICE, ETC + TIMER, WANTS_LINK]


def backend_note(machine_id):
    return "the backend is not told: retire %s there" % ("machine " + machine_id if machine_id else "this machine")


# ----- inside the sandbox --------------------------------------------------------------------

def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def systemctl(*args):
    subprocess.run(["systemctl"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def step_installed():
    """What an installation leaves: the tree, the system monitor's logs, both units, the timer
    enabled and started."""
    write(OPT + "/etc/.machine_state", json.dumps({"MachineID": MACHINE_ID, "Enabled": True, "Name": "web01",
                                                   "UpdateChannel": "quality"}), 0o600)
    for name in ("agent.key", "agent.csr", "agent.pem", "agent.ca"):
        write(OPT + "/etc/" + name, name, 0o600)
    write(OPT + "/bin/orvexagent-updater.bin", "#!/bin/sh\n", 0o700)
    write(OPT + "/log/orvexagent-setup.log", "{}\n")
    write(OPT + "/log/orvexagent-setup-2026-01-01T00-00-00.000.log.gz", "old")
    write(APPS + "/log/system-monitor.log", "x")
    for unit in (SERVICE, TIMER):
        shutil.copy(os.path.join(SOURCE_DIR, "environments", unit), LIB + unit)
    systemctl("daemon-reload")
    systemctl("enable", TIMER)
    systemctl("start", TIMER)


def step_units_in_etc():
    for unit in (SERVICE, TIMER):
        shutil.copy(os.path.join(SOURCE_DIR, "environments", unit), ETC + unit)


def step_link_at_opt():
    os.symlink("/srv/canary", OPT)


def step_deep_tree():
    """DEEP directories below log/, a file in each: far longer than a path may be."""
    fd = os.open(OPT + "/log", os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(DEEP):
        os.mkdir("d", dir_fd=fd)
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def step_mount():
    os.makedirs(MOUNT_POINT)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", MOUNT_POINT], check=True)
    write(MOUNT_POINT + "/other-file-system.txt", "stays")


def step_umount():
    subprocess.run(["umount", MOUNT_POINT], check=True)


def carry_out(step):
    if step.startswith("rm:"):
        path = step[3:]
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    else:
        globals()["step_" + step]()


def clean_machine():
    for path in WATCHED + ["/run/systemctl.state", "/run/systemctl.calls"]:
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


def plant_canaries():
    for path, text in CANARIES.items():
        write(path, text)
    for link, target in CANARY_LINKS.items():
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.islink(link):
            os.symlink(target, link)


def canaries_seen():
    seen = {}
    for path in CANARIES:
        try:
            with open(path) as f:
                seen[path] = f.read()
        except OSError as error:
            seen[path] = repr(error)
    for link in CANARY_LINKS:
        seen[link] = os.readlink(link) if os.path.islink(link) else None
    return seen


def inside(spec_path, outcome_path):
    with open(spec_path) as f:
        cases = json.load(f)
    os.unlink("/usr/bin/systemctl")  # the overlay takes the change
    shutil.copy(FLEET_SYSTEMCTL, "/usr/bin/systemctl")
    os.makedirs(ETC, exist_ok=True)
    os.makedirs(LIB, exist_ok=True)
    outcome = {}
    for case in cases:
        clean_machine()
        plant_canaries()
        runs = []
        try:
            for step in case["setup"]:
                carry_out(step)
            for run in case["runs"]:
                for step in run.get("before", []):
                    carry_out(step)
                if os.path.exists("/run/systemctl.calls"):
                    os.unlink("/run/systemctl.calls")
                proc = subprocess.run([SETUP] + run["args"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                calls = open("/run/systemctl.calls").read().splitlines() if os.path.exists("/run/systemctl.calls") \
                    else []
                runs.append({"status": proc.returncode, "stdout": proc.stdout.decode(errors="replace"),
                             "stderr": proc.stderr.decode(errors="replace"), "calls": calls,
                             "left": [p for p in WATCHED if os.path.lexists(p)],
                             "active": sorted(os.listdir(ACTIVE)) if os.path.isdir(ACTIVE) else [],
                             "mounted_file": os.path.exists(MOUNT_POINT + "/other-file-system.txt"),
                             "canaries": canaries_seen()})
            outcome[case["name"]] = {"runs": runs, "error": None}
        except Exception as error:  # reported by the case's test
            outcome[case["name"]] = {"runs": runs, "error": "%s: %s" % (type(error).__name__, error)}
        if os.path.ismount(MOUNT_POINT):
            step_umount()
    with open(outcome_path, "w") as f:
        json.dump(outcome, f)


# ----- the cases -----------------------------------------------------------------------------

def run(args, status, removed, last, problems=(), machine_id=MACHINE_ID, before=()):
    return {"args": args, "status": status, "removed": removed, "last": last, "problems": list(problems),
            "machine_id": machine_id, "before": list(before)}


UNINSTALL = ["-uninstall"]
JSON = ["-uninstall", "-json"]
INSTALLED = ["installed"]
UNITS_AND_TREES = [LIB + SERVICE, LIB + TIMER, OPT, APPS]

# (name, setup steps, runs). A run names the removed paths in order and the last line (for
# -json: the status); the half-removed states are an installation less some of its parts.
CASES = [
    ("installation", INSTALLED, [run(UNINSTALL, 0, UNITS_AND_TREES, "removed"),
                                 run(UNINSTALL, 0, [], "not installed", machine_id=None),
                                 run(JSON, 0, [], "not-installed", machine_id=None)]),
    ("installation_json", INSTALLED, [run(JSON, 0, UNITS_AND_TREES, "removed")]),
    ("units_in_both_directories", INSTALLED + ["units_in_etc"],
     [run(UNINSTALL, 0, [LIB + SERVICE, LIB + TIMER, ETC + SERVICE, ETC + TIMER, OPT, APPS], "removed")]),
    # The timer still runs, systemd cannot disable it without its file: the dangling link is removed.
    ("timer_file_gone", INSTALLED + ["rm:" + LIB + TIMER],
     [run(UNINSTALL, 0, [LIB + SERVICE, WANTS_LINK, OPT, APPS], "removed")]),
    ("units_gone", INSTALLED + ["rm:" + LIB + SERVICE, "rm:" + LIB + TIMER],
     [run(UNINSTALL, 0, [WANTS_LINK, OPT, APPS], "removed")]),
    ("trees_gone", INSTALLED + ["rm:" + OPT, "rm:" + APPS],
     [run(UNINSTALL, 0, [LIB + SERVICE, LIB + TIMER], "removed", machine_id=None)]),
    ("tree_without_etc", INSTALLED + ["rm:" + LIB + SERVICE, "rm:" + LIB + TIMER, "rm:" + WANTS_LINK,
                                      "rm:" + OPT + "/etc", "rm:" + APPS],
     [run(UNINSTALL, 0, [OPT], "removed", machine_id=None)]),
    ("system_monitor_only", INSTALLED + ["rm:" + LIB + SERVICE, "rm:" + LIB + TIMER, "rm:" + WANTS_LINK,
                                         "rm:" + OPT],
     [run(UNINSTALL, 0, [APPS], "removed", machine_id=None)]),
    ("link_at_opt", ["link_at_opt"], [run(JSON, 0, [OPT], "removed", machine_id=None)]),
    ("deep_tree", INSTALLED + ["deep_tree"], [run(UNINSTALL, 0, UNITS_AND_TREES, "removed")]),
    # What could go is gone; once the file system is unmounted, the next run finishes.
    ("mount_point_inside", INSTALLED + ["mount"],
     [run(UNINSTALL, 5, [LIB + SERVICE, LIB + TIMER, APPS], "removal incomplete: %s: %s" % (MOUNT_POINT, MOUNT_REASON),
          problems=[(MOUNT_POINT, MOUNT_REASON)]),
      run(JSON, 0, [OPT], "removed", machine_id=None, before=["umount"])]),
    ("mount_point_inside_json", INSTALLED + ["mount"],
     [run(JSON, 5, [LIB + SERVICE, LIB + TIMER, APPS], "incomplete", problems=[(MOUNT_POINT, MOUNT_REASON)])]),
    ("nothing", [], [run(UNINSTALL, 0, [], "not installed", machine_id=None),
                     run(JSON, 0, [], "not-installed", machine_id=None)]),
]

OUTCOMES = {}


def run_cases_sandbox():
    with tempfile.TemporaryDirectory(prefix="orvex-uninstall-") as work:
        spec = os.path.join(work, "cases.json")
        out = os.path.join(work, "outcome.json")
        with open(spec, "w") as f:
            json.dump([{"name": n, "setup": s, "runs": r} for n, s, r in CASES], f)
        sandbox = subprocess.run([SANDBOX, "--bind", work, "--", harness.PYTHON, os.path.abspath(__file__),
                                  "--inside", spec, out], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=600)
        if not os.path.exists(out):
            raise RuntimeError("no outcome (status %d):\n%s" % (sandbox.returncode, sandbox.stdout.decode()))
        with open(out) as f:
            return json.load(f)


def installation_scenario():
    install = ["-uninteractive", "-otp", "campaign-otp-1234"]
    return harness.scenario("installed_then_removed",
                            [harness.run(install), harness.run(UNINSTALL), harness.run(JSON)],
                            backend={"activated": True}, updater=["stdout first update done"])


def setUpModule():
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        cases = pool.submit(run_cases_sandbox)
        real = pool.submit(harness.run_scenario, installation_scenario())
        OUTCOMES.update(cases.result())
        OUTCOMES["installed_then_removed"] = real.result()


class ResultChecks:
    def check_result(self, status, stdout, stderr, want):
        """The exit status and output of one run against `want` (see run())."""
        self.assertEqual(status, want["status"], stdout + stderr)
        self.assertEqual(stderr, "")
        if "-json" in want["args"]:
            result = json.loads(stdout)
            self.assertEqual(stdout.count("\n"), 1)
            self.validate(result)
            self.assertEqual(result["status"], want["last"])
            self.assertEqual(result["removed"], want["removed"])
            self.assertEqual([(p["path"], p["reason"]) for p in result["incomplete"]],
                             [tuple(p) for p in want["problems"]])
            self.assertEqual(result["machine_id"], want["machine_id"])
            self.assertEqual(result["notes"], [KEPT_NOTE, backend_note(want["machine_id"])])
        else:
            want_lines = (["removed " + p for p in want["removed"]] + [KEPT_NOTE, backend_note(want["machine_id"])]
                          + [want["last"]])
            self.assertEqual(stdout.splitlines(), want_lines)
            self.assertTrue(stdout.endswith("\n"))

    def validate(self, result):
        import jsonschema
        with open(SCHEMA) as f:
            jsonschema.validate(result, json.load(f))


class UninstallCasesTest(ResultChecks, unittest.TestCase):
    def test_each_machine_state(self):
        for name, _, runs in CASES:
            with self.subTest(name):
                outcome = OUTCOMES[name]
                self.assertIsNone(outcome["error"])
                self.assertEqual(len(outcome["runs"]), len(runs))
                for seen, want in zip(outcome["runs"], runs):
                    self.check_result(seen["status"], seen["stdout"], seen["stderr"], want)
                    self.assertEqual(seen["canaries"], {**CANARIES, **CANARY_LINKS})
                    # One unit per call: systemd refuses a list for a unit it does not know.
                    self.assertEqual(seen["calls"], ["stop " + TIMER, "stop " + SERVICE, "disable " + TIMER,
                                                     "disable " + SERVICE, "daemon-reload"])
                    self.assertEqual(seen["active"], [], "a unit still runs")
                    if want["problems"]:
                        self.assertEqual(seen["left"], [OPT])
                        self.assertTrue(seen["mounted_file"], "the other file system was entered")
                    else:
                        self.assertEqual(seen["left"], [])

    def test_invalid_results_fail_the_schema(self):
        import jsonschema
        good = {"status": "removed", "removed": [OPT], "incomplete": [], "machine_id": None,
                "notes": [KEPT_NOTE, backend_note(None)]}
        self.validate(good)
        for name, bad in [("unknown status", dict(good, status="gone")),
                          ("missing key", {k: v for k, v in good.items() if k != "notes"}),
                          ("extra key", dict(good, extra=1)),
                          ("reason missing", dict(good, incomplete=[{"path": OPT}])),
                          ("one note", dict(good, notes=[KEPT_NOTE]))]:
            with self.subTest(name):
                with self.assertRaises(jsonschema.ValidationError):
                    self.validate(bad)


class RealInstallationTest(ResultChecks, unittest.TestCase):
    def test_removal_after_a_real_installation(self):
        outcome = OUTCOMES["installed_then_removed"]
        self.assertIsNone(outcome.setup_error, outcome.diagnostics())
        installed, removed, again = outcome.runs
        self.assertEqual(installed.status, 0, outcome.diagnostics())
        for path in (harness.STATE_FILE, harness.UPDATER_PATH, harness.SERVICE_UNIT, harness.TIMER_UNIT):
            self.assertTrue(installed.exists(path), path)
        machine_id = installed.state()["MachineID"]
        self.check_result(removed.status, removed.stdout, removed.stderr,
                          run(UNINSTALL, 0, [harness.SERVICE_UNIT, harness.TIMER_UNIT, OPT, APPS], "removed",
                              machine_id=machine_id))
        self.assertEqual(removed.tree, {}, "left behind")
        self.assertEqual(removed.systemctl[len(installed.systemctl):],
                         ["stop " + TIMER, "stop " + SERVICE, "disable " + TIMER, "disable " + SERVICE,
                          "daemon-reload"])
        # The backend is not told, and nothing is reported.
        self.assertEqual(len(removed.backend_requests), len(installed.backend_requests))
        self.assertEqual(len(removed.raw_envelopes), len(installed.raw_envelopes))
        self.check_result(again.status, again.stdout, again.stderr,
                          run(JSON, 0, [], "not-installed", machine_id=None))
        self.assertEqual(again.tree, {})


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
    else:
        unittest.main()

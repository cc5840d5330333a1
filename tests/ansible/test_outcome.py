"""Each machine's outcome, from what the installer's own -check -json and -uninstall -json said
and from its run: the same outcome lines as the README's table, the remedy where one is needed,
the cause of a failure, and never a peer's raw control characters."""

import json
import unittest

import role_code

STORED, DERIVED = "ab" * 32, "cd" * 32
STATE = {"MachineID": STORED, "Enabled": True, "Name": "m07", "UpdateChannel": "stable"}
ALL_OK = ["tree", "state", "identity", "key", "certificate", "updater", "units"]
REPAIR = "set orvexagent_setup_repair=true to enrol it again"


def check(status, believed=STATE, derived=STORED, **results):
    """A -check -json object: every check ok (backend, download skipped) but those named."""
    checks = [{"name": n, "result": results.get(n, ("ok", "fine"))[0], "detail": results.get(n, ("ok", "fine"))[1]}
              for n in ALL_OK] + [{"name": n, "result": "skip", "detail": "offline"} for n in ("backend", "download")]
    return {"version": "abc", "status": status, "stored_machine_id": believed and believed["MachineID"],
            "derived_machine_id": derived, "state": believed, "certificate": None, "checks": checks}


# name: check, (reenrol, repair), outcome, enrol, message
JUDGED = {
    "healthy": (check("healthy"), (False, False), "already enrolled", False,
                "already enrolled: machine identifier %s, activated" % STORED),
    "degraded counts as healthy, its warnings named": (
        check("degraded", believed=dict(STATE, Enabled=False), certificate=("warn", "not yet activated by the backend")),
        (False, True), "already enrolled", False,
        "already enrolled: machine identifier %s, not yet activated by the backend (degraded: certificate: not yet "
        "activated by the backend)" % STORED),
    "healthy, enrolled again on request": (check("healthy"), (True, False), "already enrolled", True, None),
    "not enrolled": (check("not-enrolled", believed=None), (False, False), "not enrolled", True, "not enrolled"),
    "a state the installer does not believe": (
        check("broken", believed=None, state=("fail", "not believed: owned by uid 1000")), (False, False),
        "not enrolled", True, "not enrolled; state: not believed: owned by uid 1000"),
    "a clone": (check("broken", derived=DERIVED, identity=("fail", "stored %s, derived %s: cloned image, new network "
                                                                   "card or renamed host" % (STORED, DERIVED))),
                (False, False), "state from another machine", False,
                "state from another machine: stored machine identifier %s is not this machine's (%s): cloned image, "
                "new network card or renamed host; %s with a new key" % (STORED, DERIVED, REPAIR)),
    "a clone, repaired": (check("broken", derived=DERIVED, identity=("fail", "x")), (False, True),
                          "state from another machine", True, None),
    "half provisioned": (check("broken", updater=("fail", "missing: /opt/orvexagent/bin/orvexagent-updater.bin"),
                               units=("fail", "orvex-agent-updater.timer missing")), (False, False),
                         "enrolled but not provisioned", False,
                         "enrolled but not provisioned: updater: missing: /opt/orvexagent/bin/orvexagent-updater.bin; "
                         "units: orvex-agent-updater.timer missing; " + REPAIR),
    # What the updater's service runs as root is not the installer's alone: never healthy.
    "an open bin/": (check("degraded", tree=("warn", "a run would close /opt/orvexagent/bin to group and others")),
                     (False, False), "enrolled but not provisioned", False,
                     "enrolled but not provisioned: tree: a run would close /opt/orvexagent/bin to group and others; "
                     + REPAIR),
    "a planted staged update, repaired": (
        check("degraded", tree=("warn", "a run would close /opt/orvexagent/log to group and others, remove "
                                        "/opt/orvexagent/bin/orvexagent-updater.bin.new (not the owner's own)"),
              certificate=("warn", "expires soon")), (False, True), "enrolled but not provisioned", True,
        "enrolled but not provisioned: tree: a run would close /opt/orvexagent/log to group and others, remove "
        "/opt/orvexagent/bin/orvexagent-updater.bin.new (not the owner's own); " + REPAIR),
    "an updater warning": (check("degraded", updater=("warn", "anything")), (False, False),
                           "enrolled but not provisioned", False,
                           "enrolled but not provisioned: updater: anything; " + REPAIR),
    "warnings elsewhere stay degraded": (
        check("degraded", tree=("warn", "a run would close /opt/orvexagent/log, /opt/orvexagent/binaries, "
                                        "/opt/orvexagent/etc/bin to group and others"),
              certificate=("warn", "expires soon, 12 days"), units=("warn", "the unit text differs")),
        (False, True), "already enrolled", False,
        "already enrolled: machine identifier %s, activated (degraded: tree: a run would close /opt/orvexagent/log, "
        "/opt/orvexagent/binaries, /opt/orvexagent/etc/bin to group and others; certificate: expires soon, 12 days; "
        "units: the unit text differs)" % STORED),
}

AFTER = check("healthy")
# name: (exit status, stdout, stderr, check after), outcome, message
RUNS = {
    "enrolled": ((0, "", "", AFTER), "enrolled", "enrolled: machine identifier %s, activated" % STORED),
    "the installer's error record": ((1, '{"level":"info","msg":"x"}\n{"level":"error","msg":"Error enrolling the '
                                         'new machine: 401"}\n', "", {}), "failed",
                                     "failed: Error enrolling the new machine: 401 (orvexagent-setup exit status 1)"),
    "only standard error": ((2, "", "usage...\nunknown option -x\n", {}), "failed",
                            "failed: unknown option -x (orvexagent-setup exit status 2)"),
    "stopped at its time limit": ((124, "", "", {}), "timed out", "timed out: orvexagent-setup did not end within 30 s "
                                                                   "and was stopped; last error: no error record on "
                                                                   "standard output"),
    "killed after it": ((137, '{"level":"error","msg":"dial tcp: timeout"}', "", {}), "timed out",
                        "timed out: orvexagent-setup did not end within 30 s and was stopped; last error: dial tcp: "
                        "timeout"),
    "status 0, not provisioned": ((0, "", "", check("broken", units=("fail", "the timer is not enabled"))), "failed",
                                  "failed: orvexagent-setup ended with status 0 but the machine is not provisioned: "
                                  "units: the timer is not enabled"),
    "status 0, bin/ still open": ((0, "", "", check("degraded", tree=("warn", "a run would close /opt/orvexagent/bin "
                                                                             "to group and others"))), "failed",
                                  "failed: orvexagent-setup ended with status 0 but the machine is not provisioned: "
                                  "tree: a run would close /opt/orvexagent/bin to group and others"),
}

DEST = "/usr/local/sbin/orvexagent-setup"
# name: (-uninstall -json, marks after it), outcome, message
REMOVALS = {
    "removed": (({"status": "removed", "removed": ["/opt/orvexagent"], "incomplete": [], "machine_id": STORED,
                  "notes": []}, ["dropped"]), "removed",
                "removed (the backend is not told); retire machine %s there" % STORED),
    "only the installer file was left": (({"status": "not-installed", "incomplete": [], "machine_id": None},
                                          ["dropped"]), "removed", "removed (the backend is not told)"),
    "nothing there": (({"status": "not-installed", "incomplete": [], "machine_id": None}, []), "not installed",
                      "not installed"),
    "incomplete": (({"status": "incomplete", "incomplete": [{"path": "/opt/orvexagent/etc", "reason": "Operation not "
                                                            "permitted"}], "machine_id": STORED}, []),
                   "failed", "failed: removal incomplete: /opt/orvexagent/etc: Operation not permitted"),
    "a directory at the installer's path": (({"status": "removed", "incomplete": [], "machine_id": None},
                                             ["not-removable"]), "failed",
                                            "failed: removal incomplete: %s is not a regular file or a symbolic link: "
                                            "not removed" % DEST),
}


class Outcome(unittest.TestCase):
    def setUp(self):
        self.action = role_code.setup_action()

    def test_the_check_decides(self):
        for name, (found, (reenrol, repair), outcome, enrol, message) in JUDGED.items():
            with self.subTest(name):
                verdict = self.action.judge(found, reenrol, repair)
                self.assertEqual((verdict["outcome"], verdict["enrol"]), (outcome, enrol))
                if message:
                    self.assertEqual(verdict["msg"], message)
                if enrol:
                    self.assertTrue(verdict["why"])

    def test_a_run_and_the_check_after_it(self):
        for name, ((status, out, err, after), outcome, message) in RUNS.items():
            with self.subTest(name):
                self.assertEqual(self.action.after_run(status, 30, out, err, after), (outcome, message))

    def test_removal(self):
        for name, ((uninstall, marks), outcome, message) in REMOVALS.items():
            with self.subTest(name):
                found = [(mark, "", "") for mark in marks]
                self.assertEqual(self.action.removal(uninstall, found, DEST), (outcome, message))

    def test_steps_output_is_cut_at_its_marks(self):
        stdout = ('junk\n{"status": "healthy"}\n\n@@orvexagent-setup look 3\n\n@@orvexagent-setup copied '
                  '/usr/local/sbin/.orvexagent-setup.Ab12\n')
        found = self.action.sections(stdout)
        self.assertEqual(self.action.section(found, "look"), ("3", 'junk\n{"status": "healthy"}'))
        self.assertEqual(self.action.section(found, "copied"), ("/usr/local/sbin/.orvexagent-setup.Ab12", ""))
        self.assertEqual(self.action.parse_check("3", 'junk\n{"status": "healthy"}', ""), {"status": "healthy"})
        with self.assertRaisesRegex(ValueError, r"exit status 2\): -check is not available in this build"):
            self.action.parse_check("2", "", "-check is not available in this build\n")

    def test_the_otp_is_masked_in_every_text(self):
        otp = "campaign-otp-7f3a"
        self.assertEqual(self.action.mask({"a": ["x %s y" % otp], "b": otp, "c": 3}, otp),
                         {"a": ["x ******** y"], "b": "********", "c": 3})


class InstallerReason(unittest.TestCase):
    def test_a_peers_escapes_never_become_raw_bytes(self):
        """The installer's records hold a peer's control characters JSON-escaped (\\u001b);
        the reason taken from them, or from a line of standard error, shows them as escapes
        and never decodes them back into bytes a terminal acts on."""
        reason = role_code.setup_action().error_reason
        hostile = "Error: 503 \x1b]0;owned\x07\x1b[2J\u009b31m\r\n"
        shown = "Error: 503 \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\r\\n"
        record = json.dumps({"level": "error", "msg": hostile})
        self.assertIn("\\u001b", record)
        cases = {"record": (record + "\n", ""), "standard error": ("", hostile.rstrip() + "\n")}
        for name, (stdout, stderr) in cases.items():
            with self.subTest(name):
                self.assertEqual(reason(stdout, stderr), shown if name == "record" else shown[:-len("\\r\\n")])


if __name__ == "__main__":
    unittest.main()

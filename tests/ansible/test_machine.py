"""The role's module on real machines in a sandbox: removal whatever an earlier run left, reading
the state file only where nobody but root could have written it, and the outcome named for an
enrolled machine (healthy, not provisioned, or holding another machine's state).

    sudo /usr/bin/python3 -m unittest -v test_machine      (in tests/ansible)
"""

import json
import os
import subprocess
import tempfile
import unittest

import role_code

AGENT_PATHS = ["/opt/orvexagent", "/Applications/orvexagent", "/usr/local/sbin/orvexagent-setup",
               "/usr/lib/systemd/system/orvex-agent-updater.service", "/usr/lib/systemd/system/orvex-agent-updater.timer",
               "/etc/systemd/system/timers.target.wants/orvex-agent-updater.timer"]
ABSENT = {"state": "absent"}
DEEP = "/opt/orvexagent/log/" + "d/" * 1900

# name: setup, what stays after the first run (besides the bystanders), the first run's outcome.
REMOVALS = {
    "full installation with the timer running": ("full_install", [], "removed"),
    "units gone, wants link dangling, timer unknown to systemd":
        ("full_install; rm /usr/lib/systemd/system/orvex-agent-updater.*; rm -f /run/active.*", [], "removed"),
    "only a dangling wants link": ("mkdir -p /etc/systemd/system/timers.target.wants; "
                                   "ln -s /nowhere /etc/systemd/system/timers.target.wants/orvex-agent-updater.timer",
                                   [], "removed"),
    "half-removed tree, no units": ("mkdir -p /opt/orvexagent/etc; echo x >/opt/orvexagent/etc/agent.key", [], "removed"),
    "only the companion log directory": ("mkdir -p /Applications/orvexagent/log", [], "removed"),
    "a tree too deep for a recursive walk": ("agent_tree; mkdir -p " + DEEP + "; touch " + DEEP + "f", [], "removed"),
    "links inside the tree to files outside it":
        ("agent_tree; mkdir -p /srv/keep; ln -s /srv/keep /opt/orvexagent/etc/dir; "
         "ln -sf /srv/keep/file /opt/orvexagent/bin/orvexagent-updater.bin", [], "removed"),
    "the tree itself a link to a directory outside": ("mkdir -p /srv/keep; ln -s /srv/keep /opt/orvexagent", [], "removed"),
    "installer path a link to a file outside": ("mkdir -p /usr/local/sbin /srv/keep; "
                                                "ln -sf /srv/keep/file /usr/local/sbin/orvexagent-setup", [], "removed"),
    "installer path a directory": ("full_install; rm /usr/local/sbin/orvexagent-setup; "
                                   "mkdir -p /usr/local/sbin/orvexagent-setup/sub",
                                   ["/usr/local/sbin/orvexagent-setup"], "failed"),
    "nothing installed": ("true", [], "not installed"),
}


def sandbox_run(test, cases):
    skip = role_code.sandbox_skip_reason()
    if skip:
        test.skipTest(skip)
    with tempfile.TemporaryDirectory(prefix="orvex-machine-") as work:
        path = os.path.join(work, "cases.json")
        with open(path, "w") as f:
            json.dump(cases, f)
        done = subprocess.run([role_code.SANDBOX_RUN, "--bind", work, "--", role_code.PYTHON,
                               os.path.join(role_code.HERE, "inside_machine.py"), path],
                              cwd=role_code.HERE, stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    test.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
    return json.loads(done.stdout)


class Removal(unittest.TestCase):
    def test_removal_finishes_whatever_is_left_and_touches_nothing_else(self):
        cases = dict((name, {"kind": "module", "setup": setup, "args": ABSENT, "runs": 3, "paths": AGENT_PATHS})
                     for name, (setup, _, _) in REMOVALS.items())
        seen = sandbox_run(self, cases)
        for name, (_, stays, outcome) in REMOVALS.items():
            with self.subTest(name):
                first, second, third = seen[name]["runs"]
                self.assertEqual(first.get("outcome"), outcome, first)
                for path in AGENT_PATHS:
                    self.assertEqual(seen[name]["exists"][path], path in stays, path)
                for path, exists in seen[name]["exists"].items():
                    if path not in AGENT_PATHS:
                        self.assertTrue(exists, "a bystander was removed: " + path)
                if outcome == "failed":
                    self.assertIn("/usr/local/sbin/orvexagent-setup is not a regular file", first["msg"])
                    # Refused again on every later run, and never counted as a change.
                    for later in (second, third):
                        self.assertEqual((later.get("outcome"), later["changed"]), ("failed", False), later)
                    continue
                self.assertEqual(first["changed"], outcome == "removed")
                for later in (second, third):
                    self.assertEqual((later["outcome"], later["changed"]), ("not installed", False), later)

    def test_a_running_timer_is_stopped_and_systemd_reloaded(self):
        seen = sandbox_run(self, {"full": {"kind": "module", "setup": "full_install", "args": ABSENT, "runs": 2}})
        calls = seen["full"]["calls"]
        self.assertEqual(calls[-3:], ["stop orvex-agent-updater.timer orvex-agent-updater.service",
                                      "disable orvex-agent-updater.timer", "daemon-reload"])

    def test_check_mode_removes_nothing(self):
        seen = sandbox_run(self, {"check": {"kind": "module", "setup": "full_install", "runs": 1,
                                            "args": dict(ABSENT, _check_mode=True), "paths": AGENT_PATHS}})
        run = seen["check"]["runs"][0]
        self.assertEqual((run["outcome"], run["msg"], run["changed"]),
                         ("would be removed", "would be removed (check mode)", True))
        self.assertTrue(all(seen["check"]["exists"].values()), seen["check"]["exists"])


GOOD = '{"MachineID":"m1","Enabled":true}'
STATE_DIR = "/opt/orvexagent/etc"
STATE = STATE_DIR + "/.machine_state"

# name: setup, trusted, words of the note (None: no note)
READS = {
    "root's regular file": ("agent_tree; state '%s'" % GOOD, True, None),
    "exactly the size limit": ("agent_tree; state '%s'; truncate -s 65536 %s; sed -i 's/\\x0/ /g' %s"
                               % (GOOD, STATE, STATE), True, None),
    "one byte over the size limit": ("agent_tree; state '%s'; truncate -s 65537 %s; sed -i 's/\\x0/ /g' %s"
                                     % (GOOD, STATE, STATE), False, "larger than 65536 bytes"),
    "a link to a good file": ("agent_tree; state '%s'; mv %s /srv/f; ln -s /srv/f %s" % (GOOD, STATE, STATE),
                              False, "is a symbolic link"),
    "a FIFO": ("agent_tree; mkfifo -m 600 " + STATE, False, "not a regular file"),
    "a directory": ("agent_tree; mkdir " + STATE, False, "not a regular file"),
    "owned by another user": ("agent_tree; state '%s'; chown 65534 %s" % (GOOD, STATE), False, "not owned by root"),
    "writable by its group": ("agent_tree; state '%s'; chmod 620 %s" % (GOOD, STATE), False,
                              "writable by group or others"),
    "writable by others": ("agent_tree; state '%s'; chmod 602 %s" % (GOOD, STATE), False, "writable by group or others"),
    "in a directory others may write": ("agent_tree; state '%s'; chmod 777 %s" % (GOOD, STATE_DIR), False,
                                        STATE_DIR + " is writable by group or others"),
    "in a directory of another user": ("agent_tree; state '%s'; chown 65534 /opt/orvexagent" % GOOD, False,
                                       "/opt/orvexagent is not owned by root"),
    "the tree a link": ("mkdir -p /srv/t/etc; ln -s /srv/t /opt/orvexagent; state '%s'" % GOOD, False,
                        "/opt/orvexagent is a symbolic link"),
    "a second name of a file elsewhere": ("agent_tree; state '%s'; ln %s /opt/second" % (GOOD, STATE), False,
                                          "has 2 names"),
    "malformed": ("agent_tree; state '{\"MachineID\":'", False, "cannot be decoded"),
}


class SafeReads(unittest.TestCase):
    def test_state_is_believed_only_from_roots_own_bounded_regular_file(self):
        cases = dict((name, {"kind": "read", "setup": setup}) for name, (setup, _, _) in READS.items())
        cases["missing"] = {"kind": "read", "setup": "agent_tree"}
        seen = sandbox_run(self, cases)
        for name, (_, trusted, note) in READS.items():
            with self.subTest(name):
                read = seen[name]["read"]
                self.assertTrue(read["present"])
                self.assertEqual(read["trusted"], trusted, read)
                self.assertEqual(read["record"]["MachineID"] if trusted else None, "m1" if trusted else None)
                if note:
                    self.assertIn(note, read["note"])
        self.assertEqual(seen["missing"]["read"], {"present": False, "trusted": False, "record": None, "note": None})


HEALTHY = "full_install; state '{\"MachineID\":\"DERIVED\",\"Enabled\":true}'"
PROBE = {"state": "present", "probe": True, "sha256": "0" * 64, "otp_given": True}

# name: setup, extra arguments, outcome, enrol, words of the message
PROBES = {
    "healthy": (HEALTHY, {}, "already enrolled", False, "already enrolled: machine identifier "),
    "healthy, reenrol": (HEALTHY, {"reenrol": True}, "already enrolled", True, "already enrolled"),
    "healthy, repair": (HEALTHY, {"repair": True}, "already enrolled", False, "already enrolled"),
    "updater and timer unit missing": (HEALTHY + "; rm /opt/orvexagent/bin/orvexagent-updater.bin "
                                       "/usr/lib/systemd/system/orvex-agent-updater.timer", {},
                                       "enrolled but not provisioned", False,
                                       "enrolled but not provisioned: the updater /opt/orvexagent/bin/orvexagent-updater.bin, "
                                       "the unit orvex-agent-updater.timer; set orvexagent_setup_repair=true"),
    "timer not enabled, repair": (HEALTHY + "; systemctl disable orvex-agent-updater.timer", {"repair": True},
                                  "enrolled but not provisioned", True, "the timer not enabled;"),
    "another machine's state": ("full_install; state '{\"MachineID\":\"abc\"}'", {},
                                "state from another machine", False,
                                "state from another machine: stored machine identifier abc is not this machine's ("),
    "another machine's state, repair": ("full_install; state '{\"MachineID\":\"abc\"}'", {"repair": True},
                                        "state from another machine", True, "with a new key"),
    # The service promotes a staged update and runs it as root: an open bin/ is no healthy machine.
    "bin open to others": (HEALTHY + "; chmod 777 /opt/orvexagent/bin", {}, "enrolled but not provisioned", False,
                           "enrolled but not provisioned: the updater directory /opt/orvexagent/bin writable by group "
                           "or others; set orvexagent_setup_repair=true"),
    "bin open, another user's staged update, repair":
        (HEALTHY + "; chmod 777 /opt/orvexagent/bin; touch /opt/orvexagent/bin/orvexagent-updater.bin.new; "
                   "chown 65534 /opt/orvexagent/bin/orvexagent-updater.bin.new", {"repair": True},
         "enrolled but not provisioned", True,
         "the updater directory /opt/orvexagent/bin writable by group or others, the staged update "
         "/opt/orvexagent/bin/orvexagent-updater.bin.new not root's alone;"),
    "bin of another user": (HEALTHY + "; chown 65534 /opt/orvexagent/bin", {}, "enrolled but not provisioned", False,
                            "the updater directory /opt/orvexagent/bin owned by uid 65534;"),
    "not enrolled": ("agent_tree", {}, "not enrolled", True, "not enrolled"),
    "state not trusted": ("agent_tree; state '{\"MachineID\":\"abc\"}'; chmod 666 " + STATE, {}, "not enrolled", True,
                          "the stored state is not trusted (%s is writable by group or others)" % STATE),
}


class Outcomes(unittest.TestCase):
    def test_probe_names_what_the_machine_needs(self):
        cases = dict((name, {"kind": "module", "setup": setup, "args": dict(PROBE, **extra), "derived_state": True})
                     for name, (setup, extra, _, _, _) in PROBES.items())
        seen = sandbox_run(self, cases)
        for name, (_, _, outcome, enrol, words) in PROBES.items():
            with self.subTest(name):
                run = seen[name]["runs"][0]
                self.assertEqual((run.get("outcome"), run.get("enrol"), run.get("changed")), (outcome, enrol, False), run)
                self.assertIn(words, run["msg"])
                self.assertRegex(run["derived_machine_id"], "^[0-9a-f]{64}$")
                if outcome == "already enrolled":
                    self.assertEqual(run["stored_machine_id"], run["derived_machine_id"])
                    # The timer's link says it is enabled: a healthy machine's systemd is not asked.
                    self.assertFalse([c for c in seen[name]["calls"] if c.startswith("is-enabled")],
                                     seen[name]["calls"])


if __name__ == "__main__":
    unittest.main()

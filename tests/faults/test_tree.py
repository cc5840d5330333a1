"""The installer on a machine whose /opt/orvexagent tree an earlier installation left, or
someone else made, as a local user would leave it to turn root's writes against the machine:

- a directory of the tree that is a symbolic link or another user's: refused before anything
  is written through or into it, with a message that names it (status 2 at start-up, the fatal
  "Error creating paths: " record for bin/);
- the log file, its backups, the state file and the certificate request as links to files
  elsewhere: replaced, never written through, and the linked files keep content, owner, mode;
- directories and files of root's open to everyone, with a staged updater planted in bin/:
  closed, the staged updater removed, the installation completed;
- umask 000 with the unit directory missing: nothing the installer creates is writable by
  group or others, the unit directory included.

    /usr/bin/python3 -m unittest -v test_tree      (in tests/faults)
"""

import base64
import datetime
import gzip
import json
import unittest

import faults
from faults import (CONNECTIVITY_LINE, ETC, LOG_FILE, OLD, STATE_FILE, UPDATER_PATH, FaultChecks,
                    machine_file, new_state, run, scenario)

ROOT = "/opt/orvexagent"
LOG_DIR = ROOT + "/log"
BIN = ROOT + "/bin"
STAGED = UPDATER_PATH + ".new"
UNIT_DIR = "/usr/lib/systemd/system"
USER = 1234  # a local user, owner of what they planted
ELSEWHERE = "/srv/orvex-elsewhere"
RULE = " (the agent's directories must be real directories owned by root)"
VICTIM = b"a file of the machine\n"
STAGED_BY_USER = b"#!/bin/sh\nid > /tmp/owned\n"


def symlink(path, target):
    return {"symlink": path, "target": target}


def chown(path, uid=USER):
    return {"chown": path, "uid": uid}


def chmod(path, mode):
    return {"chmod": path, "mode": mode}


def victim(path):
    """A file of a local user's elsewhere on the machine, that a link in the tree names."""
    return [machine_file(path, VICTIM, 0o604), chown(path)]


def backup_name(days_ago, hour):
    """A backup of the log file made `days_ago` (within the five days backups are kept)."""
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=days_ago)
    return "orvexagent-setup-%s%02d-00-00.000.log" % (when.strftime("%Y-%m-%dT"), hour)


LINKED_BACKUP = backup_name(1, 1)
REAL_BACKUP = backup_name(1, 2)

# What the installer refuses: (name, machine, message on standard error at start-up or None,
# fatal message of the driver or None, the directory that must stay as found).
REFUSALS = [
    ("log_dir_linked", [{"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777), {"mkdir": ROOT},
                        symlink(LOG_DIR, ELSEWHERE)],
     "refusing %s: it is a symbolic link%s" % (LOG_DIR, RULE), None),
    ("etc_linked", [{"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777), {"mkdir": ROOT}, symlink(ROOT + "/etc", ELSEWHERE)],
     "refusing %s/etc: it is a symbolic link%s" % (ROOT, RULE), None),
    ("root_of_a_user", [{"mkdir": ROOT}, chown(ROOT), chmod(ROOT, 0o755)],
     "refusing %s: it is owned by uid %d%s" % (ROOT, USER, RULE), None),
    ("companion_dir_of_a_user", [{"mkdir": ETC + "nsclient"}, chown(ETC + "nsclient")],
     "refusing %snsclient: it is owned by uid %d%s" % (ETC, USER, RULE), None),
    ("bin_of_a_user", [{"mkdir": BIN}, chown(BIN), chmod(BIN, 0o777), machine_file(STAGED, STAGED_BY_USER, 0o755),
                       chown(STAGED)],
     None, "Error creating paths: refusing %s: it is owned by uid %d%s" % (BIN, USER, RULE)),
]

LINKED_FILES = {  # each file of the tree that is a link, and the file elsewhere it names
    LOG_FILE: "/srv/victim-log",
    STATE_FILE: "/srv/victim-state",
    ETC + "agent.csr": "/srv/victim-csr",
    LOG_DIR + "/" + LINKED_BACKUP: "/srv/victim-backup",
    LOG_DIR + "/" + REAL_BACKUP + ".gz": "/srv/victim-gz",
}

# A file of root's outside the tree, open to all, with a second name in the open log directory:
# the repair of the directory must not close it.
ROOT_FILE_ELSEWHERE = "/opt/shared-by-root"
# Backups as the installer names them, and one planted with a time far in the future, which
# would always count as the newest and push a real one out.
REAL_BACKUPS = [backup_name(days, 3) for days in (1, 2, 3)]
FUTURE_BACKUP = "orvexagent-setup-2099-01-01T00-00-00.000.log"

OPEN_TREE = [
    {"mkdir": ETC + "Korvane-Agent"}, {"mkdir": BIN}, {"mkdir": LOG_DIR},
    machine_file(ETC + "agent.ca", OLD["ca"], 0o666),
    machine_file(LOG_FILE, OLD["log"], 0o666),
    machine_file(ROOT_FILE_ELSEWHERE, b"root's own\n", 0o666),
    {"hardlink": LOG_DIR + "/second-name", "target": ROOT_FILE_ELSEWHERE},
    machine_file(LOG_DIR + "/" + FUTURE_BACKUP, b"planted\n", 0o644),
] + [machine_file(LOG_DIR + "/" + name, b"old records\n", 0o644) for name in REAL_BACKUPS] + [
    machine_file(UPDATER_PATH, OLD["updater"], 0o777),
    machine_file(STAGED, STAGED_BY_USER, 0o755), chown(STAGED),
] + [chmod(d, 0o777) for d in (ROOT, ETC[:-1], ETC + "Korvane-Agent", BIN, LOG_DIR)]


def scenarios():
    specs = []
    for name, machine, _, _ in REFUSALS:
        spec = scenario(name, [run()], machine=machine)
        spec["watch"] = [ELSEWHERE]
        specs.append(spec)
    linked = [step for path, target in LINKED_FILES.items() for step in victim(target) + [symlink(path, target)]]
    linked.append(machine_file(LOG_DIR + "/" + REAL_BACKUP, b"old records\n", 0o666))
    spec = scenario("files_linked", [run()], machine=linked)
    spec["watch"] = sorted(LINKED_FILES.values())
    specs.append(spec)
    spec = scenario("tree_open_to_all", [run()], machine=OPEN_TREE)
    spec["watch"] = [ROOT_FILE_ELSEWHERE]
    specs.append(spec)
    spec = scenario("umask_000_no_unit_directory", [run()], umask=0o000, machine=[{"rmtree": UNIT_DIR}])
    spec["watch"] = [UNIT_DIR]
    specs.append(spec)
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class TreeTest(FaultChecks):
    def test_linked_or_foreign_directories_are_refused_and_left_as_found(self):
        for name, machine, startup_error, fatal in REFUSALS:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                if startup_error is not None:
                    self.assertEqual((run.status, run.stdout, run.stderr), (2, "", startup_error + "\n"),
                                     outcome.diagnostics())
                    self.assertEqual(run.raw_envelopes, [])
                    self.assertEqual(run.requests["backend"], [], "the driver never ran")
                else:
                    self.assert_fatal_end(outcome, 0, fatal)
                    self.assertEqual(run.messages[:-1], ["New machine state: " + faults.compact(new_state())])
                    self.assertEqual(run.mode(BIN), 0o777)
                    self.assertEqual(run.file(STAGED), STAGED_BY_USER, "nothing in it is touched")
                    self.assertEqual(run.systemctl, [])
                self.assertEqual(self.enrolments(run), [])
                if ELSEWHERE in run.data["watched"]:  # what the link names: nothing made in it
                    self.assertEqual((run.data["watched"][ELSEWHERE]["mode"], run.data["watched"][ELSEWHERE]["entries"]),
                                     (0o777, []))
                if name == "root_of_a_user":
                    self.assertEqual(sorted(p for p in run.tree if p.startswith(ROOT)), [ROOT])
                if name == "companion_dir_of_a_user":
                    self.assertFalse(run.exists("/Applications/orvexagent"), "later start-up steps never ran")

    def test_linked_files_are_replaced_never_written_through(self):
        outcome = self.outcome("files_linked")
        run = outcome.runs[0]
        self.assert_installed(run)
        for path, target in LINKED_FILES.items():
            with self.subTest(path):
                self.assertEqual(run.data["watched"][target],
                                 {"mode": 0o604, "uid": USER, "type": "file",
                                  "content": base64.b64encode(VICTIM).decode()})
        for path in (LOG_FILE, STATE_FILE, ETC + "agent.csr"):
            self.assertEqual((run.tree[path]["type"], run.tree[path]["uid"]), ("file", 0), path)
        self.assertEqual(run.mode(LOG_FILE), 0o644)
        self.assertEqual(run.mode(STATE_FILE), 0o755)
        log = run.file(LOG_FILE).decode()
        self.assertEqual([json.loads(line) for line in log.splitlines()], run.records)
        # A backup that is a link is removed, never compressed through it; a real one is
        # compressed into a new file where its compressed name was a link.
        self.assertFalse(run.exists(LOG_DIR + "/" + LINKED_BACKUP))
        self.assertFalse(run.exists(LOG_DIR + "/" + REAL_BACKUP))
        compressed = run.tree[LOG_DIR + "/" + REAL_BACKUP + ".gz"]
        self.assertEqual((compressed["type"], compressed["uid"], compressed["mode"]), ("file", 0, 0o644))
        self.assertEqual(gzip.decompress(run.file(LOG_DIR + "/" + REAL_BACKUP + ".gz")), b"old records\n")
        self.assert_every_run_clean(outcome)

    def test_a_tree_open_to_all_is_closed_and_the_planted_update_removed(self):
        outcome = self.outcome("tree_open_to_all")
        run = outcome.runs[0]
        self.assert_installed(run)
        self.assert_every_run_clean(outcome)  # nothing under /opt/orvexagent writable by others
        self.assertFalse(run.exists(STAGED), "the update a user could have planted is gone")
        for directory in (ROOT, ETC[:-1], ETC + "Korvane-Agent", BIN, LOG_DIR):
            self.assertEqual(run.mode(directory), 0o755, directory)
        self.assertEqual((run.file(ETC + "agent.ca"), run.mode(ETC + "agent.ca")), (OLD["ca"], 0o644))
        self.assertTrue(run.file(LOG_FILE).startswith(OLD["log"]), "the log file is appended to")
        self.assertEqual(run.mode(LOG_FILE), 0o644)
        elsewhere = run.data["watched"][ROOT_FILE_ELSEWHERE]
        self.assertEqual((elsewhere["mode"], elsewhere["type"]), (0o666, "file"),
                         "a second name in the tree never changes the file elsewhere")
        for name in (FUTURE_BACKUP, FUTURE_BACKUP + ".gz"):
            self.assertFalse(run.exists(LOG_DIR + "/" + name), "a backup from the future is not ours")
        for name in REAL_BACKUPS:
            self.assertEqual(gzip.decompress(run.file(LOG_DIR + "/" + name + ".gz")), b"old records\n", name)

    def test_nothing_created_is_writable_by_others_under_umask_000(self):
        outcome = self.outcome("umask_000_no_unit_directory")
        run = outcome.runs[0]
        self.assert_installed(run)
        self.assert_every_run_clean(outcome)
        self.assertEqual(run.data["watched"][UNIT_DIR]["mode"], 0o755)
        self.assertTrue(run.exists("/Applications/orvexagent/log"))
        open_entries = {p: e["mode"] for p, e in run.tree.items() if e["mode"] & 0o022}
        self.assertEqual(open_entries, {})


if __name__ == "__main__":
    unittest.main()

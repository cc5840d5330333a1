"""The installer on a machine whose /opt/orvexagent tree an earlier installation left, or
someone else made, as a local user would leave it to turn root's writes against the machine:

- a directory of the tree that is a symbolic link or another user's: refused before anything
  is written through or into it, with a message that names it (status 2 at start-up);
- the log file, its backups, the state file and the certificate request as links to files
  elsewhere: replaced, never written through, and the linked files keep content, owner, mode;
- directories and files of root's open to everyone, with a staged updater planted in bin/:
  closed, the staged updater and every file the installer trusts removed, the installation
  completed;
- what a local user planted, as that user, in a tree open to them (state, certificate, CA
  chain, request, log file, updater, directories): removed, never believed, and everything the
  installer then writes is root's; a state file others could write is no enrolment;
- files of root's too large to be the installer's (a 6 GiB state, 1 MiB of PEM-like lines):
  refused unread, even by -version;
- the directory that holds the tree (/opt): another user's or another user's link refused,
  open to all closed, root's own link followed; open to all with a tree already in it (which
  could be another program's directory renamed there): refused, nothing in it changed;
- an open bin/ of an enrolled machine, with an update another user staged: closed and the
  staged update removed by -version, -show-info and the already-enrolled path alike;
- unit files another user owns or anyone may write, or a link: replaced whole by root's, said in
  the log, what the link named untouched;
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
ABOVE_RULE = " (the directory that holds the agent's tree must be root's)"
MONITOR = "/Applications/orvexagent"
VICTIM = b"a file of the machine\n"
# Leaves its mark where only this sandbox writes (/run is its own) if anything ever runs it.
STAGED_BY_USER = b"#!/bin/sh\nid > /run/owned\n"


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

# What the installer refuses at start-up, before any mode runs: (name, machine, message on
# standard error).
REFUSALS = [
    ("log_dir_linked", [{"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777), {"mkdir": ROOT},
                        symlink(LOG_DIR, ELSEWHERE)],
     "refusing %s: it is a symbolic link%s" % (LOG_DIR, RULE)),
    ("etc_linked", [{"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777), {"mkdir": ROOT}, symlink(ROOT + "/etc", ELSEWHERE)],
     "refusing %s/etc: it is a symbolic link%s" % (ROOT, RULE)),
    ("root_of_a_user", [{"mkdir": ROOT}, chown(ROOT), chmod(ROOT, 0o755)],
     "refusing %s: it is owned by uid %d%s" % (ROOT, USER, RULE)),
    # Another user's directory with something in it: removing it could lose what is in it.
    ("companion_dir_of_a_user", [machine_file(ETC + "nsclient/theirs", b"kept\n"), chown(ETC + "nsclient")],
     "refusing %snsclient: it is owned by uid %d%s" % (ETC, USER, RULE)),
    ("bin_of_a_user", [{"mkdir": BIN}, chown(BIN), chmod(BIN, 0o777), machine_file(STAGED, STAGED_BY_USER, 0o755),
                       chown(STAGED)],
     "refusing %s: it is owned by uid %d%s" % (BIN, USER, RULE)),
    ("system_monitor_dir_of_a_user", [{"mkdir": MONITOR}, chown(MONITOR)],
     "refusing %s: it is owned by uid %d%s" % (MONITOR, USER, RULE)),
    # Root's link in place of bin/: refused at start-up like the other directories.
    ("bin_linked", [{"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777), {"mkdir": ROOT}, symlink(BIN, ELSEWHERE)],
     "refusing %s: it is a symbolic link%s" % (BIN, RULE)),
    # A directory where the state file belongs, with something in it.
    ("state_file_a_full_directory", [machine_file(STATE_FILE + "/kept", b"kept\n")],
     "refusing %s: it is a directory where the installer keeps a file (remove it, then run the installer again)"
     % STATE_FILE),
    # The directory that holds the tree decides where its name leads.
    ("opt_of_a_user", [chown("/opt")], "refusing /opt: it is owned by uid %d%s" % (USER, ABOVE_RULE)),
    ("opt_linked_by_a_user", [{"umount": "/opt"}, {"rmtree": "/opt"}, {"mkdir": ELSEWHERE}, chmod(ELSEWHERE, 0o777),
                              symlink("/opt", ELSEWHERE), chown("/opt")],
     "refusing /opt: it is a symbolic link%s" % ABOVE_RULE),
    # Anyone could have renamed another program's directory of root's to the tree's name.
    ("opt_open_with_a_tree", [{"mkdir": ROOT}, chmod(ROOT, 0o1777), {"as_user": USER, "steps": [
        machine_file(ROOT + "/theirs", b"kept\n")]}, chmod("/opt", 0o777)],
     "refusing %s: /opt is writable by group or others, so another directory could have been put in its place "
     "(check %s, close /opt with chmod go-w /opt, then run the installer again)" % (ROOT, ROOT)),
]
# Refusals shown for more than the install mode: the start-up refuses before any mode.
VERSION = ["-version", "-uninteractive"]
REFUSAL_RUNS = {"opt_open_with_a_tree": [run(args=VERSION), run()]}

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


# What a local user plants, as that user, in a tree left open to all: every kind of file the
# installer trusts, the log file, an empty directory where the state file belongs, a FIFO and a
# directory of theirs. None of it may be believed or kept, and all the installer writes is root's.
PLANTED_STATE = faults.compact({"MachineID": "planted-by-a-user", "Enabled": True, "Name": "theirs",
                                "UpdateChannel": "quality"}).encode()
PLANTED = [{"mkdir": d} for d in (ETC[:-1], BIN, LOG_DIR)] + [chmod(d, 0o777) for d in (ROOT, ETC[:-1], BIN, LOG_DIR)] + [
    {"as_user": USER, "steps": [
        machine_file(STATE_FILE, PLANTED_STATE, 0o644),
        machine_file(ETC + "agent.pem", OLD["pem"], 0o644),
        machine_file(ETC + "agent.ca", OLD["ca"], 0o644),
        machine_file(ETC + "agent.csr", OLD["csr"], 0o644),
        machine_file(LOG_FILE, b"planted records\n", 0o644),
        machine_file(UPDATER_PATH, STAGED_BY_USER, 0o755),
        {"mkdir": ETC + "planted-dir"},
    ]},
]
# The state of an earlier run, root's but open to all: anyone could have written what it says.
OPEN_STATE = [machine_file(STATE_FILE, PLANTED_STATE, 0o666)]
# A user's empty directory where the state file belongs: removed, never a reason to enrol again.
STATE_DIR_OF_A_USER = [{"mkdir": ETC[:-1]}, chmod(ETC[:-1], 0o777),
                       {"as_user": USER, "steps": [{"mkdir": STATE_FILE}]}]
# Files of root's too large to be the installer's: a state file of 6 GiB (sparse) and a
# certificate of 3 MiB (under the 4 MiB a trusted file may hold) of lines that each look like
# the start of a PEM block.
PEM_LIKE = b"-----BEGIN a:-----\n" * (3 * 1024 * 1024 // 19)
OVERSIZED = [{"mkdir": ETC[:-1]}, {"sparse": STATE_FILE, "size": 6 << 30},
             machine_file(ETC + "agent.pem", PEM_LIKE, 0o644)]
# The directory that holds the tree: open to all (closed), or a link root made (followed).
OPT_ACCEPTED = {
    "opt_open_to_all": [chmod("/opt", 0o777)],
    "opt_linked_by_root": [{"umount": "/opt"}, {"rmtree": "/opt"}, {"mkdir": "/var/opt"}, chmod("/var/opt", 0o755),
                           symlink("/opt", "/var/opt")],
}


# An enrolled machine whose bin/ was left open, with an update another user staged there that the
# updater's service would promote and run as root; each mode that starts up is run on it.
ENROLLED_OPEN_BIN = [
    machine_file(STATE_FILE, faults.compact(new_state()).encode(), 0o644),
    machine_file(UPDATER_PATH, OLD["updater"], 0o700), chmod(BIN, 0o777),
    {"as_user": USER, "steps": [machine_file(STAGED, STAGED_BY_USER, 0o755), machine_file(BIN + "/theirs", b"x")]},
]
OPEN_BIN_MODES = {  # name: the run, its exit status
    "open_bin_version": (run(args=VERSION), 1),
    "open_bin_show_info": (run(args=["-show-info", "-uninteractive"]), 1),
    "open_bin_already_enrolled": (run(args=[], stdin="\n"), 0),
}
# Unit files of an earlier installation: the service another user's and open to all (they could
# add an ExecStartPre= that root runs), the timer a link to a file of theirs elsewhere.
UNIT_VICTIM = "/srv/victim-timer"
FOREIGN_UNITS = [
    machine_file(faults.SERVICE_UNIT, OLD["service"], 0o666), chown(faults.SERVICE_UNIT),
] + victim(UNIT_VICTIM) + [symlink(faults.TIMER_UNIT, UNIT_VICTIM)]


def scenarios():
    specs = []
    for name, machine, _ in REFUSALS:
        spec = scenario(name, REFUSAL_RUNS.get(name, [run()]), machine=machine)
        spec["watch"] = [ELSEWHERE, "/opt"]
        specs.append(spec)
    for name, (mode_run, _) in OPEN_BIN_MODES.items():
        # -version and -show-info reach no service.
        services = None if name == "open_bin_already_enrolled" else []
        spec = scenario(name, [mode_run], machine=ENROLLED_OPEN_BIN, services=services)
        spec["watch"] = ["/run"]
        specs.append(spec)
    spec = scenario("units_of_a_user", [run()], machine=FOREIGN_UNITS)
    spec["watch"] = [UNIT_VICTIM]
    specs.append(spec)
    linked = [step for path, target in LINKED_FILES.items() for step in victim(target) + [symlink(path, target)]]
    linked.append(machine_file(LOG_DIR + "/" + REAL_BACKUP, b"old records\n", 0o666))
    spec = scenario("files_linked", [run()], machine=linked)
    spec["watch"] = sorted(LINKED_FILES.values())
    specs.append(spec)
    spec = scenario("tree_open_to_all", [run()], machine=OPEN_TREE)
    spec["watch"] = [ROOT_FILE_ELSEWHERE, "/run"]
    specs.append(spec)
    spec = scenario("planted_by_a_user", [run()], machine=PLANTED)
    spec["watch"] = ["/run"]
    specs.append(spec)
    specs.append(scenario("state_open_to_all", [run()], machine=OPEN_STATE))
    specs.append(scenario("state_dir_of_a_user", [run(), run()], machine=STATE_DIR_OF_A_USER))
    specs.append(scenario("oversized_files", [run(args=["-version"]), run()], machine=OVERSIZED))
    for name, machine in OPT_ACCEPTED.items():
        spec = scenario(name, [run()], machine=machine)
        spec["watch"] = ["/opt", "/var/opt"]
        specs.append(spec)
    spec = scenario("umask_000_no_unit_directory", [run()], umask=0o000, machine=[{"rmtree": UNIT_DIR}])
    spec["watch"] = [UNIT_DIR]
    specs.append(spec)
    return specs


def setUpModule():
    FaultChecks.OUTCOMES.update(faults.run_scenarios(scenarios()))


class TreeTest(FaultChecks):
    def test_linked_or_foreign_directories_are_refused_and_left_as_found(self):
        for name, machine, startup_error in REFUSALS:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                for each in outcome.runs:
                    self.assertEqual((each.status, each.stdout, each.stderr), (2, "", startup_error + "\n"),
                                     outcome.diagnostics())
                    self.assertEqual(each.raw_envelopes, [])
                    self.assertEqual(each.requests["backend"], [], "the driver never ran")
                    self.assertEqual(each.systemctl, [])
                if {"mkdir": ELSEWHERE} in machine:  # what the link names: nothing made in it, nothing removed
                    self.assertIn(ELSEWHERE, run.data["watched"], "the link's target is still there")
                    self.assertEqual((run.data["watched"][ELSEWHERE]["mode"], run.data["watched"][ELSEWHERE]["entries"]),
                                     (0o777, []))
                if name == "root_of_a_user":
                    self.assertEqual(sorted(p for p in run.tree if p.startswith(ROOT)), [ROOT])
                if name == "companion_dir_of_a_user":
                    self.assertFalse(run.exists(MONITOR), "later start-up steps never ran")
                    self.assertEqual(run.file(ETC + "nsclient/theirs"), b"kept\n", "the user's file survives")
                if name == "opt_open_with_a_tree":  # nothing inside changed, /opt left for the administrator
                    for each in outcome.runs:
                        self.assertEqual(sorted(p for p in each.tree if p.startswith(ROOT)), [ROOT, ROOT + "/theirs"])
                        self.assertEqual((each.mode(ROOT), each.file(ROOT + "/theirs")), (0o1777, b"kept\n"))
                        self.assertEqual(each.data["watched"]["/opt"]["mode"], 0o777)
                if name == "bin_of_a_user":
                    self.assertEqual((run.mode(BIN), run.tree[BIN]["uid"]), (0o777, USER))
                    self.assertEqual(run.file(STAGED), STAGED_BY_USER, "nothing in it is touched")
                if name == "state_file_a_full_directory":
                    self.assertEqual(run.file(STATE_FILE + "/kept"), b"kept\n")

    def test_linked_files_are_replaced_never_written_through(self):
        outcome = self.outcome("files_linked")
        run = outcome.runs[0]
        self.assert_installed(run)
        for path, target in LINKED_FILES.items():
            with self.subTest(path):
                self.assertEqual(run.data["watched"][target],
                                 {"mode": 0o604, "uid": USER, "type": "file", "size": len(VICTIM),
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
        self.assert_planted_never_ran(run)
        for directory in (ROOT, ETC[:-1], ETC + "Korvane-Agent", BIN, LOG_DIR):
            self.assertEqual(run.mode(directory), 0o755, directory)
        self.assertFalse(run.exists(ETC + "agent.ca"), "a chain anyone could have written is not kept for the agent")
        self.assertTrue(run.file(LOG_FILE).startswith(OLD["log"]), "the log file is appended to")
        self.assertEqual(run.mode(LOG_FILE), 0o644)
        elsewhere = run.data["watched"][ROOT_FILE_ELSEWHERE]
        self.assertEqual((elsewhere["mode"], elsewhere["type"]), (0o666, "file"),
                         "a second name in the tree never changes the file elsewhere")
        for name in (FUTURE_BACKUP, FUTURE_BACKUP + ".gz"):
            self.assertFalse(run.exists(LOG_DIR + "/" + name), "a backup from the future is not ours")
        for name in REAL_BACKUPS:
            self.assertEqual(gzip.decompress(run.file(LOG_DIR + "/" + name + ".gz")), b"old records\n", name)

    def assert_planted_never_ran(self, run):
        self.assertNotIn("owned", run.data["watched"]["/run"]["entries"], "the planted updater never ran")

    def test_an_open_bin_is_repaired_in_every_mode(self):
        for name, (_, status) in OPEN_BIN_MODES.items():
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assertEqual((run.status, run.stderr), (status, ""), outcome.diagnostics())
                self.assertEqual(run.mode(BIN), 0o755)
                self.assertFalse(run.exists(STAGED), "the update another user staged is gone")
                self.assertFalse(run.exists(BIN + "/theirs"))
                self.assertEqual((run.file(UPDATER_PATH), run.mode(UPDATER_PATH)), (OLD["updater"], 0o700))
                self.assertEqual(run.state(), new_state(), "the enrolment stands")
                self.assert_planted_never_ran(run)
        self.assert_console(self.outcome("open_bin_already_enrolled"), 0,
                            CONNECTIVITY_LINE + faults.ALREADY_PRESENT, interactive=True)

    def test_units_others_could_write_are_replaced_whole_by_roots(self):
        outcome = self.outcome("units_of_a_user")
        run = outcome.runs[0]
        self.assert_installed(run)
        self.assert_every_run_clean(outcome)
        for unit in (faults.SERVICE_UNIT, faults.TIMER_UNIT):
            entry = run.tree[unit]
            self.assertEqual((entry["type"], entry["uid"], entry["mode"]), ("file", 0, 0o644), unit)
        self.assertIn(b"\nExecStart=" + UPDATER_PATH.encode() + b"\n", run.file(faults.SERVICE_UNIT))
        self.assertIn(b"\n[Timer]\n", run.file(faults.TIMER_UNIT))
        self.assertEqual(run.data["watched"][UNIT_VICTIM],
                         {"mode": 0o604, "uid": USER, "type": "file", "size": len(VICTIM),
                          "content": base64.b64encode(VICTIM).decode()}, "never written through the link")
        warnings = [r["msg"] for r in run.records if r["level"] == "warning"]
        self.assertEqual(warnings, [
            "Replacing the unit file %s whole: it is owned by uid %d (unit files must be root's and closed to "
            "group and others)" % (faults.SERVICE_UNIT, USER),
            "Replacing the unit file %s whole: it is a symbolic link (unit files must be root's and closed to "
            "group and others)" % faults.TIMER_UNIT])

    def test_nothing_a_local_user_planted_is_believed_or_kept(self):
        outcome = self.outcome("planted_by_a_user")
        run = outcome.runs[0]
        self.assert_planted_never_ran(run)
        self.assert_installed(run)  # enrolled afresh: the planted state was no enrolment
        self.assertEqual(len(self.enrolments(run)), 1)
        self.assertFalse([m for m in run.messages if m.startswith("Machine state already present")])
        self.assert_every_run_clean(outcome)
        theirs = {p: e["uid"] for p, e in run.tree.items() if p.startswith(ROOT) and e["uid"] != 0}
        self.assertEqual(theirs, {}, "everything in the tree is root's")
        self.assertFalse(run.exists(ETC + "agent.ca") or run.exists(ETC + "planted-dir"))
        self.assertNotIn(b"planted records", run.file(LOG_FILE))
        self.assertNotEqual(run.file(ETC + "agent.csr"), OLD["csr"])

    def test_a_state_others_could_write_is_no_enrolment(self):
        for name in ("state_open_to_all", "state_dir_of_a_user"):
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assert_installed(run)
                self.assertEqual(len(self.enrolments(run)), 1)
                self.assertFalse([m for m in run.messages if m.startswith("Machine state already present")])
                self.assertEqual(run.mode(STATE_FILE), 0o755, "a new file's mode")
                self.assert_every_run_clean(outcome)
        # Once the directory is gone, the state written in its place is the machine's enrolment.
        again = self.outcome("state_dir_of_a_user").runs[1]
        self.assertEqual(again.status, 0)
        self.assert_console(self.outcome("state_dir_of_a_user"), 1, CONNECTIVITY_LINE + faults.ALREADY_PRESENT,
                            interactive=False)

    def test_files_too_large_to_be_ours_are_not_read(self):
        outcome = self.outcome("oversized_files")
        version, install = outcome.runs
        # The certificate is read and searched at start-up, in time linear in its size: a search
        # that went over the rest of the text from every line took minutes of processor time for
        # these 3 MiB (more than the run's time limit on a loaded machine).
        self.assertLess(version.data["cpu_seconds"], 10, outcome.diagnostics())
        self.assertEqual((version.status, version.stderr), (1, ""), outcome.diagnostics())
        # Refused unread: far below the 6 GiB a whole read would take (sanitizer builds included).
        self.assertLess(version.data["peak_rss_kib"], 512 * 1024)
        self.assertEqual(install.status, 0, outcome.diagnostics())
        self.assertEqual(install.state(), new_state(), "the oversized state is no enrolment and is replaced")
        self.assertEqual(len(self.enrolments(install)), 1)
        self.assertEqual(install.tree[STATE_FILE]["size"], len(install.file(STATE_FILE)))

    def test_the_directory_holding_the_tree_is_roots(self):
        for name in OPT_ACCEPTED:
            with self.subTest(name):
                outcome = self.outcome(name)
                run = outcome.runs[0]
                self.assert_installed(run)
                self.assert_every_run_clean(outcome)
        self.assertEqual(self.outcome("opt_open_to_all").runs[0].data["watched"]["/opt"]["mode"], 0o755)
        linked = self.outcome("opt_linked_by_root").runs[0]
        self.assertIn("orvexagent", linked.data["watched"]["/var/opt"]["entries"])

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

"""Run modes of the built installer on a sandboxed machine: version, show-info, help, bad
options and the root check, with standard input open, closed, at end of file or given a line.

    ORVEX_SETUP=build/orvexagent-setup /usr/bin/python3 -m unittest -v test_modes
"""

import json
import os
import shlex
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox", "sandbox-run")
SETUP = os.path.abspath(os.environ.get("ORVEX_SETUP", os.path.join(HERE, "..", "..", "build", "orvexagent-setup")))
VERSION = "Current OrvexAgent Setup Version: 1.15.6-quality.1"
ENTER = "\nPress 'Enter' to exit..."
STATE_FILE = "/opt/orvexagent/etc/.machine_state"
LOG_FILE = "/opt/orvexagent/log/orvexagent-setup.log"
MACHINE_ID = "5f2d" * 16
EMPTY_STATE = {"MachineID": "", "Enabled": False, "Name": "", "UpdateChannel": ""}
RECORD_KEYS = ["agent_module", "agent_state", "agent_version", "execution_start", "execution_uuid",
               "level", "msg", "time"]


def inside(args, state=None, non_root=False, stdin="open", keep_log=None):
    """The shell command run in the sandbox: optional state file and stand-in id, then the
    installer with `args` and the chosen standard input; the log file copied out afterwards."""
    steps = []
    if state is not None:
        steps.append("mkdir -p /opt/orvexagent/etc && printf %s " + shlex.quote(state) + " > " + STATE_FILE)
    env = ""
    if non_root:
        fake = tempfile.mkdtemp(prefix="e2e-modes-id-")
        with open(os.path.join(fake, "id"), "w") as f:
            f.write("#!/bin/sh\necho 1000\n")
        os.chmod(os.path.join(fake, "id"), 0o755)
        env = "PATH=" + shlex.quote(fake) + ":$PATH "
    redirect = {"open": "", "closed": " <&-", "eof": " </dev/null"}[stdin]
    run_it = env + shlex.join([SETUP] + args) + redirect + "; status=$?"
    steps.append(run_it)
    if keep_log:
        steps.append("cp " + LOG_FILE + " " + shlex.quote(keep_log) + " 2>/dev/null")
    steps.append("exit $status")
    binds = ["--bind", os.path.dirname(keep_log)] if keep_log else []
    return [SANDBOX] + binds + ["--", "/bin/bash", "-c", "; ".join(steps)]


def run(args, input_text=None, **kw):
    """Runs to the end; `input_text` None leaves standard input open but silent."""
    silent_r, silent_w = os.pipe()
    stdin = subprocess.PIPE if input_text is not None else silent_r
    proc = subprocess.Popen(inside(args, **kw), stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(silent_r)
    try:
        out, err = proc.communicate(input=input_text.encode() if input_text is not None else None, timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("installer did not end: %r" % (args,))
    finally:
        os.close(silent_w)
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def records(text):
    """The JSON lines of `text` (the agent log's records), parsed."""
    out = []
    for line in text.splitlines():
        if line.startswith("{\"agent_module\"") or line.startswith("{\"level\""):
            out.append(json.loads(line))
    return out


class VersionModeTest(unittest.TestCase):
    def test_uninteractive_writes_the_version_without_line_end(self):
        status, out, err = run(["-version", "-uninteractive"])
        self.assertEqual((status, out), (1, VERSION))

    def test_other_options_are_ignored(self):
        status, out, _ = run(["-show-info", "-otp", "x", "--version=true", "-uninteractive=1"],
                             state=json.dumps({"MachineID": MACHINE_ID}))
        self.assertEqual((status, out), (1, VERSION))

    def test_interactive_ends_at_line_end_or_end_of_input(self):
        for name, kw in [("given a line", {"input_text": "\nnot read\n"}),
                         ("closed", {"stdin": "closed"}),
                         ("at end of file", {"stdin": "eof"}),
                         ("line without line end", {"input_text": "abc"})]:
            with self.subTest(name):
                status, out, _ = run(["-version"], **kw)
                self.assertEqual((status, out), (1, VERSION + ENTER))

    def test_interactive_waits_for_enter(self):
        proc = subprocess.Popen(inside(["-version"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            seen = b""
            while not seen.endswith(ENTER.encode()):
                chunk = os.read(proc.stdout.fileno(), 4096)
                self.assertTrue(chunk, "output ended before the prompt: %r" % seen)
                seen += chunk
            time.sleep(0.3)
            self.assertIsNone(proc.poll(), "ended without waiting for Enter")
            proc.stdin.write(b"\n")
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=30), 1)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()


class ShowInfoModeTest(unittest.TestCase):
    def test_no_usable_state_exits_without_prompt(self):
        # Standard input stays open: a prompt would hang the run.
        for name, state, want in [("no state file", None, VERSION + "\n"),
                                  ("malformed state file", "{\"MachineID\":", VERSION + "\n"),
                                  ("Enabled as text", "{\"MachineID\":\"m\",\"Enabled\":\"true\"}", VERSION + "\n"),
                                  ("empty MachineID", "{\"MachineID\":\"\",\"Name\":\"web01\"}",
                                   VERSION + "\n{ false web01 }\n"),
                                  ("null", "null", VERSION + "\n{ false  }\n")]:
            with self.subTest(name):
                status, out, _ = run(["-show-info"], state=state)
                self.assertEqual((status, out), (1, want))

    def test_stored_machine_is_shown_then_prompted_unless_uninteractive(self):
        state = json.dumps({"machineid": MACHINE_ID, "Enabled": True, "Name": "web01",
                            "UpdateChannel": "quality"})
        lines = VERSION + "\n{" + MACHINE_ID + " true web01 quality}\n"
        status, out, _ = run(["-show-info"], state=state, input_text="\n")
        self.assertEqual((status, out), (1, lines + ENTER))
        status, out, _ = run(["-show-info", "-uninteractive"], state=state)
        self.assertEqual((status, out), (1, lines))


class CommandLineTest(unittest.TestCase):
    def test_help_and_rejections_come_before_the_root_check(self):
        for name, args, want_status, first_line in [
                ("help", ["-h"], 0, "Usage of " + SETUP + ":"),
                ("--help", ["--help", "-version"], 0, "Usage of " + SETUP + ":"),
                ("unknown option", ["-verbose"], 2, "flag provided but not defined: -verbose"),
                ("otp without value", ["-otp"], 2, "flag needs an argument: -otp"),
                ("bad switch value", ["-version=yes"], 2,
                 "invalid boolean value \"yes\" for -version: parse error")]:
            with self.subTest(name):
                status, out, err = run(args, non_root=True)
                self.assertEqual(status, want_status)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines()[0], first_line)
                self.assertIn("  -otp string\n    \tEnroll campaign OTP\n", err)


class RootCheckTest(unittest.TestCase):
    def test_non_root_gets_one_record_in_log_and_on_stdout(self):
        with tempfile.TemporaryDirectory() as keep:
            log_copy = os.path.join(keep, "log")
            status, out, _ = run(["-version", "-uninteractive"], non_root=True, keep_log=log_copy)
            self.assertEqual(status, 1)
            self.assertNotIn(VERSION, out)
            with open(log_copy) as f:
                logged = f.read()
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(logged, out, "the log file and standard output differ")
        [record] = records(out)
        self.assertEqual(list(record), RECORD_KEYS)
        self.assertEqual(record["msg"], "Please run again with admin/root privilege.")
        self.assertEqual(record["level"], "error")
        self.assertEqual(record["agent_module"], "orvexagent-core")
        self.assertEqual(record["agent_state"], EMPTY_STATE)
        self.assertEqual(list(record["agent_state"]), list(EMPTY_STATE))

    def test_non_root_interactive_prompts_after_the_record(self):
        status, out, _ = run(["-show-info"], non_root=True, input_text="\n")
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("\n" + ENTER), out)
        self.assertEqual([r["msg"] for r in records(out)], ["Please run again with admin/root privilege."])


NOT_ROOT = "Please run again with admin/root privilege.\n"
USAGE = "Usage of " + SETUP + ":"

# (name, arguments, as root, exit status or None when another mode's own result, first line of
# standard error or None). Whatever the outcome, nothing is created on the machine: no tree,
# no log directory, no companion directory.
START_UP_CASES = [
    ("help", ["-help"], True, 0, USAGE),
    ("help with a mode", ["--uninstall", "-h"], True, 0, USAGE),
    ("two modes", ["-check", "-uninstall"], True, 2, "only one of -check, -diagnostics and -uninstall can be given"),
    ("three modes", ["-diagnostics", "-", "-check=true", "--uninstall"], True, 2,
     "only one of -check, -diagnostics and -uninstall can be given"),
    ("mode with an OTP", ["-uninstall", "-otp", "x"], True, 2,
     "-otp cannot be given with -check, -diagnostics or -uninstall"),
    ("OTP with a mode", ["-otp=x", "-diagnostics=/tmp/bundle.tgz"], True, 2,
     "-otp cannot be given with -check, -diagnostics or -uninstall"),
    ("diagnostics without a path", ["-diagnostics"], True, 2, "flag needs an argument: -diagnostics"),
    ("diagnostics with an empty path", ["-diagnostics="], True, 2, "-diagnostics needs a path (- for standard output)"),
    ("json alone", ["-json"], True, 2, "-json needs -check or -uninstall"),
    ("json with diagnostics", ["-diagnostics", "-", "-json"], True, 2, "-json needs -check or -uninstall"),
    ("offline with uninstall", ["-uninstall", "-offline"], True, 2, "-offline needs -check or -diagnostics"),
    ("offline alone", ["--offline"], True, 2, "-offline needs -check or -diagnostics"),
    ("unknown option with a mode", ["-uninstall", "-force"], True, 2, "flag provided but not defined: -force"),
    ("bad switch value", ["-uninstall=maybe"], True, 2, "invalid boolean value \"maybe\" for -uninstall: parse error"),
    ("switched off mode is no mode", ["-check=false", "-uninstall"], True, 0, None),
    ("uninstall", ["-uninstall"], True, 0, None),
    ("uninstall json", ["-uninstall", "-json"], True, 0, None),
    ("check", ["-check", "-offline"], True, None, None),
    ("diagnostics", ["-diagnostics", "/tmp/bundle.tgz", "-offline"], True, None, None),
    ("check, not root", ["-check"], False, 1, NOT_ROOT),
    ("uninstall, not root", ["-uninstall", "-json"], False, 1, NOT_ROOT),
    ("diagnostics, not root", ["-diagnostics", "-"], False, 1, NOT_ROOT),
    ("conflict before root check", ["-check", "-uninstall"], False, 2,
     "only one of -check, -diagnostics and -uninstall can be given"),
]


def run_start_up_cases():
    """Every case in one sandbox, each on a clean /opt and /Applications; per case its status,
    output and what it left there."""
    with tempfile.TemporaryDirectory(prefix="e2e-modes-start-") as work:
        fake = os.path.join(work, "bin")
        os.mkdir(fake)
        with open(os.path.join(fake, "id"), "w") as f:
            f.write("#!/bin/sh\necho 1000\n")
        os.chmod(os.path.join(fake, "id"), 0o755)
        steps = []
        for i, (_, args, root, _, _) in enumerate(START_UP_CASES):
            out = os.path.join(work, str(i))
            env = "" if root else "PATH=" + shlex.quote(fake) + ":$PATH "
            steps.append("%s%s >%s.out 2>%s.err </dev/null; echo $? >%s.status; find /opt /Applications -mindepth 1 "
                         ">%s.left; rm -rf /opt/* /Applications/* /tmp/bundle.tgz"
                         % (env, shlex.join([SETUP] + args), out, out, out, out))
        subprocess.run([SANDBOX, "--bind", work, "--no-veth", "--", "/bin/bash", "-c", "\n".join(steps)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=300, check=True)

        def read(i, ext):
            with open(os.path.join(work, "%d.%s" % (i, ext))) as f:
                return f.read()
        return [(int(read(i, "status")), read(i, "out"), read(i, "err"), read(i, "left").split())
                for i in range(len(START_UP_CASES))]


class StartUpTest(unittest.TestCase):
    def test_help_refusals_and_the_new_modes_create_nothing(self):
        for (name, args, root, want_status, first_line), (status, out, err, left) in zip(
                START_UP_CASES, run_start_up_cases()):
            with self.subTest(name):
                self.assertEqual(left, [], "left behind")
                self.assertEqual(records(out), [], "a log record")
                if want_status is not None:
                    self.assertEqual(status, want_status, out + err)
                if first_line == NOT_ROOT:
                    self.assertEqual((out, err), ("", NOT_ROOT))
                elif first_line is not None:
                    self.assertEqual(out, "")
                    self.assertEqual(err.splitlines()[0], first_line.rstrip("\n"))
                    self.assertIn(USAGE + "\n", err)
                    if first_line != USAGE:
                        self.assertEqual(err.splitlines()[1], USAGE)


if __name__ == "__main__":
    unittest.main()

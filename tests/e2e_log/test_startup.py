"""Start-up of the built installer on a sandboxed machine: the agent log's and the companion
modules' directories, their modes, and the stop with status 2 when one cannot be created.

    ORVEX_SETUP=build/orvexagent-setup /usr/bin/python3 -m unittest -v test_startup
"""

import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox", "sandbox-run")
SETUP = os.path.abspath(os.environ.get("ORVEX_SETUP", os.path.join(HERE, "..", "..", "build", "orvexagent-setup")))
DIRS = ["/opt/orvexagent", "/opt/orvexagent/log", "/opt/orvexagent/etc", "/opt/orvexagent/etc/Korvane-Agent",
        "/opt/orvexagent/etc/nsclient", "/Applications/orvexagent", "/Applications/orvexagent/log"]


def sandboxed(before, args):
    """Runs `before` (shell), then the installer with `args` and stdin at end of file, then
    lists every directory of interest as 'path mode' (or 'path -') and every file in them."""
    listing = "; ".join(
        f"if [ -d {d} ]; then echo {d} $(stat -c %a {d}); else echo {d} -; fi" for d in DIRS)
    script = (f"{before}; {SETUP} {args} </dev/null >/tmp/out 2>/tmp/err; status=$?; "
              f"{listing}; find /opt /Applications -type f | sort | sed 's/^/file /'; "
              "echo '--stdout'; cat /tmp/out; echo '--stderr'; cat /tmp/err; exit $status")
    proc = subprocess.run([SANDBOX, "--", "/bin/bash", "-c", script], capture_output=True, timeout=120)
    text = proc.stdout.decode()
    report, rest = text.split("--stdout\n", 1)
    stdout, stderr = rest.split("--stderr\n", 1)
    modes = {}
    files = []
    for line in report.splitlines():
        kind, value = line.split(" ", 1)
        if kind == "file":
            files.append(value)
        else:
            modes[kind] = value
    return proc.returncode, modes, files, stdout, stderr


class StartupTest(unittest.TestCase):
    def test_a_run_mode_creates_the_directories_and_no_log_files(self):
        # -version always ends with status 1, a help request with 0; a request for help starts
        # nothing at all.
        for args, expected_status, mode in [("-version", 1, "755"), ("-help", 0, "-")]:
            with self.subTest(args=args):
                status, modes, files, _, _ = sandboxed("umask 0", args)
                self.assertEqual(status, expected_status)
                # No directory the installer creates is group or other writable, whatever the umask.
                self.assertEqual(modes, {d: mode for d in DIRS})
                self.assertEqual(files, [])

    def test_a_directory_that_cannot_be_created_ends_start_up_with_status_2(self):
        agent_dirs = ["/opt/orvexagent", "/opt/orvexagent/log", "/opt/orvexagent/etc"]
        cases = [
            ("mkdir -p /Applications && touch /Applications/orvexagent",
             "mkdir /Applications/orvexagent: not a directory\n",
             agent_dirs + ["/opt/orvexagent/etc/Korvane-Agent", "/opt/orvexagent/etc/nsclient"]),
            ("mkdir -p /opt/orvexagent/etc && touch /opt/orvexagent/etc/nsclient",
             "mkdir /opt/orvexagent/etc/nsclient: not a directory\n",
             agent_dirs + ["/opt/orvexagent/etc/Korvane-Agent"]),
            ("mount -o remount,ro /opt", "mkdir /opt/orvexagent: read-only file system\n", []),
        ]
        for before, message, made in cases:
            with self.subTest(before=before):
                status, modes, _, stdout, stderr = sandboxed(before, "-version")
                self.assertEqual(status, 2)
                self.assertEqual(stderr, message)
                self.assertEqual(stdout, "", "the driver must not run")
                self.assertEqual(sorted(d for d in DIRS if modes[d] != "-"), sorted(made))

if __name__ == "__main__":
    unittest.main()

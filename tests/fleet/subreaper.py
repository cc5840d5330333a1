"""Runs a command as a child subreaper: the processes it leaves behind (ansible-playbook's SSH
connection masters) become this process's children. Once the command has ended they are
ended and reaped, so that waiting for this process accounts for all their CPU time.

    /usr/bin/python3 subreaper.py COMMAND [ARGS...]      (exits with COMMAND's status)
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children():
    with open("/proc/self/task/%d/children" % os.getpid()) as f:
        return [int(pid) for pid in f.read().split()]


def main():
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    status = subprocess.call(sys.argv[1:])
    for pid in children():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.02)
    for pid in children():
        os.kill(pid, signal.SIGKILL)
    sys.exit(status)


if __name__ == "__main__":
    main()

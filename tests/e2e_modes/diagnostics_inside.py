"""Inside the sandbox: one installation against the stand-ins, then the support bundle in each
case the test reads (to a file under umask 000, to standard output, refused at an existing
path and at links, past its size bound), with what the machine looked like before and after.

    /usr/bin/python3 tests/e2e_modes/diagnostics_inside.py INSTALLER TEST_UPDATER OUT_DIR

Writes OUT_DIR/result.json and the bundles it made (OUT_DIR/*.tar.gz).
"""

import grp
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import standins  # noqa: E402

WORK = "/run/diag"
OTP = "campaign-otp-1234"
ETC = "/opt/orvexagent/etc/"
LOG_DIR = "/opt/orvexagent/log/"
KEY = ETC + "agent.key"
TIMES = []  # seconds each installer run took, for a slow test to be read
WATCHED = ["/opt/orvexagent", "/Applications/orvexagent", "/usr/lib/systemd/system", "/etc/systemd/system"]


def snapshot():
    """Every entry of the agent's directories and the unit directories: type, owner, mode,
    size and content digest, found without following links."""
    seen = {}
    for top in WATCHED:
        for directory, dirs, files in os.walk(top):
            for path in [directory] + [os.path.join(directory, n) for n in files + dirs]:
                st = os.lstat(path)
                digest = None
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                seen[path] = [stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777, st.st_size, digest]
    return seen


def diagnostics(installer, args, umask=0o022):
    started = time.monotonic()
    proc = subprocess.run([installer, "-diagnostics"] + args, cwd="/", stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          preexec_fn=lambda: os.umask(umask))
    TIMES.append([args[0], round(time.monotonic() - started, 2)])
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def file_facts(path):
    st = os.lstat(path)
    return {"mode": st.st_mode & 0o7777, "uid": st.st_uid, "gid": st.st_gid, "size": st.st_size}


def main(installer, updater, out):
    os.makedirs(WORK, exist_ok=True)
    os.umask(0o022)
    started = [
        standins.start_backend(WORK, {"otps": [OTP], "activated": True}),
        standins.start_download_site(WORK, {"updater_program": updater}),
        standins.start_tracker(WORK, {}),
    ]
    systemctl_log = standins.install_recording_systemctl(WORK, {})
    result = {}
    try:
        install_start = time.monotonic()
        install = subprocess.run([installer, "-uninteractive", "-otp", OTP], cwd="/", stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        TIMES.append(["install", round(time.monotonic() - install_start, 2)])
        result["install"] = {"status": install.returncode, "output": install.stdout.decode(errors="replace")}
        with open(KEY, "rb") as f:
            result["key"] = f.read().decode()

        # The key under other names: a link in the log directory (a log file's name), a second
        # name of it, and a copy.
        os.symlink("../etc/agent.key", LOG_DIR + "orvexagent-setup-2026-01-01T00-00-00.000.log")
        os.link(KEY, LOG_DIR + "second-name.log")
        shutil.copyfile(KEY, LOG_DIR + "copy.log")
        os.chmod(LOG_DIR + "copy.log", 0o600)
        # Files of the tree that a bundle copies, made the way an installation leaves them.
        with open(LOG_DIR + "orvexagent-setup-2026-01-02T00-00-00.000.log.gz", "wb") as f:
            f.write(b"\x1f\x8b an older log")
        os.chmod(LOG_DIR + "orvexagent-setup-2026-01-02T00-00-00.000.log.gz", 0o600)

        before = snapshot()
        open(systemctl_log, "w").close()

        # A bundle directory whose group is not root's and passes it on (set-group-ID): the
        # bundle must still be root's, and 0600 under umask 000.
        bundles = "/srv/bundles"
        os.makedirs(bundles)
        os.chown(bundles, 0, grp.getgrnam("users").gr_gid)
        os.chmod(bundles, 0o2777)
        cases = result["cases"] = {}
        status, stdout, stderr = diagnostics(installer, [bundles + "/bundle.tar.gz"], umask=0)
        cases["file"] = {"status": status, "stdout": stdout.decode(errors="replace"), "stderr": stderr,
                         "facts": file_facts(bundles + "/bundle.tar.gz")}
        shutil.copyfile(bundles + "/bundle.tar.gz", os.path.join(out, "file.tar.gz"))

        status, stdout, stderr = diagnostics(installer, ["-", "-offline"])
        cases["stdout"] = {"status": status, "stderr": stderr}
        with open(os.path.join(out, "stdout.tar.gz"), "wb") as f:
            f.write(stdout)

        # Something already at PATH: a file, a link to a file, a dangling link.
        with open(bundles + "/existing", "w") as f:
            f.write("kept\n")
        with open(WORK + "/target", "w") as f:
            f.write("target kept\n")
        os.symlink(WORK + "/target", bundles + "/link")
        os.symlink(WORK + "/not-there", bundles + "/dangling")
        for name in ("existing", "link", "dangling"):
            status, stdout, stderr = diagnostics(installer, [bundles + "/" + name, "-offline"])
            cases[name] = {"status": status, "stdout": stdout.decode(errors="replace"), "stderr": stderr}
        with open(bundles + "/existing", "rb") as f:
            cases["existing"]["content"] = f.read().decode(errors="replace")
        with open(WORK + "/target", "rb") as f:
            cases["link"]["target"] = f.read().decode(errors="replace")
        cases["dangling"]["target_created"] = os.path.lexists(WORK + "/not-there")
        result["systemctl"] = open(systemctl_log).read().splitlines()
        result["unchanged"] = snapshot() == before

        # Past the size bound: a log of 10 MiB copied first, then one of 60 MiB that would fit
        # alone but not after it (zeros, so that the run stays quick: the bound is held on what
        # the stream could become, not on what it happened to compress to).
        for name, mib in (("big-1.log", 10), ("big-0.log", 60)):
            with open(LOG_DIR + name, "wb") as f:
                f.truncate(mib * 1024 * 1024)
            os.chmod(LOG_DIR + name, 0o600)
        with open(LOG_DIR + "a-small.log", "w") as f:  # copied after the last big one
            f.write("small\n")
        status, stdout, stderr = diagnostics(installer, [bundles + "/big.tar.gz", "-offline"])
        cases["big"] = {"status": status, "stdout": stdout.decode(errors="replace"), "stderr": stderr,
                        "facts": file_facts(bundles + "/big.tar.gz")}
        shutil.copyfile(bundles + "/big.tar.gz", os.path.join(out, "big.tar.gz"))
    finally:
        for process in started:
            standins.stop(process)
        result["times"] = TIMES
        with open(os.path.join(out, "result.json"), "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    main(*sys.argv[1:4])

"""Runs one portability case inside the test sandbox (tests/sandbox/sandbox-run):

    /usr/bin/python3 tests/portability/inside.py CASE.json OUTCOME.json

The stand-ins (backend, download site, tracker) run here, on loopback. The installer runs
either on the sandbox's own root (Debian 12, the host's release) or in a Debian root unpacked
from a tarball into a tmpfs and entered with chroot: it shares the sandbox's network, so it
reaches the stand-ins. The test CA is put at exactly one of the distributions' bundle paths,
and the root's name lookup goes through the myhostname NSS module after the files.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import standins  # noqa: E402

WORK = "/run/portability"
ROOT = "/run/portability-root"
INSTALLED_AS = "/usr/local/sbin/orvexagent-setup"
UPDATER_MARK = "/var/tmp/orvexagent-updater-ran"
SYSTEMCTL_LOG = "/var/log/orvex-systemctl.log"
# The installer inherits a descriptor of this file without close-on-exec; the programs it
# starts list what their descriptors point at, so a leaked one shows.
INHERITED = "/var/tmp/orvexagent-inherited"
DESCRIPTORS_LOG = "/var/log/orvex-child-descriptors.log"
LIST_DESCRIPTORS = 'for f in /proc/$$/fd/*; do readlink "$f"; done >>%s\nexit 0\n' % DESCRIPTORS_LOG
# Every place a distribution keeps its CA bundle: all are cleared, then one is set.
BUNDLE_PATHS = [
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
]
# A shell script is an updater the installer accepts; it runs in whatever root it lands in.
UPDATER = "#!/bin/sh\necho 'first update done'\necho ran >>%s\n" % UPDATER_MARK + LIST_DESCRIPTORS
SYSTEMCTL = "#!/bin/sh\nprintf '%%s\\n' \"$*\" >>%s\n" % SYSTEMCTL_LOG + LIST_DESCRIPTORS


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path, binary=False):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    return base64.b64encode(data).decode() if binary else data.decode("utf-8", "replace")


def unpack_root(tarball):
    os.makedirs(ROOT, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "root", ROOT], check=True)
    subprocess.run(["tar", "--numeric-owner", "-xpf", tarball, "-C", ROOT], check=True)
    for fs, target, options in (("proc", "proc", ["-t", "proc"]), ("/dev", "dev", ["--rbind"]),
                                ("/sys", "sys", ["--rbind"])):
        os.makedirs(os.path.join(ROOT, target), exist_ok=True)
        subprocess.run(["mount"] + options + [fs, os.path.join(ROOT, target)], check=True)
    # What the sandbox gives its own root: identity, names, an empty /opt.
    for name in ("etc/hosts", "etc/resolv.conf", "etc/machine-id", "etc/hostname"):
        shutil.copyfile("/" + name, os.path.join(ROOT, name))


def prepare(root, case):
    """Trust store, name service and systemd stand-in of the machine under `root`."""
    bundle = None
    for path in BUNDLE_PATHS:  # on the host's root the sandbox's bundle is the Debian one
        if os.path.isfile(root + path):
            bundle = bundle or read(root + path)
        if os.path.lexists(root + path):
            os.unlink(root + path)
    if case["root"] is not None or bundle is None:
        bundle = read(os.path.join(os.environ["SANDBOX_PKI"], "ca.pem"))
    write(root + case["bundle"], bundle)

    module = [d for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")
              if os.path.exists("%s/%s/libnss_myhostname.so.2" % (root, d))]
    if not module:
        raise RuntimeError("no libnss_myhostname.so.2 in the root")
    with open(root + "/etc/nsswitch.conf") as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("hosts:")]
    write(root + "/etc/nsswitch.conf", "\n".join(lines + ["hosts:          files myhostname"]) + "\n")

    os.makedirs(root + "/usr/lib/systemd/system", exist_ok=True)
    write(root + "/usr/bin/systemctl", SYSTEMCTL, 0o755)


def snapshot(root):
    etc = root + "/opt/orvexagent/etc/"
    units = {}
    for directory in ("/usr/lib/systemd/system/", "/etc/systemd/system/"):
        for name in ("orvex-agent-updater.service", "orvex-agent-updater.timer"):
            if os.path.exists(root + directory + name):
                units[directory + name] = read(root + directory + name)
    modes = {}
    for path in ("agent.key", "agent.pem", "agent.ca", ".machine_state"):
        if os.path.exists(etc + path):
            modes[path] = os.stat(etc + path).st_mode & 0o7777
    return {
        "state": read(etc + ".machine_state"),
        "key": read(etc + "agent.key"),
        "certificate": read(etc + "agent.pem"),
        "ca": read(etc + "agent.ca"),
        "modes": modes,
        "units": units,
        "systemctl": (read(root + SYSTEMCTL_LOG) or "").splitlines(),
        "updater_runs": len((read(root + UPDATER_MARK) or "").splitlines()),
        "child_descriptors": (read(root + DESCRIPTORS_LOG) or "").splitlines(),
        "nsswitch": read(root + "/etc/nsswitch.conf"),
        "bundles": [p for p in BUNDLE_PATHS if os.path.lexists(root + p)],
    }


def main(case_path, outcome_path):
    with open(case_path) as f:
        case = json.load(f)
    outcome = {"setup_error": None}
    started = []
    try:
        os.makedirs(WORK, exist_ok=True)
        if case["root"] is not None:
            unpack_root(case["root"])
            root = ROOT
        else:
            root = ""
        for deb in case.get("packages", []):  # unpacked into the sandbox's root, not the host's
            subprocess.run(["dpkg-deb", "-x", deb, root or "/"], check=True)
        prepare(root, case)
        installer = root + INSTALLED_AS
        shutil.copyfile(case["installer"], installer)
        os.chmod(installer, 0o755)
        updater = os.path.join(WORK, "updater.sh")
        write(updater, UPDATER, 0o755)

        started.append(standins.start_backend(WORK, {"otps": [case["otp"]], "activated": True}))
        started.append(standins.start_download_site(WORK, {"updater_program": updater}))
        started.append(standins.start_tracker(WORK, {}))

        argv = [INSTALLED_AS, "-uninteractive", "-otp", case["otp"]]
        if root:
            argv = ["chroot", root] + argv
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        write(root + INHERITED, "")
        inherited = os.open(root + INHERITED, os.O_RDONLY)
        started_at = time.monotonic()
        run = subprocess.run(argv, cwd="/", env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                             pass_fds=(inherited,))
        os.close(inherited)
        outcome.update(status=run.returncode, stdout=run.stdout.decode("utf-8", "replace"),
                       stderr=run.stderr.decode("utf-8", "replace"), elapsed=time.monotonic() - started_at)
        outcome.update(snapshot(root))
        outcome["glibc"] = subprocess.run(
            (["chroot", root] if root else []) + ["getconf", "GNU_LIBC_VERSION"],
            capture_output=True, text=True).stdout.strip()
    except Exception as error:  # reported to the test, which fails with it
        outcome["setup_error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        for process in started:
            standins.stop(process)
        outcome["standin_output"] = {name: read(os.path.join(WORK, name)) or ""
                                     for name in ("backend.out", "nginx.out", "tracker.out")}
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

"""Inside the sandbox: boots a real systemd with systemd-nspawn on an overlay of the machine's
root, installs with the real installer in it, and records what the real systemctl says.

    /usr/bin/python3 tests/nspawn/boot_and_install.py INSTALLER TEST_UPDATER OUTCOME.json

The container shares the sandbox's network, so the stand-ins started here (backend, download
site) answer it under the build's host names. It is powered off on every way out.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import standins  # noqa: E402

WORK = "/run/e2e"
ROOT = "/run/nspawn-root"
LAYER = "/run/nspawn-layer"
# cgroup v1 hierarchies are shared with the host: the name must not collide with another run.
NAME = "orvex-e2e-" + os.urandom(4).hex()
OTP = "campaign-otp-1234"
SERVICE_RAN = "/opt/orvexagent/service-ran"


def sh(*argv, check=True, **kwargs):
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)


def own_cgroups():
    """The sandbox's fresh sysfs has no cgroup mounts: mount the two hierarchies systemd needs
    (this host runs the hybrid layout) and move this process into groups of its own, so that
    nspawn creates nothing at the roots."""
    sh("mount", "-t", "tmpfs", "tmpfs", "/sys/fs/cgroup")
    for hierarchy, mount in (("systemd", ["-t", "cgroup", "-o", "none,name=systemd"]),
                             ("unified", ["-t", "cgroup2"])):
        os.makedirs("/sys/fs/cgroup/" + hierarchy)
        sh("mount", *mount, "cgroup", "/sys/fs/cgroup/" + hierarchy)
        group = "/sys/fs/cgroup/%s/%s" % (hierarchy, NAME)
        os.makedirs(group)
        with open(group + "/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))


def release_cgroups():
    """Leaves the test's groups and removes them, with whatever nspawn created below them."""
    for hierarchy in ("systemd", "unified"):
        top = "/sys/fs/cgroup/%s" % hierarchy
        try:
            with open(top + "/cgroup.procs", "w") as f:
                f.write(str(os.getpid()))
        except OSError:
            continue
        for directory, _, _ in sorted(os.walk(os.path.join(top, NAME)), key=lambda w: -len(w[0])):
            try:
                os.rmdir(directory)
            except OSError:
                pass


def container_root():
    """An overlay of the machine's root whose writes land in a tmpfs, with the host's enabled
    services and timers masked so that only what the test needs starts."""
    os.makedirs("/run/systemd", exist_ok=True)
    sh("mount", "-t", "tmpfs", "tmpfs", "/run/systemd")
    os.makedirs(LAYER)
    sh("mount", "-t", "tmpfs", "tmpfs", LAYER)
    for d in ("upper", "work"):
        os.makedirs(os.path.join(LAYER, d))
    os.makedirs(ROOT)
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (LAYER, LAYER), ROOT)
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", ROOT + "/opt")
    units = set()
    for directory, _, files in os.walk("/etc/systemd/system"):
        if directory.endswith(".wants"):
            units.update(files)
    for unit in units:
        link = os.path.join(ROOT, "etc/systemd/system", unit)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink("/dev/null", link)
    return units


def boot():
    log = open(os.path.join(WORK, "nspawn.log"), "wb")
    nspawn = subprocess.Popen(["systemd-nspawn", "-q", "-D", ROOT, "-b", "--register=no", "--keep-unit",
                               "-M", NAME, "--hostname=sandbox-host"],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        children = sh("pgrep", "-P", str(nspawn.pid), check=False).stdout.split()
        if children and os.path.exists("/proc/%s/root/run/systemd/private" % children[0].decode()):
            return nspawn, int(children[0])
        if nspawn.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("the container did not boot")


def enter(pid, *argv, timeout=120):
    """Runs a command in the container: its namespaces, root and working directory."""
    return subprocess.run(["nsenter", "-t", str(pid), "-m", "-u", "-i", "-n", "-p", "-r", "-w", "--"] + list(argv),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def text(result):
    return {"status": result.returncode, "stdout": result.stdout.decode(errors="replace"),
            "stderr": result.stderr.decode(errors="replace")}


def main(installer, updater, outcome_path):
    os.makedirs(WORK, exist_ok=True)
    outcome = {"error": None}
    started, nspawn, pid = [], None, None
    try:
        started.append(standins.start_backend(WORK, {"otps": [OTP], "activated": True}))
        started.append(standins.start_download_site(WORK, {"updater_program": updater}))
        own_cgroups()
        container_root()
        os.makedirs(ROOT + "/usr/local/sbin", exist_ok=True)
        sh("cp", installer, ROOT + "/usr/local/sbin/orvexagent-setup")
        nspawn, pid = boot()
        outcome["boot"] = text(enter(pid, "systemctl", "is-system-running", "--wait"))
        outcome["install"] = text(enter(pid, "/usr/local/sbin/orvexagent-setup", "-uninteractive", "-otp", OTP))
        outcome["timer_enabled"] = text(enter(pid, "systemctl", "is-enabled", "orvex-agent-updater.timer"))
        outcome["timer_active"] = text(enter(pid, "systemctl", "is-active", "orvex-agent-updater.timer"))
        outcome["timer_next"] = text(enter(pid, "systemctl", "show", "-p", "NextElapseUSecMonotonic",
                                           "orvex-agent-updater.timer"))
        # From now on the updater leaves a trace when the service runs it.
        with open(ROOT + "/opt/orvexagent/bin/orvexagent-updater.bin.behaviour", "w") as f:
            f.write("touch %s\nstdout service run\n" % SERVICE_RAN)
        outcome["service_start"] = text(enter(pid, "systemctl", "start", "orvex-agent-updater.service"))
        outcome["service_result"] = text(enter(pid, "systemctl", "show", "-p", "Result", "-p", "ExecMainStatus",
                                               "orvex-agent-updater.service"))
        outcome["service_ran"] = os.path.exists(ROOT + SERVICE_RAN)
        outcome["updater_mode"] = os.stat(ROOT + "/opt/orvexagent/bin/orvexagent-updater.bin").st_mode & 0o7777
    except Exception as error:
        outcome["error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        if pid is not None:
            try:
                enter(pid, "systemctl", "poweroff", timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if nspawn is not None:
            try:
                nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                nspawn.kill()
                nspawn.wait()
        for process in started:
            standins.stop(process)
        release_cgroups()
        for name in ("nspawn.log", "backend.out", "nginx.out"):
            if os.path.exists(os.path.join(WORK, name)):
                with open(os.path.join(WORK, name), "rb") as f:
                    outcome[name] = f.read().decode(errors="replace")[-4000:]
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


if __name__ == "__main__":
    main(*sys.argv[1:4])

"""Runs one scenario inside the sandbox (tests/sandbox/sandbox-run) and writes what it saw.

    /usr/bin/python3 tests/e2e/inside.py SCENARIO.json OUTCOME.json

Starts the stand-ins the scenario asks for, replaces systemctl with a recording script, runs
the installer once per entry of "runs" (each with its arguments and standard input) and after
each run takes a snapshot of the machine: the agent's tree with modes and contents, the unit
files, the systemctl log, the backend's request log, the envelopes the tracker stored and the
updater processes still alive. Everything started is stopped before it returns; the sandbox's
PID namespace would end the rest.
"""

import base64
import json
import os
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standins  # noqa: E402

WORK = "/run/e2e"
AGENT_ROOTS = ["/opt/orvexagent", "/Applications/orvexagent"]
CONTENT_LIMIT = 16 * 1024 * 1024
UNIT_DIRS = ["/usr/lib/systemd/system", "/etc/systemd/system"]
UNIT_NAMES = ["orvex-agent-updater.service", "orvex-agent-updater.timer"]
UPDATER_PATH = "/opt/orvexagent/bin/orvexagent-updater.bin"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def file_entry(path):
    st = os.lstat(path)
    entry = {"mode": st.st_mode & 0o7777, "uid": st.st_uid}
    if os.path.islink(path):
        entry["type"] = "link"
        entry["target"] = os.readlink(path)
    elif os.path.isdir(path):
        entry["type"] = "dir"
    elif not stat.S_ISREG(st.st_mode):  # a pipe or a device: never opened
        entry["type"] = "other"
    else:
        entry["type"] = "file"
        entry["size"] = st.st_size
        if st.st_size <= CONTENT_LIMIT:  # a planted file of gigabytes is described, not read
            with open(path, "rb") as f:
                entry["content"] = b64(f.read())
    return entry


def snapshot_tree():
    tree = {}
    for root in AGENT_ROOTS:
        if not os.path.exists(root):
            continue
        for directory, dirs, files in os.walk(root):
            tree[directory] = file_entry(directory)
            for name in files:
                tree[os.path.join(directory, name)] = file_entry(os.path.join(directory, name))
    for directory in UNIT_DIRS:
        for name in UNIT_NAMES:
            path = os.path.join(directory, name)
            if os.path.exists(path):
                tree[path] = file_entry(path)
    return tree


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [line.decode("utf-8", "replace") for line in f.read().splitlines()]


def read_envelopes():
    """Each envelope the tracker stored, raw, with the request that carried it."""
    store = os.path.join(WORK, "envelopes")
    if not os.path.isdir(store):
        return []
    envelopes = []
    for name in sorted(n for n in os.listdir(store) if n.endswith(".envelope")):
        with open(os.path.join(store, name), "rb") as f:
            entry = {"raw": b64(f.read()), "request": None}
        meta = os.path.join(store, name[:-len(".envelope")] + ".json")
        if os.path.exists(meta):
            with open(meta) as f:
                entry["request"] = json.load(f)
        envelopes.append(entry)
    return envelopes


def updater_processes():
    """Process ids whose program is the installed updater."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith(UPDATER_PATH):
            found.append(int(pid))
    return found


def run_installer(installer, run, updater_behaviour):
    env = dict(os.environ)
    env.pop("ORVEX_TEST_UPDATER_BEHAVIOUR", None)
    if updater_behaviour is not None:
        env["ORVEX_TEST_UPDATER_BEHAVIOUR"] = updater_behaviour
    stdin_text = run.get("stdin")
    started = time.monotonic()
    process = subprocess.Popen([installer] + run["args"], cwd="/", env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(input=(stdin_text or "").encode("utf-8", "surrogateescape"),
                                       timeout=run["timeout"])
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        timed_out = True
    return {
        "args": run["args"],
        "status": process.returncode,
        "timed_out": timed_out,
        "stdout": b64(out),
        "stderr": b64(err),
        "elapsed": time.monotonic() - started,
    }


def prepare_machine(steps):
    """Files the scenario wants on the machine before the first run."""
    for step in steps:
        path = step["path"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(step["content"]))
        os.chmod(path, step.get("mode", 0o644))


def main(scenario_path, outcome_path):
    with open(scenario_path) as f:
        scenario = json.load(f)
    os.makedirs(WORK, exist_ok=True)
    os.umask(0o022)
    started = []
    outcome = {"name": scenario["name"], "runs": [], "setup_error": None}
    try:
        systemctl_log = standins.install_recording_systemctl(WORK, scenario.get("systemctl", {}))
        backend = scenario.get("backend")
        if backend is not None:
            started.append(standins.start_backend(WORK, backend))
        download = scenario.get("download")
        if download is not None:
            started.append(standins.start_download_site(WORK, download))
        tracker = scenario.get("tracker")
        if tracker is not None:
            started.append(standins.start_tracker(WORK, tracker))
        prepare_machine(scenario.get("prepare", []))

        behaviour = None
        if scenario.get("updater") is not None:
            behaviour = os.path.join(WORK, "updater.behaviour")
            with open(behaviour, "w") as f:
                f.write("".join(line + "\n" for line in scenario["updater"]))

        for run in scenario["runs"]:
            result = run_installer(scenario["installer"], run, behaviour)
            # Reports are delivered in the background; give a late one the chance to arrive.
            time.sleep(run.get("settle", 0.3))
            result["tree"] = snapshot_tree()
            result["systemctl"] = read_lines(systemctl_log)
            result["backend_requests"] = read_lines(os.path.join(WORK, "backend-requests.jsonl"))
            result["envelopes"] = read_envelopes()
            result["download_requests"] = read_lines(os.path.join(WORK, "download", "access.log"))
            result["updater_processes"] = updater_processes()
            outcome["runs"].append(result)
    except Exception as error:  # reported to the test, which fails with it
        outcome["setup_error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        for process in started:
            standins.stop(process)
        for pid in updater_processes():
            os.kill(pid, signal.SIGKILL)
        outcome["standin_output"] = {
            name: "".join(read_lines_text(os.path.join(WORK, name)))
            for name in ("backend.out", "nginx.out", "tracker.out")}
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


def read_lines_text(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return [f.read().decode("utf-8", "replace")]


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

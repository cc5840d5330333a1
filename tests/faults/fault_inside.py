"""Carries out one fault scenario inside the sandbox (tests/sandbox/sandbox-run).

    /usr/bin/python3 tests/faults/fault_inside.py SCENARIO.json OUTCOME.json

A scenario (built by tests/faults/faults.py) lists, in order:
  "machine":  steps that shape the disk before the first run:
              {"mkdir": PATH}
              {"symlink": PATH, "target": TARGET}
              {"hardlink": PATH, "target": TARGET}   a second name of TARGET
              {"chown": PATH, "uid": UID}     owner and group UID, a link itself not followed
              {"chmod": PATH, "mode": M}
              {"rmtree": PATH}
              {"tmpfs": PATH, "pages": N}     a tmpfs of N pages (4096 bytes) mounted on PATH
              {"file": PATH, "content": BASE64, "mode": M}
              {"readonly": PATH}              PATH (a mount point) remounted read-only
              {"rename": PATH, "to": NEW}     PATH moved to NEW (its directory made)
              {"sparse": PATH, "size": N, "mode": M}  a file of N bytes that takes no space
              {"umount": PATH}                the sandbox's mount on PATH removed
              {"as_user": UID, "steps": [...]} the steps made by a process of that user
  "services": the stand-ins, each {"kind": "backend" | "download" | "fault" | "tracker" |
              "renegotiating" | "proxy", ...}
  "systemctl": {"statuses": {VERB: STATUS}, "hang_once": VERB or null}
  "umask":    the installer's file-creation mask
  "watch":    paths outside the agent tree whose entries each run records (under "watched")
  "pin_pki":  true: the chains of tests/sandbox/make-pin-pki are made in the sandbox's PKI
              (certificates "pin-a", "pin-b", "inspect"), their roots trusted
  "runs":     [{"args", "stdin", "timeout", "env", "kill_when": {"file": NAME, "contains": TEXT}}]
              env: variables added to the installer's environment.
              kill_when: SIGKILL the installer once the work file NAME holds TEXT (a stand-in
              saw the request it stalls on), instead of waiting for its end.
              Console runs may also give:
              "stdout"/"stderr": "gone"        a pipe whose reader has exited before the start
                                 "first_line"  a reader that takes the first line and exits
              "signal_at": {"stdout": TEXT, "signal": N}  send N once standard output shows TEXT
              "cwd": PATH (created), "core_limit": true (no limit on core files)
              and the run's result then holds "cwd_entries", what PATH holds afterwards.
After each run the whole agent tree, the unit directories' entries of ours (temporary files
included), the stand-ins' request logs and the stored reports are written to OUTCOME.json in
the form tests/e2e/harness.py reads (RunResult), plus "requests" per stand-in log.
"""

import base64
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import inside  # noqa: E402
import standins  # noqa: E402

WORK = "/run/faults"
inside.WORK = WORK  # its readers (reports) look there
PAGE = 4096
UNIT_DIRS = ["/usr/lib/systemd/system", "/etc/systemd/system"]
SYSTEMCTL = "/usr/bin/systemctl"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def shape_machine(steps):
    for step in steps:
        if "mkdir" in step:
            os.makedirs(step["mkdir"], exist_ok=True)
        elif "tmpfs" in step:
            os.makedirs(step["tmpfs"], exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=%d" % (step["pages"] * PAGE),
                            "faults", step["tmpfs"]], check=True)
        elif "file" in step:
            os.makedirs(os.path.dirname(step["file"]), exist_ok=True)
            with open(step["file"], "wb") as f:
                f.write(base64.b64decode(step["content"]))
            os.chmod(step["file"], step.get("mode", 0o644))
        elif "readonly" in step:
            subprocess.run(["mount", "-o", "remount,ro", step["readonly"]], check=True)
        elif "symlink" in step:
            os.makedirs(os.path.dirname(step["symlink"]), exist_ok=True)
            os.symlink(step["target"], step["symlink"])
        elif "hardlink" in step:
            os.link(step["target"], step["hardlink"])
        elif "chown" in step:
            os.lchown(step["chown"], step["uid"], step["uid"])
        elif "chmod" in step:
            os.chmod(step["chmod"], step["mode"])
        elif "rmtree" in step:
            shutil.rmtree(step["rmtree"])
        elif "rename" in step:
            os.makedirs(os.path.dirname(step["to"]), exist_ok=True)
            os.rename(step["rename"], step["to"])
        elif "sparse" in step:
            with open(step["sparse"], "wb") as f:
                f.truncate(step["size"])
            os.chmod(step["sparse"], step.get("mode", 0o644))
        elif "umount" in step:
            subprocess.run(["umount", step["umount"]], check=True)
        elif "as_user" in step:
            as_user(step["as_user"], step["steps"])
        else:
            raise ValueError("unknown machine step %r" % step)


def as_user(uid, steps):
    """The steps carried out by a process of that user (user and group UID, no other group),
    as a local user would make what they plant."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            shape_machine(steps)
            os._exit(0)
        except BaseException as e:  # noqa: B036 - the child must never return into the parent's code
            print("as uid %d: %r" % (uid, e), file=sys.stderr)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError("machine steps as uid %d failed" % uid)


def start_service(service):
    """One stand-in; returns its process. Addresses and certificates as the scenario says."""
    kind = service["kind"]
    address = service["address"]
    port = service.get("port", 443)
    cert = service.get("cert")
    log = os.path.join(WORK, service["name"] + ".out")
    if kind == "download":  # nginx serving the test updater, the usual download site
        return standins.start_download_site(WORK, {"updater_program": service["updater_program"]})
    if kind == "backend":
        argv = [standins.PYTHON, os.path.join(standins.STANDINS, "backend.py"),
                "--address", address, "--port", str(port),
                "--ca-cert", standins.pki("ca.pem"), "--ca-key", standins.pki("ca.key"),
                "--record", os.path.join(WORK, service["name"] + ".jsonl")]
        argv += ["--plain"] if cert is None else ["--cert", standins.pki(cert + ".pem"),
                                                  "--key", standins.pki(cert + ".key")]
        for otp in service.get("otps", []):
            argv += ["--otp", otp]
        if service.get("activated"):
            argv.append("--activate-on-enrol")
        if service.get("cert_from"):  # [N, CERT]: that chain from the N-th handshake on
            n, later = service["cert_from"]
            argv += ["--cert-from", str(n), standins.pki(later + ".pem"), standins.pki(later + ".key")]
        if service.get("behaviour"):
            path = os.path.join(WORK, service["name"] + "-behaviour.json")
            with open(path, "w") as f:
                json.dump(service["behaviour"], f)
            argv += ["--behaviour", path]
    elif kind == "fault":
        config = os.path.join(WORK, service["name"] + "-config.json")
        with open(config, "w") as f:
            json.dump(service["config"], f)
        argv = [standins.PYTHON, os.path.join(standins.STANDINS, "fault_server.py"),
                "--listen", "%s:%d" % (address, port), "--config", config,
                "--log", os.path.join(WORK, service["name"] + ".jsonl")]
        if cert is not None:
            argv += ["--tls", standins.pki(cert + ".pem"), standins.pki(cert + ".key")]
    elif kind == "tracker":
        store = tracker_store(service)
        os.makedirs(store, exist_ok=True)
        argv = [standins.PYTHON, os.path.join(standins.STANDINS, "tracker.py"),
                "--listen", "%s:%d" % (address, port), "--store", store]
        if cert is not None:
            argv += ["--cert", standins.pki(cert + ".pem"), "--key", standins.pki(cert + ".key")]
        argv += service.get("extra", [])
    elif kind == "renegotiating":  # a TLS 1.2 site that renegotiates on kept connections
        argv = [service["program"], "--listen", "%s:%d" % (address, port),
                "--cert", standins.pki(cert + ".pem"), "--key", standins.pki(cert + ".key"),
                "--log", os.path.join(WORK, service["name"] + ".jsonl")]
        for path, served in service.get("serve", {}).items():
            argv += ["--serve", path, served]
    elif kind == "proxy":  # an https proxy
        argv = [standins.PYTHON, os.path.join(standins.STANDINS, "https_proxy.py"),
                "--listen", "%s:%d" % (address, port),
                "--tls", standins.pki(cert + ".pem"), standins.pki(cert + ".key"),
                "--log", os.path.join(WORK, service["name"] + ".jsonl")]
    else:
        raise ValueError("unknown service %r" % kind)
    process = standins._spawn(argv, log)
    standins.wait_for_port(address, port, process=process)
    return process


def install_systemctl(config):
    """A systemctl that records its arguments, exits with the status chosen for its verb, and
    hangs the first time it is called with the verb `hang_once` (to stop the installer there)."""
    log = os.path.join(WORK, "systemctl.log")
    cases = "".join("  %s) exit %d ;;\n" % (verb, status) for verb, status in sorted(config.get("statuses", {}).items()))
    hang = config.get("hang_once")
    hang_line = ""
    if hang:
        marker = os.path.join(WORK, "systemctl.hung")
        hang_line = ('if [ "$1" = %s ] && [ ! -e %s ]; then touch %s; sleep 3600; fi\n' % (hang, marker, marker))
    script = ("#!/bin/bash\nprintf '%%s\\n' \"$*\" >>%s\n%scase \"$1\" in\n%s  *) exit 0 ;;\nesac\n"
              % (log, hang_line, cases))
    os.unlink(SYSTEMCTL)
    with open(SYSTEMCTL, "w") as out:
        out.write(script)
    os.chmod(SYSTEMCTL, 0o755)
    open(log, "w").close()
    return log


def tracker_store(service):
    """Where a tracker keeps what it received: the tracker's reports are the run's, any other
    tracker (one on a plain http port) has a store of its own, so that it is seen to be reached."""
    name = service["name"]
    return os.path.join(WORK, "envelopes" if name == "tracker" else name + "-envelopes")


def requests_of(service):
    """The requests a stand-in received, one JSON line each: a tracker's from its store."""
    if service["kind"] != "tracker":
        return inside.read_lines(os.path.join(WORK, service["name"] + ".jsonl"))
    store = tracker_store(service)
    names = sorted(n for n in os.listdir(store) if n.endswith(".json")) if os.path.isdir(store) else []
    return [line for n in names for line in inside.read_lines(os.path.join(store, n))]


def snapshot():
    """Every entry of the agent trees, and the entries of ours in the unit directories (the
    installer's temporary files included), with modes and contents."""
    tree = {}
    for root in inside.AGENT_ROOTS:
        if not os.path.exists(root):
            continue
        for directory, dirs, files in os.walk(root):
            tree[directory] = inside.file_entry(directory)
            for name in files:
                tree[os.path.join(directory, name)] = inside.file_entry(os.path.join(directory, name))
            for name in dirs:  # a link to a directory is listed, never walked
                if os.path.islink(os.path.join(directory, name)):
                    tree[os.path.join(directory, name)] = inside.file_entry(os.path.join(directory, name))
    for directory in UNIT_DIRS:
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            if name.lstrip(".").startswith("orvex"):
                tree[os.path.join(directory, name)] = inside.file_entry(os.path.join(directory, name))
    return tree


def watched_entry(path):
    """A path outside the tree as inside.file_entry has it, with a directory's entry names."""
    entry = inside.file_entry(path)
    if entry["type"] == "dir":
        entry["entries"] = sorted(os.listdir(path))
    return entry


def contains(path, text):
    try:
        with open(path, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def console_stream(how):
    """The installer's end of a standard output or error stream, and a function that returns
    what its reader got once the installer has ended (None: captured as usual)."""
    if how is None:
        return subprocess.PIPE, None
    read_end, write_end = os.pipe()
    if how == "gone":
        os.close(read_end)
        return write_end, lambda: b""
    if how != "first_line":
        raise ValueError("unknown console stream %r" % how)
    got = bytearray()

    def take_first_line():
        while b"\n" not in got:
            chunk = os.read(read_end, 4096)
            if not chunk:
                break
            got.extend(chunk)
        os.close(read_end)

    reader = threading.Thread(target=take_first_line)
    reader.start()

    def what_it_got():
        reader.join()
        return bytes(got)

    return write_end, what_it_got


def wait_for_output(process, text, timeout):
    """Reads standard output until it shows `text`; returns what was read."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen and time.monotonic() < deadline:
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen


def run_installer(installer, run, umask):
    env = dict(os.environ)
    env.pop("ORVEX_TEST_UPDATER_BEHAVIOUR", None)
    env.update(run.get("env") or {})
    started = time.monotonic()
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu_before = children.ru_utime + children.ru_stime
    cwd = run.get("cwd") or "/"
    os.makedirs(cwd, exist_ok=True)

    def prepare():
        os.umask(umask)
        if run.get("core_limit"):
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    stdout, stdout_got = console_stream(run.get("stdout"))
    stderr, stderr_got = console_stream(run.get("stderr"))
    process = subprocess.Popen([installer] + run["args"], cwd=cwd, env=env,
                               stdin=subprocess.PIPE, stdout=stdout, stderr=stderr, preexec_fn=prepare)
    for end in (stdout, stderr):
        if end != subprocess.PIPE:
            os.close(end)
    early_output = b""
    signal_at = run.get("signal_at")
    if signal_at:
        early_output = wait_for_output(process, signal_at["stdout"], run.get("timeout", 120))
        process.send_signal(signal_at["signal"])
    killed = False
    kill_when = run.get("kill_when")
    if kill_when:
        watched = os.path.join(WORK, kill_when["file"])
        deadline = time.monotonic() + run.get("timeout", 120)
        while time.monotonic() < deadline and process.poll() is None and not contains(watched, kill_when["contains"]):
            time.sleep(0.05)
        time.sleep(0.3)  # the installer is now blocked on the stalled request
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
            killed = True
    try:
        out, err = process.communicate(input=(run.get("stdin") or "").encode(), timeout=run["timeout"])
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        timed_out = True
    out = early_output + (stdout_got() if stdout_got else out or b"")
    err = stderr_got() if stderr_got else err or b""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = {"args": run["args"], "status": process.returncode, "timed_out": timed_out, "killed": killed,
              "stdout": b64(out), "stderr": b64(err), "elapsed": time.monotonic() - started,
              # Processor time of this run's installer and the programs it ran: unlike the
              # elapsed time, hardly longer on a loaded machine.
              "cpu_seconds": children.ru_utime + children.ru_stime - cpu_before,
              # The largest resident size of any process this one has waited for so far: the
              # installers of this and earlier runs (the stand-ins are still running).
              "peak_rss_kib": children.ru_maxrss}
    if run.get("cwd"):
        result["cwd_entries"] = sorted(os.listdir(cwd))
    return result


def main(scenario_path, outcome_path):
    with open(scenario_path) as f:
        scenario = json.load(f)
    os.makedirs(WORK, exist_ok=True)
    started = []
    outcome = {"name": scenario["name"], "runs": [], "setup_error": None}
    try:
        systemctl_log = install_systemctl(scenario.get("systemctl", {}))
        if scenario.get("pin_pki"):
            subprocess.run([os.path.join(HERE, "..", "sandbox", "make-pin-pki"), standins.pki(""),
                            "--trust", "/etc/ssl/certs/ca-certificates.crt"], check=True)
        for service in scenario.get("services", []):
            started.append(start_service(service))
        shape_machine(scenario.get("machine", []))
        for run in scenario["runs"]:
            result = run_installer(scenario["installer"], run, scenario.get("umask", 0o022))
            time.sleep(run.get("settle", 0.3))  # a report delivered in the background
            result["tree"] = snapshot()
            result["systemctl"] = inside.read_lines(systemctl_log)
            result["requests"] = {s["name"]: requests_of(s) for s in scenario.get("services", [])}
            result["requests"]["download"] = inside.read_lines(os.path.join(WORK, "download", "access.log"))
            result["backend_requests"] = result["requests"].get("backend", [])
            result["envelopes"] = inside.read_envelopes()
            result["updater_processes"] = inside.updater_processes()
            result["watched"] = {path: watched_entry(path) for path in scenario.get("watch", [])
                                 if os.path.lexists(path)}
            outcome["runs"].append(result)
    except Exception as error:  # reported to the test, which fails with it
        outcome["setup_error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        for process in started:
            standins.stop(process)
        for pid in inside.updater_processes():
            os.kill(pid, signal.SIGKILL)
        outcome["standin_output"] = {name: "".join(inside.read_lines_text(os.path.join(WORK, name)))
                                     for name in sorted(os.listdir(WORK)) if name.endswith(".out")}
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

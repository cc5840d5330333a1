"""Starts the local stand-ins of one scenario inside the sandbox, one small function each.

Every function returns the started process (or None) and leaves its logs under the scenario's
work directory. All of them run inside tests/sandbox/sandbox-run, where 127.0.0.2 (backend),
127.0.0.3 (download site) and 127.0.0.4 (error tracker) are the build's host names and the
test CA in $SANDBOX_PKI is trusted by the system bundle.
"""

import json
import os
import shutil
import socket
import subprocess
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDINS = os.path.join(SOURCE_DIR, "tests", "standins")
PYTHON = "/usr/bin/python3"

API_ADDRESS = "127.0.0.2"
DOWNLOAD_ADDRESS = "127.0.0.3"
TRACKER_ADDRESS = "127.0.0.4"
UPDATER_URL_PATH = "/linux/orvexagent/quality/orvexagent-updater.bin"

# The address pipeline of the machine identity reads this interface's address.
SYSTEMCTL = "/usr/bin/systemctl"


def pki(name):
    return os.path.join(os.environ["SANDBOX_PKI"], name)


def wait_for_port(address, port=443, timeout=15.0, process=None):
    """Returns once something accepts connections on address:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("stand-in on %s:%d ended with status %d" % (address, port, process.returncode))
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %s:%d" % (address, port))


def _spawn(argv, log_path, **kwargs):
    log = open(log_path, "ab")
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kwargs)


def start_backend(work, config):
    """The stand-in backend API on 127.0.0.2:443; one JSON line per request it received in
    work/backend-requests.jsonl.

    config: "otps" (the valid ones), "activated" (the machine is activated as soon as it enrols),
    "script" (["PATH=STEP,STEP", ...]: answers for the next requests to PATH, see backend.py),
    "behaviour" ({PATH: [STEP, ...]} with steps that may carry a body), "delay" (seconds before
    each answer: a slow backend), "cert_days" (validity of the certificates it issues).
    """
    ready = os.path.join(work, "backend.ready")
    argv = [PYTHON, os.path.join(STANDINS, "backend.py"),
            "--address", API_ADDRESS, "--port", "443",
            "--cert", pki("api.pem"), "--key", pki("api.key"),
            "--ca-cert", pki("ca.pem"), "--ca-key", pki("ca.key"),
            "--record", os.path.join(work, "backend-requests.jsonl"),
            "--ready-file", ready]
    for otp in config.get("otps", []):
        argv += ["--otp", otp]
    if config.get("activated"):
        argv.append("--activate-on-enrol")
    if config.get("delay"):
        argv += ["--delay", str(config["delay"])]
    if config.get("cert_days"):
        argv += ["--cert-days", str(config["cert_days"])]
    for script in config.get("script", []):
        argv += ["--script", script]
    if config.get("behaviour"):
        behaviour = os.path.join(work, "backend-behaviour.json")
        with open(behaviour, "w") as f:
            json.dump(config["behaviour"], f)
        argv += ["--behaviour", behaviour]
    process = _spawn(argv, os.path.join(work, "backend.out"))
    wait_for_port(API_ADDRESS, process=process)
    return process


def start_download_site(work, config):
    """nginx serving the test updater at its URL path on 127.0.0.3:443, its root answering 200;
    its access log is work/download/access.log.
    config: "updater_program" (the file to serve), "updater" (False: serve none, so 404)."""
    site = os.path.join(work, "download")
    docroot = os.path.join(work, "download-root")
    os.makedirs(docroot + os.path.dirname(UPDATER_URL_PATH), exist_ok=True)
    if config.get("updater", True):
        shutil.copyfile(config["updater_program"], docroot + UPDATER_URL_PATH)
    argv = [os.path.join(STANDINS, "nginx", "start-nginx"), site, docroot, DOWNLOAD_ADDRESS + ":443",
            pki("download.pem"), pki("download.key")]
    process = _spawn(argv, os.path.join(work, "nginx.out"))
    wait_for_port(DOWNLOAD_ADDRESS, process=process)
    return process


def start_tracker(work, config):
    """The stand-in error tracker on 127.0.0.4:443; it stores each envelope it receives as
    work/envelopes/NNNN.envelope. config: "extra" (more tracker.py options, e.g. --delay)."""
    store = os.path.join(work, "envelopes")
    os.makedirs(store, exist_ok=True)
    ready = os.path.join(work, "tracker.ready")
    argv = [PYTHON, os.path.join(STANDINS, "tracker.py"),
            "--listen", TRACKER_ADDRESS + ":443", "--store", store,
            "--cert", pki("errors.pem"), "--key", pki("errors.key"), "--ready-file", ready]
    argv += config.get("extra", [])
    process = _spawn(argv, os.path.join(work, "tracker.out"))
    wait_for_port(TRACKER_ADDRESS, process=process)
    return process


def install_recording_systemctl(work, statuses):
    """Replaces systemctl (the sandbox's overlay takes the write) with a script that appends its
    arguments to work/systemctl.log and exits with the status chosen for its first argument."""
    log = os.path.join(work, "systemctl.log")
    cases = "".join("  %s) exit %d ;;\n" % (verb, status) for verb, status in sorted(statuses.items()))
    script = ("#!/bin/bash\n"
              "printf '%%s\\n' \"$*\" >>%s\n"
              "case \"$1\" in\n%s  *) exit 0 ;;\nesac\n") % (log, cases)
    os.unlink(SYSTEMCTL)
    with open(SYSTEMCTL, "w") as out:
        out.write(script)
    os.chmod(SYSTEMCTL, 0o755)
    open(log, "w").close()
    return log


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()

"""Inside one sandbox (tests/sandbox/sandbox-run): installs the agent for real against the
stand-ins, then runs `-check` on copies of that machine, each changed as one case asks, and
writes what each run printed and whether anything on the machine changed.

    /usr/bin/python3 tests/e2e_modes/check_inside.py INSTALLER OUTCOME.json

Between cases the installed machine is put back from a copy taken after the installation, so
every case starts from the same healthy machine at the cost of a copy, not of an installation.
"""

import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import standins  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

WORK = "/run/e2e"
OTP = "campaign-otp-1234"
ROOTS = ["/opt/orvexagent", "/Applications/orvexagent"]
UNIT_DIRS = ["/usr/lib/systemd/system", "/etc/systemd/system"]
UNITS = ["orvex-agent-updater.service", "orvex-agent-updater.timer"]
ETC = "/opt/orvexagent/etc/"
BASELINE = WORK + "/baseline"
TIMER_STATE = WORK + "/timer-enabled"
SYSTEMCTL_LOG = WORK + "/systemctl.log"
OTHER_ID = "9" * 64


def install_systemctl():
    """A systemctl that records its arguments and keeps the timer's enabled state in a file, so
    that is-enabled answers as systemd would after the installer's enable."""
    script = """#!/bin/bash
printf '%%s\\n' "$*" >>%(log)s
case "$1" in
  enable) echo enabled >%(state)s ;;
  disable) echo disabled >%(state)s ;;
  is-enabled) state=$(cat %(state)s 2>/dev/null || echo disabled); echo "$state"; [ "$state" = enabled ] ;;
  is-active) echo active ;;
esac
exit 0
""" % {"log": SYSTEMCTL_LOG, "state": TIMER_STATE}
    # The sandbox's overlay takes the write.
    os.unlink(standins.SYSTEMCTL)
    with open(standins.SYSTEMCTL, "w") as f:
        f.write(script)
    os.chmod(standins.SYSTEMCTL, 0o755)


def unit_paths():
    return [os.path.join(d, n) for d in UNIT_DIRS for n in UNITS]


def snapshot():
    """Every path of the agent's trees and the unit files: type, mode, owner, names, time of
    change and content digest. The agent log lies in the tree, so it is covered."""
    seen = {}

    def add(path):
        st = os.lstat(path)
        entry = [st.st_mode, st.st_uid, st.st_nlink, st.st_mtime_ns, st.st_ctime_ns]
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                entry.append(hashlib.sha256(f.read()).hexdigest())
        seen[path] = entry

    for root in ROOTS:
        if not os.path.lexists(root):
            continue
        add(root)
        for directory, dirs, files in os.walk(root):
            for name in dirs + files:
                add(os.path.join(directory, name))
    for path in unit_paths():
        if os.path.lexists(path):
            add(path)
    return seen


def save_baseline():
    os.makedirs(BASELINE)
    subprocess.run(["cp", "-a", "/opt/orvexagent", BASELINE + "/opt"], check=True)
    for path in unit_paths():
        if os.path.exists(path):
            shutil.copy2(path, BASELINE + "/" + os.path.basename(path) + "@" + os.path.dirname(path).replace("/", "_"))


def restore_baseline():
    shutil.rmtree("/opt/orvexagent", ignore_errors=True)
    subprocess.run(["cp", "-a", BASELINE + "/opt", "/opt/orvexagent"], check=True)
    for path in unit_paths():
        saved = BASELINE + "/" + os.path.basename(path) + "@" + os.path.dirname(path).replace("/", "_")
        if os.path.exists(saved):
            shutil.copy2(saved, path)
        elif os.path.lexists(path):
            os.unlink(path)
    with open(TIMER_STATE, "w") as f:
        f.write("enabled\n")
    subprocess.run(["hostname", "sandbox-host"], check=True)


def load_pem(name):
    with open(standins.pki(name), "rb") as f:
        return f.read()


def write_certificate(days_from, days_to, other_key=False):
    """agent.pem for the machine's own request (or for another key), signed by the test CA,
    valid from and to the given days from now; the chain stays as the installation stored it."""
    ca_cert = x509.load_pem_x509_certificate(load_pem("ca.pem"))
    ca_key = serialization.load_pem_private_key(load_pem("ca.key"), password=None)
    with open(ETC + "agent.csr", "rb") as f:
        public_key = x509.load_pem_x509_csr(f.read()).public_key()
    if other_key:
        public_key = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
    with open(ETC + ".machine_state") as f:
        machine_id = json.load(f)["MachineID"]
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, machine_id)]))
            .issuer_name(ca_cert.subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .sign(ca_key, hashes.SHA256()))
    with open(ETC + "agent.ca") as f:
        chain = f.read()
    with open(ETC + "agent.pem", "w") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM).decode() + "\n" + chain)


def write_state(machine_id):
    with open(ETC + ".machine_state", "w") as f:
        f.write(json.dumps({"MachineID": machine_id, "Enabled": True, "Name": "sandbox-host",
                            "UpdateChannel": "quality"}, separators=(",", ":")))


def remove_agent():
    shutil.rmtree("/opt/orvexagent")
    for path in unit_paths():
        if os.path.lexists(path):
            os.unlink(path)


def set_timer(state):
    with open(TIMER_STATE, "w") as f:
        f.write(state + "\n")


def append_to_unit():
    with open("/usr/lib/systemd/system/orvex-agent-updater.service", "a") as f:
        f.write("Environment=EXTRA=1\n")


class Backend:
    """The stand-in backend, restarted as a case asks."""

    def __init__(self):
        self.process = None

    def start(self, **config):
        self.stop()
        self.process = standins.start_backend(WORK, dict({"otps": [OTP], "activated": True, "cert_days": 365},
                                                        **config))

    def stop(self):
        standins.stop(self.process)
        self.process = None


# Each case: its name, what it changes on the installed machine, the arguments of the check.
def cases(backend):
    json_check = ["-check", "-json"]
    return [
        ("healthy", lambda: None, json_check),
        ("healthy, human form", lambda: None, ["-check"]),
        ("offline", lambda: None, json_check + ["-offline"]),
        ("not enrolled", remove_agent, json_check),
        ("clone", lambda: write_state(OTHER_ID), json_check),
        ("renamed host", lambda: subprocess.run(["hostname", "renamed-host"], check=True), json_check),
        ("open tree", lambda: os.chmod(ETC, 0o777), json_check),
        ("planted state", lambda: os.chown(ETC + ".machine_state", 1234, 1234), json_check),
        ("certificate expiring in 10 days", lambda: write_certificate(-1, 10), json_check),
        ("certificate expired", lambda: write_certificate(-40, -2), json_check),
        ("certificate for another key", lambda: write_certificate(-1, 300, other_key=True), json_check),
        ("missing unit", lambda: os.unlink("/usr/lib/systemd/system/orvex-agent-updater.timer"), json_check),
        ("timer not enabled", lambda: set_timer("disabled"), json_check),
        ("unit text differs", append_to_unit, json_check),
        ("backend down", backend.stop, json_check),
        ("backend answering 429", lambda: backend.start(script=["/=429"]), json_check),
    ]


def run(installer, args, stdin=""):
    started = time.monotonic()
    proc = subprocess.run([installer] + args, input=stdin.encode(), capture_output=True, timeout=120, cwd="/")
    return {"args": args, "status": proc.returncode, "stdout": proc.stdout.decode(errors="replace"),
            "stderr": proc.stderr.decode(errors="replace"), "elapsed": time.monotonic() - started}


def main(installer, outcome_path):
    os.makedirs(WORK, exist_ok=True)
    os.umask(0o022)
    outcome = {"setup_error": None, "install": None, "cases": []}
    backend = Backend()
    started = []
    try:
        install_systemctl()
        backend.start()
        started.append(standins.start_download_site(WORK, {"updater_program": os.environ["ORVEX_TEST_UPDATER"]}))
        started.append(standins.start_tracker(WORK, {}))
        outcome["install"] = run(installer, ["-otp", OTP, "-uninteractive"])
        save_baseline()
        for name, change, args in cases(backend):
            restore_baseline()
            if backend.process is None:
                backend.start()
            change()
            open(SYSTEMCTL_LOG, "w").close()
            before = snapshot()
            result = run(installer, args)
            after = snapshot()
            result["name"] = name
            result["changed"] = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
            with open(SYSTEMCTL_LOG) as f:
                result["systemctl"] = f.read().splitlines()
            outcome["cases"].append(result)
    except Exception as error:  # reported to the test, which fails with it
        outcome["setup_error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        backend.stop()
        for process in started:
            standins.stop(process)
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/python
"""Enrols this machine with orvexagent-setup, reports an existing enrolment, or removes the agent.

One module run does what would otherwise take several tasks (each a round trip and a Python
start on the machine): the existing-state check, the checksum check, the installer run with
the OTP on its standard input and a time limit, and the checks of what it left behind.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: orvexagent_setup
short_description: Enrol a machine with orvexagent-setup, or remove the agent
description:
  - C(state=present) runs the installer with C(-uninteractive), the OTP on its standard input,
    unless the machine is already enrolled and I(reenrol) is false. With I(probe), it only
    reads the stored machine state, says whether the machine is to be enrolled, and checks
    that what enrolling needs was given.
  - C(state=absent) stops and disables the updater timer, removes both units, reloads systemd
    and removes /opt/orvexagent and the installer. The backend is not told.
options:
  state:
    description: What to do.
    choices: [present, absent]
    default: present
    type: str
  probe:
    description: With C(state=present), only look; nothing changes.
    type: bool
    default: false
  installer:
    description: Path of the installer on the machine.
    type: path
    default: /usr/local/sbin/orvexagent-setup
  sha256:
    description: The installer's SHA-256 from the release's SHA256SUMS; it is not run otherwise.
    type: str
  otp:
    description: The campaign OTP, given to the installer on its standard input only.
    type: str
  otp_given:
    description: With I(probe), whether an OTP will be given (the probe does not see it).
    type: bool
    default: false
  timeout:
    description: Seconds the installer may run before it is stopped.
    type: int
    default: 900
  reenrol:
    description: Enrol a machine that is already enrolled again (a new key and identifier).
    type: bool
    default: false
"""

import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess

from ansible.module_utils.basic import AnsibleModule

STATE_FILE = "/opt/orvexagent/etc/.machine_state"
AGENT_DIR = "/opt/orvexagent"
TIMER = "orvex-agent-updater.timer"
SERVICE = "orvex-agent-updater.service"
UNIT_DIRS = ("/usr/lib/systemd/system", "/etc/systemd/system", "/lib/systemd/system")
WANTS_DIRS = ("/etc/systemd/system/timers.target.wants",)


def read_state():
    """The stored machine state, or {} when there is none or it cannot be read (the installer
    treats those alike)."""
    try:
        with open(STATE_FILE) as f:
            state = json.load(f)
    except (OSError, IOError, ValueError):
        return {}
    return state if isinstance(state, dict) else {}


def systemd_running():
    return os.path.isdir("/run/systemd/system")


def systemctl(module, *args):
    rc, out, err = module.run_command(["systemctl"] + list(args))
    return rc, out.strip(), err.strip()


def timer_enabled(module):
    if not module.get_bin_path("systemctl"):
        return None
    rc, out, _ = systemctl(module, "is-enabled", TIMER)
    return rc == 0 and out == "enabled"


def fail(module, result, msg):
    result.update(msg=msg, outcome="failed")
    module.fail_json(**result)


def describe(state):
    return "machine identifier %s, %s" % (
        state.get("MachineID"), "activated" if state.get("Enabled") else "not yet activated by the backend")


def probe(module):
    state = read_state()
    enrolled = bool(state.get("MachineID"))
    result = dict(changed=False, enrolled=enrolled, machine_id=state.get("MachineID") or None,
                  activated=bool(state.get("Enabled")), enrol=not enrolled or module.params["reenrol"])
    if enrolled:
        result["timer_enabled"] = timer_enabled(module)
        result.update(outcome="already enrolled", msg="already enrolled: %s" % describe(state))
        if result["timer_enabled"] is False:
            module.warn("%s is enrolled but the updater timer is not enabled: an earlier installation did not "
                        "complete; set orvexagent_setup_reenrol to enrol it again" % STATE_FILE)
        if module.params["reenrol"]:
            result["msg"] += "; enrolling it again (orvexagent_setup_reenrol)"
    else:
        result.update(outcome="not enrolled", msg="not enrolled")
    return result


def check_inputs(module, result):
    """What enrolling needs, checked before anything on the machine changes."""
    if not re.match(r"^[0-9a-fA-F]{64}$", module.params["sha256"] or ""):
        fail(module, result, "no SHA-256 for the installer: orvexagent_setup_sha256sums does not list it "
                             "or cannot be read")
    if not (module.params["otp_given"] or module.params["otp"]):
        fail(module, result, "no campaign OTP: set ORVEXAGENT_OTP in the controller's environment, or "
                             "orvexagent_setup_otp")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def error_reason(stdout, stderr):
    """The message of the last error record the installer wrote; else the last line of its
    standard error (a start-up failure or a bad command line writes only there)."""
    reason = None
    for line in stdout.splitlines():
        start = line.find('{"')  # a record may follow a console text on the same line
        if start < 0:
            continue
        try:
            record = json.loads(line[start:])
        except ValueError:
            continue
        if isinstance(record, dict) and record.get("level") == "error" and "msg" in record:
            reason = record["msg"]
    if reason is None:
        lines = [line for line in stderr.splitlines() if line.strip()]
        reason = lines[-1] if lines else "no error record on standard output"
    return reason


def run_installer(module, installer, otp, timeout):
    """Runs the installer in a session of its own; a run beyond the limit is stopped with its
    whole process group. Returns (status or None on time-out, stdout, stderr, CPU seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    process = subprocess.Popen([installer, "-uninteractive"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd="/", start_new_session=True)
    try:
        out, err = process.communicate((otp + "\n").encode(), timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        status = None
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), round(cpu, 3)


def present(module):
    result = probe(module)
    if not result["enrol"]:
        return result
    check_inputs(module, result)
    if module.params["probe"]:
        return result
    if module.check_mode:
        result.update(changed=True, outcome="would be enrolled", msg="would be enrolled (check mode)")
        return result
    p = module.params
    found = sha256_of(p["installer"])
    if found != p["sha256"].lower():
        fail(module, result, "%s does not match SHA256SUMS (SHA-256 %s, expected %s): not run"
                         % (p["installer"], found, p["sha256"]))

    status, out, err, cpu = run_installer(module, p["installer"], p["otp"], p["timeout"])
    result.update(changed=True, exit_status=status, stdout=out, stderr=err, installer_cpu_seconds=cpu)
    if status is None:
        fail(module, result, "orvexagent-setup did not end within %d s and was stopped; last error: %s"
                         % (p["timeout"], error_reason(out, err)))
    if status != 0:
        fail(module, result, "orvexagent-setup failed (exit status %d): %s" % (status, error_reason(out, err)))

    state = read_state()
    result.update(machine_id=state.get("MachineID") or None, activated=bool(state.get("Enabled")),
                  timer_enabled=timer_enabled(module))
    if not state.get("MachineID"):
        fail(module, result, "orvexagent-setup ended with status 0 but %s holds no machine identifier" % STATE_FILE)
    if result["timer_enabled"] is False:
        fail(module, result, "orvexagent-setup ended with status 0 but %s is not enabled" % TIMER)
    result.update(outcome="enrolled", msg="enrolled: %s" % describe(state))
    return result


def absent(module):
    """Stops and disables the timer, removes the units and the agent's files. Only what exists
    is touched, so a second run changes nothing."""
    unit_dirs = []
    for d in UNIT_DIRS:  # /lib is /usr/lib on merged-/usr systems
        if os.path.realpath(d) not in [os.path.realpath(u) for u in unit_dirs]:
            unit_dirs.append(d)
    units = [os.path.join(d, name) for d in unit_dirs for name in (TIMER, SERVICE)
             if os.path.lexists(os.path.join(d, name))]
    links = [os.path.join(d, TIMER) for d in WANTS_DIRS if os.path.lexists(os.path.join(d, TIMER))]
    paths = [p for p in (AGENT_DIR, module.params["installer"]) if os.path.lexists(p)]
    removed = units + links + paths
    result = dict(changed=bool(removed), removed=removed)
    if not removed:
        result.update(outcome="not installed", msg="not installed")
        return result
    result.update(outcome="removed", msg="removed (the backend is not told)")
    if module.check_mode:
        result.update(outcome="would be removed", msg="would be removed (check mode)")
        return result

    def must(*args):
        rc, out, err = systemctl(module, *args)
        if rc != 0:
            fail(module, result, "systemctl %s failed (status %d): %s" % (" ".join(args), rc, err or out))

    running = systemd_running()
    if units and running:
        must("stop", TIMER, SERVICE)
    if any(u.endswith(TIMER) for u in units):
        must("disable", TIMER)  # also works without a running systemd
    for path in units + links:
        if os.path.lexists(path):
            os.unlink(path)
    if units and running:
        must("daemon-reload")
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="present", choices=["present", "absent"]),
            probe=dict(type="bool", default=False),
            installer=dict(type="path", default="/usr/local/sbin/orvexagent-setup"),
            sha256=dict(type="str"),
            otp=dict(type="str", no_log=True),
            otp_given=dict(type="bool", default=False),
            timeout=dict(type="int", default=900),
            reenrol=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    action = {"present": present, "absent": absent}[module.params["state"]]
    module.exit_json(**action(module))


if __name__ == "__main__":
    main()

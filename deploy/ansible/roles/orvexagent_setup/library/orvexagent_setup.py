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
    unless the machine is already enrolled and healthy. With I(probe), it only reads the stored
    machine state, says whether the machine is to be enrolled and why, and checks that what
    enrolling needs was given.
  - A machine enrolled but not provisioned (updater, units or enabled timer missing, or the
    updater's directory, the updater or a staged update open to anyone but root), or holding
    the state of another machine (its stored identifier differs from the one it derives now), is
    enrolled again only with I(repair) or I(reenrol); otherwise it is reported as failed.
  - C(state=absent) stops and disables the updater timer, removes both units, reloads systemd
    and removes /opt/orvexagent, /Applications/orvexagent and the installer. The backend is not
    told.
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
    default: 2700
  reenrol:
    description: Enrol every machine again, healthy ones included (a new key and identifier).
    type: bool
    default: false
  repair:
    description: Enrol again the machines that are enrolled but not provisioned or carry another
      machine's state; healthy ones are left alone.
    type: bool
    default: false
"""

import glob
import hashlib
import json
import os
import re
import resource
import signal
import stat
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.orvexagent_identity import derive_machine_id
from ansible.module_utils.orvexagent_state import STATE_FILE, read_state

AGENT_DIR = "/opt/orvexagent"
COMPANION_DIR = "/Applications/orvexagent"
BIN_DIR = "/opt/orvexagent/bin"
UPDATER = BIN_DIR + "/orvexagent-updater.bin"
STAGED = UPDATER + ".new"
TIMER = "orvex-agent-updater.timer"
SERVICE = "orvex-agent-updater.service"
UNIT_DIRS = ("/usr/lib/systemd/system", "/etc/systemd/system", "/lib/systemd/system")
WANTS_LINK = "/etc/systemd/system/timers.target.wants/" + TIMER
REMEDY_REPAIR = "set orvexagent_setup_repair=true to enrol it again"

# What a terminal would act on (C0 and C1 controls, DEL), line separators, bidirectional
# formatting and lone surrogates: shown as escapes, never passed on raw, as the installer does.
_UNSHOWABLE = re.compile("[\x00-\x1f\x7f-\x9f\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")
_SHORT_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def shown(text):
    """`text` with every character a terminal would act on written as a visible escape."""
    def escape(match):
        c = match.group()
        return _SHORT_ESCAPES.get(c) or ("\\x%02x" % ord(c) if ord(c) < 0x80 else "\\u%04x" % ord(c))
    return _UNSHOWABLE.sub(escape, text)


def redact(text, secret):
    if not secret or not isinstance(text, str):
        return text
    return text.replace(secret, "********")


def systemctl(module, *args):
    rc, out, err = module.run_command(["systemctl"] + list(args))
    return rc, out.strip(), err.strip()


def timer_enabled(module):
    """Whether the timer is enabled: a link to it in a target's .wants directory is what enabling
    leaves, and is read without asking systemd; otherwise systemctl decides (None without one)."""
    for d in unit_dirs():
        if glob.glob(os.path.join(glob.escape(d), "*.wants", TIMER)):
            return True
    if not module.get_bin_path("systemctl"):
        return None
    rc, out, _ = systemctl(module, "is-enabled", TIMER)
    return rc == 0 and out.startswith("enabled")


def unit_dirs():
    """The unit directories, each once (/lib is /usr/lib on merged-/usr systems)."""
    seen, dirs = set(), []
    for d in UNIT_DIRS:
        real = os.path.realpath(d)
        if real not in seen:
            seen.add(real)
            dirs.append(d)
    return dirs


def unit_present(name):
    return any(os.path.isfile(os.path.join(d, name)) for d in unit_dirs()[:2])


def unsafe_updater():
    """Why what the updater's service runs as root is not safe, in words: a bin/ that is not
    root's real directory closed to group and others (anyone could have staged an update there
    for the service to promote), or an updater or staged update that is not root's alone. The
    installer repairs a bin/ like that whenever it starts; until then the machine is not healthy."""
    try:
        st = os.lstat(BIN_DIR)
    except OSError:
        return []
    if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
        return ["the updater directory %s not a real directory" % BIN_DIR]
    if st.st_uid != 0:
        return ["the updater directory %s owned by uid %d" % (BIN_DIR, st.st_uid)]
    problems = []
    if st.st_mode & 0o022:
        problems.append("the updater directory %s writable by group or others" % BIN_DIR)
    for path, what in ((UPDATER, "the updater"), (STAGED, "the staged update")):
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o022 or st.st_nlink != 1:
            problems.append("%s %s not root's alone" % (what, path))
    return problems


def missing_parts(module):
    """What a healthy installation has and this machine lacks, or has unsafe, in words, and
    whether the timer is enabled (None when unknown or its unit is missing)."""
    missing = []
    if not os.path.isfile(UPDATER):
        missing.append("the updater " + UPDATER)
    missing += unsafe_updater()
    for unit in (SERVICE, TIMER):
        if not unit_present(unit):
            missing.append("the unit " + unit)
    enabled = timer_enabled(module) if unit_present(TIMER) else None
    if enabled is False:
        missing.append("the timer not enabled")
    return missing, enabled


def describe(record):
    return "machine identifier %s, %s" % (
        record["MachineID"], "activated" if record["Enabled"] else "not yet activated by the backend")


def probe(module):
    """Reads the machine as it is and says whether it is to be enrolled, and why."""
    p = module.params
    found = read_state()
    record = found["record"]
    derived, derive_note = derive_machine_id()
    stored = record["MachineID"] if record else ""
    result = dict(changed=False, enrolled=bool(stored), stored_machine_id=stored or None,
                  derived_machine_id=derived, machine_id=stored or None,
                  activated=bool(record and record["Enabled"]), state_trusted=found["trusted"])
    if found["note"]:
        result["state_note"] = found["note"]
    if derive_note:
        result["derive_note"] = derive_note
    if not stored:
        why = "the stored state is not trusted (%s)" % found["note"] if found["present"] and found["note"] else None
        result.update(enrol=True, outcome="not enrolled", msg="not enrolled" + ("; " + why if why else ""),
                      why=why or "not enrolled")
        return result
    if derived and derived != stored:
        result.update(outcome="state from another machine",
                      msg="state from another machine: stored machine identifier %s is not this machine's (%s): "
                          "cloned image, new network card or renamed host; %s with a new key"
                          % (stored, derived, REMEDY_REPAIR))
        why = "its state comes from another machine (stored %s, derived %s)" % (stored, derived)
    else:
        missing, result["timer_enabled"] = missing_parts(module)
        result["missing"] = missing
        if missing:
            result.update(outcome="enrolled but not provisioned",
                          msg="enrolled but not provisioned: %s; %s" % (", ".join(missing), REMEDY_REPAIR))
            why = "enrolled but not provisioned: " + ", ".join(missing)
        else:
            result.update(outcome="already enrolled", msg="already enrolled: %s" % describe(record))
            why = None
    repairable = why is not None
    if p["reenrol"]:
        result.update(enrol=True, why=why or "orvexagent_setup_reenrol is set")
    elif repairable and p["repair"]:
        result.update(enrol=True, why=why)
    else:
        result["enrol"] = False
    return result


def fail(module, result, msg, outcome="failed"):
    result.update(msg=redact(msg, module.params["otp"]), outcome=outcome, enrol=False)
    module.fail_json(**result)


def check_inputs(module, result):
    """What enrolling needs, checked before anything on the machine changes."""
    if not re.match(r"^[0-9a-fA-F]{64}$", module.params["sha256"] or ""):
        fail(module, result, "failed: no SHA-256 for the installer: orvexagent_setup_sha256sums does not list it "
                             "or cannot be read")
    if not (module.params["otp_given"] or module.params["otp"]):
        fail(module, result, "failed: no campaign OTP: set ORVEXAGENT_OTP in the controller's environment, or "
                             "orvexagent_setup_otp")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def error_reason(stdout, stderr):
    """The message of the last error record the installer wrote; else the last line of its
    standard error (a start-up failure or a bad command line writes only there). Shown: the
    record's JSON escapes are decoded, and what a peer put in the message (\\u001b) must not
    become a raw escape on the operator's terminal."""
    reason = None
    for line in stdout.splitlines():
        start = line.find('{"')  # a record may follow a console text on the same line
        if start < 0:
            continue
        try:
            record = json.loads(line[start:])
        except ValueError:
            continue
        if isinstance(record, dict) and record.get("level") in ("error", "fatal", "panic") and "msg" in record:
            reason = record["msg"]
    if reason is None:
        lines = [line for line in stderr.splitlines() if line.strip()]
        reason = lines[-1] if lines else "no error record on standard output"
    return shown(reason)


def run_installer(installer, otp, timeout):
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
    p = module.params
    result = probe(module)
    if not result["enrol"]:
        return result
    check_inputs(module, result)
    if p["probe"]:
        return result
    if module.check_mode:
        if result["enrolled"]:
            result.update(changed=True, outcome="would be enrolled again",
                          msg="would be enrolled again (check mode): %s" % result["why"])
        else:
            result.update(changed=True, outcome="would be enrolled", msg="would be enrolled (check mode)")
        return result
    try:
        found = sha256_of(p["installer"])
    except (IOError, OSError) as e:
        fail(module, result, "failed: %s cannot be read: %s" % (p["installer"], e.strerror))
    if found != p["sha256"].lower():
        fail(module, result, "failed: %s does not match SHA256SUMS (SHA-256 %s, expected %s): not run"
                             % (p["installer"], found, p["sha256"]))

    status, out, err, cpu = run_installer(p["installer"], p["otp"], p["timeout"])
    result.update(changed=True, exit_status=status, stdout=redact(out, p["otp"]), stderr=redact(err, p["otp"]),
                  installer_cpu_seconds=cpu)
    if status is None:
        fail(module, result, "timed out: orvexagent-setup did not end within %d s and was stopped; last error: %s"
                             % (p["timeout"], error_reason(out, err)), outcome="timed out")
    if status != 0:
        fail(module, result, "failed: %s (orvexagent-setup exit status %d)" % (error_reason(out, err), status))

    found = read_state()
    record = found["record"]
    stored = record["MachineID"] if record else ""
    result.update(machine_id=stored or None, stored_machine_id=stored or None, enrolled=bool(stored),
                  activated=bool(record and record["Enabled"]), state_trusted=found["trusted"])
    if not stored:
        fail(module, result, "failed: orvexagent-setup ended with status 0 but %s holds no machine identifier%s"
                             % (STATE_FILE, " (%s)" % found["note"] if found["note"] else ""))
    missing, result["timer_enabled"] = missing_parts(module)
    result["missing"] = missing
    if missing:
        fail(module, result, "failed: orvexagent-setup ended with status 0 but the machine is not provisioned: %s"
                             % ", ".join(missing))
    result.update(outcome="enrolled", msg="enrolled: %s" % describe(record))
    return result


def removable(path):
    """None when the path may be removed (absent, a regular file or a link), else why not."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode):
        return None
    return "%s is not a regular file or a symbolic link: not removed" % path


def absent(module):
    """Stops and disables the timer, removes the units, the wants link, the agent's trees and
    the installer, whatever state an earlier run or a half removal left them in. Only what
    exists is touched, so a second run changes nothing."""
    units = [os.path.join(d, name) for d in unit_dirs() for name in (TIMER, SERVICE)
             if os.path.lexists(os.path.join(d, name))]
    links = [WANTS_LINK] if os.path.lexists(WANTS_LINK) else []
    trees = [d for d in (AGENT_DIR, COMPANION_DIR) if os.path.lexists(d)]
    installer = module.params["installer"]
    files = [installer] if os.path.lexists(installer) else []
    present_now = units + links + trees + files
    # What may not be removed (a directory at the installer's path, say) is refused on every
    # run and never counts as a change.
    problems = [why for why in (removable(path) for path in units + links + files) if why]
    to_remove = [path for path in present_now if path in trees or removable(path) is None]
    result = dict(changed=bool(to_remove), removed=[], notes=[])
    if not to_remove:
        if problems:
            fail(module, result, "failed: removal incomplete: " + "; ".join(problems))
        result.update(outcome="not installed", msg="not installed")
        return result
    if module.check_mode:
        result.update(outcome="would be removed", msg="would be removed (check mode)", removed=to_remove)
        return result
    have_systemctl = bool(module.get_bin_path("systemctl"))
    running = os.path.isdir("/run/systemd/system")

    def attempt(*args):
        # A unit systemd does not know ("not loaded", "does not exist") must not stop removal.
        rc, out, err = systemctl(module, *args)
        if rc != 0:
            result["notes"].append("systemctl %s: status %d: %s" % (" ".join(args), rc, err or out))

    if have_systemctl and running and (units or links or trees):
        attempt("stop", TIMER, SERVICE)
    if have_systemctl and any(u.endswith(TIMER) for u in units):
        attempt("disable", TIMER)  # works without a running systemd too
    for path in units + links + files:
        if removable(path) is None and os.path.lexists(path):
            try:
                os.unlink(path)
            except OSError as e:
                problems.append("%s: %s" % (path, e.strerror))
    if have_systemctl and running and (units or links or trees):
        attempt("daemon-reload")  # also forgets units whose files an earlier run removed
    for tree in trees:
        # rm never follows a link and walks a deep tree without recursion limits.
        rc, out, err = module.run_command(["rm", "-rf", "--one-file-system", "--", tree])
        if rc != 0:
            problems.append("%s: %s" % (tree, (err or out).strip()))
    result["removed"] = [path for path in present_now if not os.path.lexists(path)]
    if problems:
        fail(module, result, "failed: removal incomplete: " + "; ".join(problems))
    result.update(outcome="removed", msg="removed (the backend is not told)")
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
            timeout=dict(type="int", default=2700),
            reenrol=dict(type="bool", default=False),
            repair=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    action = {"present": present, "absent": absent}[module.params["state"]]
    module.exit_json(**action(module))


if __name__ == "__main__":
    main()

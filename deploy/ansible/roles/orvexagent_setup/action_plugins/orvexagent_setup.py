"""Enrols one machine with orvexagent-setup, reports an existing enrolment, or removes the agent,
in one task: every step is a shell command on the machine, and every judgement of the machine is
the installer's own (its -check -json and -uninstall -json), never a second copy of its rules.

A task costs the controller a worker process per machine whatever it does, so copy, look, run
and report are one task; each step is one command over the SSH connection (no Python started
on the machine), and a healthy machine that already holds the verified installer costs one:

  present: the installer at its destination is used when its SHA-256 is the one the verified
    SHA256SUMS lists; otherwise the verified file is sent on the command's standard input to a
    temporary file beside the destination and checked against that SHA-256 there. Then
    `-check -json -offline` decides. To enrol, the temporary file takes the destination's place
    and the installer runs with the OTP on its standard input, within a time limit, followed by
    another -check. A temporary file that is not needed is removed (check mode never leaves
    the installer on a machine that did not have it).
  absent: `-uninstall -json` from the verified installer (or, without one, the installer the
    machine holds), then the installer file at its destination (only a regular file or link).

The OTP is read from orvexagent_setup_otp here, never a task argument, and travels only on the
installer's standard input; every text returned is masked. A host where Ansible would write
module files with their arguments to disk (pipelining off) is refused before it is sent.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import shlex
import signal

from ansible import constants as C
from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

MASK = "********"
REMEDY_REPAIR = "set orvexagent_setup_repair=true to enrol it again"
HEALTHY = ("healthy", "degraded")
MARK = "@@orvexagent-setup "
# Outcomes that fail the machine, and those that count as a change.
FAILING = ("failed", "timed out", "enrolled but not provisioned", "state from another machine")
CHANGING = ("enrolled", "removed", "would be enrolled", "would be enrolled again", "would be removed")
# What the updater's service runs as root lives in bin/. A warning there (an open bin/, an updater
# or staged update that is not root's alone) means anyone may have put there what root runs next:
# the installer repairs it when it starts, and until then the machine is not provisioned.
UPDATER_DIR = "/opt/orvexagent/bin"
_NAMES_UPDATER_DIR = re.compile(re.escape(UPDATER_DIR) + r"(?=[/,\s)]|$)")

# What a terminal would act on (C0 and C1 controls, DEL), line separators, bidirectional
# formatting and lone surrogates: shown as escapes, never passed on raw, as the installer does.
_UNSHOWABLE = re.compile("[\x00-\x1f\x7f-\x9f\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")
_SHORT_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}

# Shell functions every step starts with. Each step prints its results as sections ended by a
# line "@@orvexagent-setup WORD [STATUS]"; what the installer writes to standard error stays there.
PRELUDE = r"""
cd / || exit 1
umask 077
mark() { printf '\n@@orvexagent-setup %s\n' "$*"; }
matches() { [ -f "$1" ] && [ ! -L "$1" ] && [ "$(sha256sum <"$1" | cut -c1-64)" = "$sum" ]; }
look() { timeout -k 5 "$limit" "$1" -check -json -offline </dev/null; mark look $?; }
uninstall() { timeout -k 5 "$limit" "$1" -uninstall -json </dev/null; u=$?; mark uninstall $u; return $u; }
own_installer() { [ -f "$dest" ] && [ ! -L "$dest" ] && [ "$(stat -c %u -- "$dest")" = 0 ]; }
leftovers() {
  mark no-installer
  for part in /opt/orvexagent /Applications/orvexagent /usr/lib/systemd/system/orvex-agent-updater.* \
      /etc/systemd/system/orvex-agent-updater.* /etc/systemd/system/timers.target.wants/orvex-agent-updater.timer; do
    if [ -e "$part" ] || [ -L "$part" ]; then mark left "$part"; fi
  done
  if [ -e "$dest" ] && [ ! -f "$dest" ] && [ ! -L "$dest" ]; then mark not-removable; fi
}
drop_dest() {
  if [ -L "$dest" ] || [ -f "$dest" ]; then rm -f -- "$dest" && mark dropped
  elif [ -e "$dest" ]; then mark not-removable
  fi
}
"""
# The installer file sent on standard input, checked, kept at a temporary path beside the
# destination (the same file system, so that it takes its place by a rename).
RECEIVE = r"""
tmp=$(mktemp -- "$(dirname -- "$dest")/.orvexagent-setup.XXXXXX") || exit 3
trap 'rm -f -- "$tmp"' EXIT
cat >"$tmp" || exit 3
matches "$tmp" || { echo "the installer does not match SHA256SUMS: not installed" >&2; exit 4; }
chmod 0700 "$tmp" || exit 3
"""
STEPS = {
    # The destination holds the verified installer: look with it; else say so.
    "probe": 'if [ -n "$sum" ] && matches "$dest"; then look "$dest"; else mark need; fi',
    # The verified installer on standard input: look with it; kept for the run unless told not to.
    "receive": RECEIVE + 'look "$tmp"\nmark copied "$tmp"\n[ "$keep" = 1 ] && trap - EXIT\nexit 0',
    "discard": 'rm -f -- "$tmp"',
    # The OTP on standard input, read by the installer only.
    "run": r"""
if [ -n "$tmp" ]; then
  mv -fT -- "$tmp" "$dest" || { rm -f -- "$tmp"; exit 3; }
fi
matches "$dest" || { echo "$dest does not match SHA256SUMS: not run" >&2; exit 4; }
timeout -k 10 "$run_limit" "$dest" -uninteractive
mark run $?
look "$dest"
""",
    # Removal with the installer at the destination: the verified one, or without a release the
    # machine's own (a root's regular file); otherwise whether anything of the agent is left.
    "remove": r"""
if { [ -n "$sum" ] && matches "$dest"; } || { [ -z "$sum" ] && own_installer; }; then
  uninstall "$dest" && drop_dest
elif [ -n "$sum" ]; then
  mark need
else
  leftovers
fi
""",
    "receive_remove": RECEIVE + 'uninstall "$tmp" && drop_dest',
    # Check mode without a verified release: the machine's own installer looks, else what is left.
    "look_remove_here": 'if own_installer; then look "$dest"; mark dest-file; else leftovers; fi',
    # Check mode: what removal would find.
    "look_remove": RECEIVE + r"""look "$tmp"
if [ -L "$dest" ] || [ -f "$dest" ]; then mark dest-file; elif [ -e "$dest" ]; then mark not-removable; fi""",
}


def shown(text):
    """`text` with every character a terminal would act on written as a visible escape."""
    def escape(match):
        c = match.group()
        return _SHORT_ESCAPES.get(c) or ("\\x%02x" % ord(c) if ord(c) < 0x80 else "\\u%04x" % ord(c))
    return _UNSHOWABLE.sub(escape, text)


def mask(value, secret):
    if not secret:
        return value
    if isinstance(value, str):
        return value.replace(secret, MASK)
    if isinstance(value, dict):
        return dict((k, mask(v, secret)) for k, v in value.items())
    if isinstance(value, list):
        return [mask(v, secret) for v in value]
    return value


def truthy(value):
    return str(value).lower() in ("true", "yes", "1", "on")


def sections(stdout):
    """[(word, argument, text before the mark)] from a step's standard output."""
    found, text = [], []
    for line in stdout.splitlines():
        if line.startswith(MARK):
            word, _, argument = line[len(MARK):].strip().partition(" ")
            found.append((word, argument, "\n".join(text).strip()))
            text = []
        else:
            text.append(line)
    return found


def section(found, word):
    return next(((argument, text) for w, argument, text in found if w == word), None)


def last_lines(text, count=3):
    lines = [line.strip() for line in (text or "").splitlines()
             if line.strip() and not (line.startswith("Shared connection to ") and line.strip().endswith("closed."))]
    return "; ".join(lines[-count:])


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
        if isinstance(record, dict) and record.get("level") in ("error", "fatal", "panic") and "msg" in record:
            reason = record["msg"]
    if reason is None:
        lines = [line for line in stderr.splitlines() if line.strip()]
        reason = lines[-1] if lines else "no error record on standard output"
    return shown(str(reason))


def parse_check(argument, text, stderr):
    """The -check -json object, or raises ValueError naming what the installer said instead."""
    try:
        check = json.loads(text.splitlines()[-1]) if text else None
    except ValueError:
        check = None
    if not isinstance(check, dict) or check.get("status") not in HEALTHY + ("not-enrolled", "broken"):
        raise ValueError("orvexagent-setup -check gave no result (exit status %s): %s"
                         % (argument, last_lines(stderr) or last_lines(text) or "no output"))
    return check


def failed_checks(check, results=("fail",)):
    return ["%s: %s" % (c.get("name"), c.get("detail")) for c in check.get("checks") or []
            if c.get("result") in results]


def runs_as_root(line):
    """Whether a warning of the check is about what the updater's service runs as root."""
    return line.get("name") == "updater" or (
        line.get("name") == "tree" and bool(_NAMES_UPDATER_DIR.search(str(line.get("detail") or ""))))


def unprovisioned(check):
    """Why the machine is not provisioned, in the check's order: its failed checks, and its
    warnings about what runs as root. Empty when it is."""
    return ["%s: %s" % (c.get("name"), c.get("detail")) for c in check.get("checks") or []
            if c.get("result") == "fail" or (c.get("result") == "warn" and runs_as_root(c))]


def describe(state):
    return "machine identifier %s, %s" % (
        state.get("MachineID"), "activated" if state.get("Enabled") else "not yet activated by the backend")


def judge(check, reenrol=False, repair=False):
    """What the installer's check says of the machine: dict(outcome, msg, enrol, why)."""
    status, state = check.get("status"), check.get("state")
    stored, derived = check.get("stored_machine_id"), check.get("derived_machine_id")
    identity = next((c for c in check.get("checks") or [] if c.get("name") == "identity"), {})
    why = None
    problems = unprovisioned(check)
    if status in HEALTHY and state and not problems:
        msg = "already enrolled: " + describe(state)
        warnings = failed_checks(check, ("warn",))
        if warnings:
            msg += " (degraded: %s)" % "; ".join(warnings)
        found = dict(outcome="already enrolled", msg=msg)
    elif not state:
        # Not enrolled, or parts of the agent without a state the installer believes: a run
        # replaces such a state.
        not_believed = [c.get("detail") for c in check.get("checks") or []
                        if c.get("name") == "state" and c.get("result") == "fail"]
        msg = "not enrolled" + ("; state: %s" % not_believed[0] if not_believed else "")
        return dict(outcome="not enrolled", msg=msg, enrol=True, why=msg)
    elif identity.get("result") == "fail" and stored and derived and stored != derived:
        found = dict(outcome="state from another machine",
                     msg="state from another machine: stored machine identifier %s is not this machine's (%s): "
                         "cloned image, new network card or renamed host; %s with a new key"
                         % (stored, derived, REMEDY_REPAIR))
        why = "its state comes from another machine (stored %s, derived %s)" % (stored, derived)
    else:
        problems = "; ".join(problems) or "the check says %s" % status
        found = dict(outcome="enrolled but not provisioned",
                     msg="enrolled but not provisioned: %s; %s" % (problems, REMEDY_REPAIR))
        why = "enrolled but not provisioned: " + problems
    if reenrol:
        found.update(enrol=True, why=why or "orvexagent_setup_reenrol is set")
    elif why and repair:
        found.update(enrol=True, why=why)
    else:
        found["enrol"] = False
    return found


def after_run(status, run_limit, out, err, check):
    """The outcome of an installer run and the check after it: (outcome, msg)."""
    if status in (124, 137):
        return "timed out", ("timed out: orvexagent-setup did not end within %d s and was stopped; last error: %s"
                             % (run_limit, error_reason(out, err)))
    if status != 0:
        return "failed", "failed: %s (orvexagent-setup exit status %d)" % (error_reason(out, err), status)
    problems = unprovisioned(check)
    if check.get("status") in HEALTHY and check.get("state") and not problems:
        return "enrolled", "enrolled: " + describe(check["state"])
    return "failed", ("failed: orvexagent-setup ended with status 0 but the machine is not provisioned: %s"
                      % ("; ".join(problems) or "the check says " + str(check.get("status"))))


def removal(uninstall, found, dest):
    """The outcome of -uninstall -json and of the installer file's removal: (outcome, msg)."""
    problems = ["%s: %s" % (i.get("path"), i.get("reason")) for i in uninstall.get("incomplete") or []]
    if section(found, "not-removable"):
        problems.append("%s is not a regular file or a symbolic link: not removed" % dest)
    if problems:
        return "failed", "failed: removal incomplete: " + "; ".join(problems)
    if uninstall.get("status") == "removed" or section(found, "dropped"):
        retire = uninstall.get("machine_id")
        return "removed", "removed (the backend is not told)" + (
            "; retire machine %s there" % retire if retire else "")
    return "not installed", "not installed"


class Timeout(Exception):
    pass


def pipelining_off_reasons(action):
    """Why Ansible would write module files (with their arguments) to the machine, in words;
    empty when it pipelines."""
    reasons = []
    connection = action._connection
    try:
        enabled = connection.get_option("pipelining")
    except (KeyError, AttributeError, ValueError):
        enabled = action._play_context.pipelining
    if not connection.has_pipelining:
        reasons.append("the %s connection cannot pipeline" % connection.transport)
    elif not (enabled or connection.always_pipeline_modules):
        reasons.append("pipelining is not enabled (ansible_pipelining / ANSIBLE_PIPELINING)")
    if C.DEFAULT_KEEP_REMOTE_FILES:
        reasons.append("ANSIBLE_KEEP_REMOTE_FILES is set")
    if connection.become and connection.become.name == "su":
        reasons.append("become_method su")
    if not reasons and not action._is_pipelining_enabled("new"):
        reasons.append("Ansible turned it off")
    return reasons


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("state", "release", "installer", "dest", "timeout", "task_timeout", "reenrol", "repair"))

    def step(self, name, variables, data=b"\n", seconds=600):
        """Runs one step on the machine as root within `seconds`: (rc, stdout, stderr, sections).
        Standard input is never empty, so that no terminal is asked for."""
        prefix = "".join("%s=%s\n" % (k, shlex.quote(str(v))) for k, v in sorted(variables.items()))

        def expire(signum, frame):
            raise Timeout()

        previous = signal.signal(signal.SIGALRM, expire)
        signal.alarm(max(1, int(seconds)))
        try:
            # Ansible appends "; sleep 0" to the command: it must not end with a line feed.
            done = self._low_level_execute_command((prefix + PRELUDE + STEPS[name]).rstrip(), sudoable=True,
                                                   in_data=data)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
        return done["rc"], done["stdout"], done["stderr"], sections(done["stdout"])

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        host = task_vars.get("inventory_hostname", "")
        otp = ""
        absent = args.get("state", "present") == "absent"
        if not absent:
            otp = self._templar.template(task_vars.get("orvexagent_setup_otp", "")) or ""
        try:
            outcome, msg, extra = self.act(args, absent, otp, bool(self._play_context.check_mode))
        except Timeout:
            outcome, msg, extra = "timed out", "timed out: the machine did not answer within the time limit", {}
        except AnsibleConnectionFailure as e:
            outcome, msg, extra = "failed", "failed: unreachable: %s" % last_lines(str(e)), {}
        except (AnsibleError, OSError) as e:  # sudo's refusal, a release file that cannot be read
            outcome, msg, extra = "failed", "failed: %s" % last_lines(str(e)), {}
        release = args.get("release") or {}
        if not absent and release.get("note"):
            msg = "%s (%s)" % (msg, release["note"])
        if display.verbosity < 1:  # the line and the identifiers; -v shows what the installer said
            extra = dict((k, v) for k, v in extra.items() if k in ("stored_machine_id", "derived_machine_id",
                                                                  "machine_id"))
        result.update(mask(extra, otp))
        failed = outcome in FAILING
        # Shown for every machine, as the report line it is.
        result.update(outcome=outcome, failed=failed, changed=outcome in CHANGING and not failed,
                      msg="%s: %s" % (host, shown(mask(msg, otp))), _ansible_verbose_always=True)
        return result

    def act(self, args, absent, otp, check_mode):
        """(outcome, msg, details) for this machine."""
        release = args.get("release") or {}
        trusted = bool(release.get("trusted"))
        if not absent and not trusted:
            why = release.get("msg") or "release not verified: the release check did not run"
            return "failed", "failed: %s; nothing was copied to or run on this machine" % why, {}
        variables = dict(dest=args.get("dest") or "/usr/local/sbin/orvexagent-setup",
                         sum=(release.get("sha256") or "") if trusted else "",
                         limit=int(args.get("task_timeout") or 600), run_limit=int(args.get("timeout") or 2700),
                         tmp="", keep=0, check=int(check_mode))
        task_limit = variables["limit"] + 30
        if absent:
            return self.remove(args, release, trusted, variables, task_limit, check_mode)

        if otp:
            reasons = pipelining_off_reasons(self)
            if reasons:
                return "failed", (
                    "failed: refused before the OTP was sent: pipelining is off for this host (%s), so Ansible "
                    "would write module files with their arguments to the machine's disk; enable pipelining for "
                    "it (ansible_pipelining=true, become_method sudo, no ANSIBLE_KEEP_REMOTE_FILES)"
                    % ", ".join(reasons)), {}
        rc, out, err, found = self.step("probe", variables, seconds=task_limit)
        if rc != 0 or not found:
            return "failed", "failed: %s" % (last_lines(err) or last_lines(out) or "exit status %d" % rc), {}
        if section(found, "need"):
            variables["keep"] = int(not check_mode)
            data = self.installer_bytes(args)
            rc, out, err, found = self.step("receive", variables, data=data, seconds=task_limit)
            if rc != 0 or not section(found, "copied"):
                return "failed", "failed: the installer could not be put on the machine: %s" % (
                    last_lines(err, 1) or "exit status %d" % rc), {}
            if not check_mode:  # else already gone with the step
                variables["tmp"] = section(found, "copied")[0]
        argument, text = section(found, "look")
        try:
            check = parse_check(argument, text, err)
        except ValueError as e:
            self.discard(variables, task_limit)
            return "failed", "failed: %s" % e, {}
        details = dict(check=check, stored_machine_id=check.get("stored_machine_id"),
                       derived_machine_id=check.get("derived_machine_id"))
        verdict = judge(check, truthy(args.get("reenrol")), truthy(args.get("repair")))
        if not verdict["enrol"]:
            self.discard(variables, task_limit)
            return verdict["outcome"], verdict["msg"], details
        if not otp:
            self.discard(variables, task_limit)
            return "failed", ("failed: no campaign OTP: set ORVEXAGENT_OTP in the controller's environment, or "
                              "orvexagent_setup_otp"), details
        if check_mode:
            self.discard(variables, task_limit)
            if check.get("state"):
                return "would be enrolled again", "would be enrolled again (check mode): %s" % verdict["why"], details
            return "would be enrolled", "would be enrolled (check mode)", details

        run_limit = variables["run_limit"]
        rc, out, err, found = self.step("run", variables, data=(otp + "\n").encode(),
                                        seconds=run_limit + task_limit)
        ran = section(found, "run")
        if ran is None:
            what = "the installer could not be put on the machine: " if rc == 3 else ""
            return "failed", "failed: %s%s" % (what, last_lines(err, 1) or "exit status %d" % rc), details
        argument, text = section(found, "look") or ("", "")
        try:
            after = parse_check(argument, text, "")
        except ValueError:
            after = {}
        details.update(exit_status=int(ran[0]), stdout=ran[1], stderr=err, check_after=after,
                       stored_machine_id=after.get("stored_machine_id"),
                       derived_machine_id=after.get("derived_machine_id", details["derived_machine_id"]))
        outcome, msg = after_run(int(ran[0]), run_limit, ran[1], err, after)
        return outcome, msg, details

    def remove(self, args, release, trusted, variables, task_limit, check_mode):
        if check_mode:
            if trusted:
                rc, out, err, found = self.step("look_remove", variables, data=self.installer_bytes(args),
                                                seconds=task_limit)
            else:
                rc, out, err, found = self.step("look_remove_here", variables, seconds=task_limit)
                if section(found, "no-installer"):
                    if section(found, "not-removable"):
                        return "failed", ("failed: removal incomplete: %s is not a regular file or a symbolic "
                                          "link: not removed" % variables["dest"]), {}
                    if section(found, "left"):
                        return "would be removed", "would be removed (check mode)", {}
                    return "not installed", "not installed", {}
            if rc != 0 or not section(found, "look"):
                return "failed", "failed: the installer could not be put on the machine: %s" % (
                    last_lines(err, 1) or "exit status %d" % rc), {}
            try:
                check = parse_check(*(section(found, "look") + (err,)))
            except ValueError as e:
                return "failed", "failed: %s" % e, {}
            if section(found, "not-removable"):
                return "failed", ("failed: removal incomplete: %s is not a regular file or a symbolic link: "
                                  "not removed" % variables["dest"]), {}
            if check.get("status") == "not-enrolled" and not section(found, "dest-file"):
                return "not installed", "not installed", {}
            return "would be removed", "would be removed (check mode)", {}
        rc, out, err, found = self.step("remove", variables, seconds=task_limit)
        if section(found, "need"):
            rc, out, err, found = self.step("receive_remove", variables, data=self.installer_bytes(args),
                                            seconds=task_limit)
            if rc != 0 and not section(found, "uninstall"):
                return "failed", "failed: removal incomplete: the installer could not be put on the machine: %s" % (
                    last_lines(err, 1) or "exit status %d" % rc), {}
        if section(found, "no-installer"):
            left = [argument for word, argument, _ in found if word == "left"]
            if section(found, "not-removable"):
                left.append(variables["dest"])
            if not left:
                return "not installed", "not installed", {}
            return "failed", ("failed: removal incomplete: no installer to remove the agent with (%s; none at %s): "
                              "%s left; give the role the release to remove it with (orvexagent_setup_installer)"
                              % (release.get("msg") or "no release", variables["dest"], ", ".join(left))), {}
        done = section(found, "uninstall")
        if done is None:
            return "failed", "failed: removal incomplete: %s" % (last_lines(err) or "exit status %d" % rc), {}
        try:
            uninstall = json.loads(done[1].splitlines()[-1])
            if not isinstance(uninstall, dict) or "status" not in uninstall:
                raise ValueError()
        except (ValueError, IndexError):
            return "failed", ("failed: removal incomplete: the installer cannot remove the agent (exit status %s: %s); "
                              "give the role a release that can (orvexagent_setup_installer)"
                              % (done[0], last_lines(err, 1) or last_lines(done[1], 1) or "no output")), {}
        outcome, msg = removal(uninstall, found, variables["dest"])
        return outcome, msg, dict(uninstall=uninstall, machine_id=uninstall.get("machine_id"))

    def discard(self, variables, task_limit):
        if variables.get("tmp"):
            self.step("discard", variables, seconds=task_limit)

    def installer_bytes(self, args):
        with open(args["installer"], "rb") as f:
            return f.read()

"""The report of one machine's run: the outcome of the last task that ran, named after the machine.

The role's earlier tasks never fail a machine (so a failure never stops its wave-mates mid-way);
this filter turns what they registered into one line, "<machine>: <outcome>", and says whether
it counts as failed or changed. A result without the module's outcome (the machine unreachable,
sudo refusing, a crash, a task time-out) is reported with its own cause. A release that was not
verified on the controller fails every machine that was to be enrolled, with the reason; one
installed unsigned on purpose is said so on every such machine's line.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

FAILING = ("failed", "timed out", "enrolled but not provisioned", "state from another machine")
CHANGING = ("enrolled", "removed", "would be enrolled", "would be enrolled again", "would be removed")
MASK = "********"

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


def _text(value):
    return value if isinstance(value, str) else "" if value is None else str(value)


def _cause(result):
    """The cause of a failure that is not the module's own."""
    msg = _text(result.get("msg")).strip()
    for stream in ("module_stderr", "module_stdout"):
        # ssh's own closing notice is not the cause.
        lines = [line.strip() for line in _text(result.get(stream)).splitlines()
                 if line.strip() and not (line.startswith("Shared connection to ") and line.strip().endswith("closed."))]
        if lines and (not msg or msg.startswith("MODULE FAILURE")):
            return lines[-1] if len(lines) == 1 else "; ".join(lines[-3:])
    if "censored" in result and not msg:
        return "the task failed (its output is hidden by no_log)"
    # A command the task ran (the copy's checksum check) says why on its error stream.
    said = [line.strip() for line in _text(result.get("stderr")).splitlines() if line.strip()]
    if said and said[-1] not in msg:
        msg = "%s: %s" % (msg, said[-1]) if msg else said[-1]
    return msg or "the task failed without a message"


def _ran(result):
    return isinstance(result, dict) and result and not result.get("skipped")


def report(probe, copy=None, run=None, host="", otp="", release=None, state="present"):
    """dict(failed, changed, msg) for the machine's results of the release check, probe, copy
    and run tasks."""
    release = release if isinstance(release, dict) else {}
    if state != "absent" and not release.get("trusted"):
        why = _text(release.get("msg")) or "release not verified: the release check did not run"
        return dict(failed=True, changed=False, msg="%s: failed: %s; nothing was copied to or run on this machine"
                                                    % (host, why))
    stage, chosen = None, None
    for name, result in (("run", run), ("copy", copy), ("probe", probe)):
        if _ran(result):
            stage, chosen = name, result
            break
    if chosen is None:
        text, failed, changed = "failed: no task reported on this machine", True, False
    elif chosen.get("unreachable"):
        text, failed, changed = "failed: unreachable: %s" % _cause(chosen), True, False
    elif stage == "copy":
        failed = bool(chosen.get("failed"))
        text = "failed: the installer could not be put on the machine: %s" % _cause(chosen) if failed else \
            "failed: the installer was put on the machine but not run"
        failed, changed = True, False
    elif "outcome" in chosen and "msg" in chosen:
        outcome = chosen["outcome"]
        text = _text(chosen["msg"])
        failed = outcome in FAILING or (bool(chosen.get("failed")) and outcome not in CHANGING)
        changed = outcome in CHANGING
    else:
        text, failed, changed = "failed: %s" % _cause(chosen), True, False
    if state != "absent" and release.get("note"):
        text = "%s (%s)" % (text, release["note"])
    if otp:
        text = text.replace(otp, MASK)
    return dict(failed=failed, changed=changed, msg="%s: %s" % (host, shown(text)))


class FilterModule(object):
    def filters(self):
        return {"orvexagent_setup_report": report}

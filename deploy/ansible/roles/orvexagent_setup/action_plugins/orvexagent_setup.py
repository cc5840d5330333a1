"""Runs the orvexagent_setup module only where its arguments cannot land on the machine's disk.

Without pipelining Ansible writes the module, arguments included, into a file on the machine
before running it. A run that carries the campaign OTP (or a probe announcing one) is therefore
refused on the controller, before anything is sent, wherever pipelining is off. Texts of a
failure that is not the module's own (sudo's refusal, a crash) are kept with the OTP masked.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible import constants as C
from ansible.plugins.action import ActionBase

MASK = "********"


def pipelining_off_reasons(action):
    """Why Ansible would write the module to the machine, in words; empty when it pipelines."""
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


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        otp = args.get("otp") or ""
        carries_otp = bool(otp) or str(args.get("otp_given", False)).lower() in ("true", "yes", "1")
        if args.get("state", "present") == "present" and carries_otp:
            reasons = pipelining_off_reasons(self)
            if reasons:
                result.update(
                    failed=True, outcome="failed", enrol=False,
                    msg="failed: refused before the OTP was sent: pipelining is off for this host (%s), so Ansible "
                        "would write the module with the OTP to the machine's disk; enable pipelining for it "
                        "(ansible_pipelining=true, become_method sudo, no ANSIBLE_KEEP_REMOTE_FILES)"
                        % ", ".join(reasons))
                return result
        result.update(self._execute_module(module_name="orvexagent_setup", module_args=args, task_vars=task_vars))
        return mask(result, otp)

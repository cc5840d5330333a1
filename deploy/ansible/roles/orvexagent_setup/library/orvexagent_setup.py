#!/usr/bin/python
"""The documentation of the orvexagent_setup action: it runs in its action plugin
(action_plugins/orvexagent_setup.py), which drives the machine with shell commands and the
installer's own -check and -uninstall. This module exists for ansible-doc and is never run."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: orvexagent_setup
short_description: Enrol a machine with orvexagent-setup, or remove the agent
description:
  - Puts the verified installer on the machine (its SHA-256 checked there against the verified
    SHA256SUMS; the file already at I(dest) is used when it matches), looks at the machine with
    C(orvexagent-setup -check -json -offline), and with C(state=present) runs
    C(orvexagent-setup -uninteractive) with the OTP on its standard input when the machine is to
    be enrolled; then reports one line, C(<machine>: <outcome>).
  - A machine the check finds enrolled but not healthy, or holding another machine's state, is
    enrolled again only with I(repair) or I(reenrol); otherwise it is reported as failed.
  - C(state=absent) runs C(orvexagent-setup -uninstall -json) and removes the installer file
    at I(dest) (a regular file or a link only). The backend is not told.
  - The OTP is read from the variable orvexagent_setup_otp, never from the task's arguments.
options:
  state:
    description: What to do.
    choices: [present, absent]
    default: present
    type: str
  release:
    description: The result of orvexagent_setup_release (trusted, sha256, note, msg).
    type: dict
    required: true
  installer:
    description: The release's installer file on the controller.
    type: path
    required: true
  dest:
    description: Path of the installer on the machine.
    type: path
    default: /usr/local/sbin/orvexagent-setup
  timeout:
    description: Seconds the installer may run before it is stopped.
    type: int
    default: 2700
  task_timeout:
    description: Seconds every other step on the machine may take.
    type: int
    default: 600
  reenrol:
    description: Enrol every machine again, healthy ones included (a new key and identifier).
    type: bool
    default: false
  repair:
    description: Enrol again the machines that are enrolled but not healthy or carry another
      machine's state; healthy ones are left alone.
    type: bool
    default: false
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    module.fail_json(msg="orvexagent_setup runs in its action plugin")


if __name__ == "__main__":
    main()

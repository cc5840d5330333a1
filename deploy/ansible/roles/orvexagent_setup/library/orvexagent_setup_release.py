#!/usr/bin/python
"""The documentation of the orvexagent_setup_release action: it runs on the controller only,
in its action plugin (action_plugins/orvexagent_setup_release.py), and sends nothing to a
machine. This module exists for ansible-doc and is never run."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: orvexagent_setup_release
short_description: Verify an OrvexAgent release on the controller
description:
  - Checks the detached OpenSSH signature of the release's SHA256SUMS against trusted keys
    (ssh-keygen -Y verify, principal release@orvexagent.example, namespace orvexagent-release),
    then the installer file against its line in the verified list.
  - Never fails the task; the result says whether the release is trusted, why not, and the
    installer's SHA-256 from the verified list.
options:
  installer:
    description: The installer file on the controller.
    type: path
    required: true
  sha256sums:
    description: The release's SHA256SUMS on the controller.
    type: path
    required: true
  signature:
    description: Its signature; SHA256SUMS.sig beside it by default.
    type: path
  trusted_keys:
    description: The trusted release keys, in OpenSSH allowed-signers format.
    type: path
    required: true
  allow_unsigned:
    description: Do not check the signature (the installer is still checked against the list).
    type: bool
    default: false
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    module.fail_json(msg="orvexagent_setup_release runs on the controller, in its action plugin")


if __name__ == "__main__":
    main()

"""Runs the role's module once, as Ansible would on a machine: the arguments as JSON in argv[1]
(with "_check_mode" for a check run); prints the module's JSON result."""

import json
import sys

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

import role_code


def main():
    args = json.loads(sys.argv[1])
    if args.pop("_check_mode", False):
        args["_ansible_check_mode"] = True
    basic._ANSIBLE_ARGS = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))
    role_code.setup_module().main()


if __name__ == "__main__":
    main()

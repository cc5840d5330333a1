#!/usr/bin/python3
"""Writes the identifier the role derives on this machine to $ORVEX_IDENTITY_PROBE_OUT, in the
form libs/linux/testdata/identity_sandbox.sh reads ("identity=<hex>" or "error=<reason>").
Any arguments (the script's test filter) are ignored."""

import os

import role_code

identifier, reason = role_code.identity_utils().derive_machine_id()
with open(os.environ["ORVEX_IDENTITY_PROBE_OUT"], "w") as out:
    out.write(("identity=" + identifier if identifier else "error=" + reason) + "\n")

"""Verifies the release on the controller, once per wave, before anything reaches a machine.

The signature of SHA256SUMS (SHA256SUMS.sig beside it) is checked against the trusted release
keys with ssh-keygen -Y verify, then the installer file against its line in the bytes that were
verified. The result carries that line's SHA-256: the copy and run tasks check the file on each
machine against it, never against a second read of the list. Nothing here fails the task: the
role's report task fails every machine that was to be enrolled, naming the reason, so that a
release that is not ours touches no machine at all.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os
import re
import subprocess

from ansible.plugins.action import ActionBase

PRINCIPAL = "release@orvexagent.example"
NAMESPACE = "orvexagent-release"
MAX_SUMS_BYTES = 1 << 20
UNSIGNED_NOTE = "unsigned release: its signature was not checked"


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "no message"


def check_signature(sums, data, signature, trusted_keys):
    """None when signature is a good signature of data by one of the trusted keys, else why not."""
    if not os.path.isfile(signature):
        return "no signature: %s is missing (an unsigned build? set orvexagent_setup_allow_unsigned=true " \
               "only to install a release you trust without one)" % signature
    if not os.path.isfile(trusted_keys):
        return "the trusted keys file %s is missing (orvexagent_setup_trusted_keys)" % trusted_keys
    try:
        verify = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", trusted_keys, "-I", PRINCIPAL, "-n", NAMESPACE,
                                 "-s", signature], input=data, capture_output=True)
        if verify.returncode == 0:
            return None
        # Only to tell the operator which of the two it is: a signature that does not match the
        # list at all, or a good signature by a key that is not trusted.
        intact = subprocess.run(["ssh-keygen", "-Y", "check-novalidate", "-n", NAMESPACE, "-s", signature],
                                input=data, capture_output=True)
    except OSError as e:
        return "ssh-keygen cannot be run on the controller (%s): install OpenSSH's client, 8.1 or later" % e.strerror
    if intact.returncode == 0:
        key = re.search(r"key (\S+)", intact.stdout.decode("utf-8", "replace"))
        return "%s is signed by a key that is not trusted (%s; the trusted keys are in %s)" % (
            sums, key.group(1) if key else "unknown key", trusted_keys)
    return "the signature %s does not match %s (the list was changed after signing, or the signature is " \
           "damaged: %s)" % (signature, sums, last_line((intact.stderr or verify.stderr).decode("utf-8", "replace")))


def verify_release(installer, sums, signature, trusted_keys, allow_unsigned=False):
    """dict(trusted, signed, sha256, reason): whether installer is the file that the signed
    SHA256SUMS lists, and that line's SHA-256 (lower case) when it is."""
    result = dict(trusted=False, signed=False, sha256="", reason="")
    try:
        with open(sums, "rb") as f:
            data = f.read(MAX_SUMS_BYTES + 1)
    except (IOError, OSError) as e:
        result["reason"] = "the checksum list %s cannot be read: %s" % (sums, e.strerror)
        return result
    if len(data) > MAX_SUMS_BYTES:
        result["reason"] = "the checksum list %s is larger than %d bytes" % (sums, MAX_SUMS_BYTES)
        return result
    if not allow_unsigned:
        why = check_signature(sums, data, signature, trusted_keys)
        if why:
            result["reason"] = why
            return result
        result["signed"] = True
    # Read from the bytes that were verified, never from the file again.
    name = os.path.basename(installer)
    listed = re.findall(br"(?m)^([0-9a-fA-F]{64}) [ *]" + re.escape(name.encode()) + br"\r?$", data)
    if not listed:
        result["reason"] = "%s does not list %s" % (sums, name)
        return result
    expected = listed[-1].decode().lower()
    try:
        found = sha256_of(installer)
    except (IOError, OSError) as e:
        result["reason"] = "the installer %s cannot be read: %s" % (installer, e.strerror)
        return result
    if found != expected:
        result["reason"] = "the installer %s does not match %s (SHA-256 %s, listed %s)" % (
            installer, sums, found, expected)
        return result
    result.update(trusted=True, sha256=expected)
    return result


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("installer", "sha256sums", "signature", "trusted_keys", "allow_unsigned"))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        sums = args["sha256sums"]
        allow_unsigned = str(args.get("allow_unsigned", False)).lower() in ("true", "yes", "1", "on")
        found = verify_release(args["installer"], sums, args.get("signature") or sums + ".sig",
                               args["trusted_keys"], allow_unsigned)
        found["installer"] = args["installer"]
        if not found["trusted"]:
            found["msg"] = "release not verified: %s" % found["reason"]
        elif found["signed"]:
            found["msg"] = "release verified: %s is signed by a trusted key and lists %s" % (
                sums, os.path.basename(args["installer"]))
        else:
            found["msg"] = "%s: %s matches %s" % (UNSIGNED_NOTE, os.path.basename(args["installer"]), sums)
            result["warnings"] = ["installing an unsigned release (orvexagent_setup_allow_unsigned): its "
                                  "signature was not checked"]
        found["note"] = UNSIGNED_NOTE if found["trusted"] and not found["signed"] else ""
        result.update(found, changed=False)
        return result

"""The machine identifier this machine derives now, computed the way the installer computes it:
SHA-256 (lower-case hex) over the trimmed machine-id, the output of the address pipeline and the
kernel's node name. A stored identifier that differs means the state came from another machine
(a cloned image, a new network card or a renamed host)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os
import subprocess

MACHINE_ID_FILES = ("/var/lib/dbus/machine-id", "/etc/machine-id")
# The text must stay exactly as the installer runs it: its output feeds the identifier.
ADDRESS_PIPELINE = (
    "nickname=$(ip r | grep default | awk '{print $5}'); ip -r link show $nickname | grep -o -E "
    "'([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}' | grep -v -E 'ff:ff:ff:ff:ff:ff'")
ADDRESS_PIPELINE_LIMIT = 45

_SPACES = frozenset([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F,
                     0x3000] + list(range(0x2000, 0x200B)))


def _rune(chunk):
    """The character the 1 to 3 bytes form (lead and continuation bits only, as the installer
    checks them), or -1."""
    n = len(chunk)
    if n == 1:
        return chunk[0] if chunk[0] < 0x80 else -1
    if n == 2 and chunk[0] & 0xE0 == 0xC0 and chunk[1] & 0xC0 == 0x80:
        return ((chunk[0] & 0x1F) << 6) | (chunk[1] & 0x3F)
    if n == 3 and chunk[0] & 0xF0 == 0xE0 and chunk[1] & 0xC0 == 0x80 and chunk[2] & 0xC0 == 0x80:
        return ((chunk[0] & 0x0F) << 12) | ((chunk[1] & 0x3F) << 6) | (chunk[2] & 0x3F)
    return -1


def _space_length(data, from_end):
    for n in range(1, min(3, len(data)) + 1):
        r = _rune(data[-n:] if from_end else data[:n])
        if r >= 0:
            return n if r in _SPACES else 0
    return 0


def trim_machine_id(data):
    """Line feeds first, then any white space, from both ends."""
    data = data.strip(b"\n")
    while _space_length(data, False):
        data = data[_space_length(data, False):]
    while _space_length(data, True):
        data = data[:-_space_length(data, True)]
    return data


def derive_machine_id(machine_id_files=MACHINE_ID_FILES):
    """(identifier, None), or (None, reason) where the installer could not derive one either."""
    content, reason = None, None
    for path in machine_id_files:
        try:
            with open(path, "rb") as f:
                content = f.read()
            break
        except (IOError, OSError) as e:
            reason = "machine-id: %s: %s" % (path, e.strerror)
    if content is None:
        return None, reason
    try:
        run = subprocess.Popen(["/bin/bash", "-c", ADDRESS_PIPELINE], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/", start_new_session=True)
    except OSError as e:
        return None, "address pipeline: %s" % e.strerror
    try:
        out, err = run.communicate(timeout=ADDRESS_PIPELINE_LIMIT)
    except subprocess.TimeoutExpired:
        run.kill()
        run.communicate()
        return None, "address pipeline: no answer within %d s" % ADDRESS_PIPELINE_LIMIT
    if run.returncode != 0:
        return None, "address pipeline: %s" % ("exit status %d" % run.returncode if run.returncode > 0
                                                else "signal %d" % -run.returncode)
    # Anything on the error stream makes the installer use no address text at all.
    addresses = b"" if err else out
    node = os.uname()[1].encode("utf-8", "surrogateescape")
    return hashlib.sha256(trim_machine_id(content) + addresses + node).hexdigest(), None

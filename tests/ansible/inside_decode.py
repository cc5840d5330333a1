"""Inside a sandbox (fresh /opt): writes each form as the state file and reads it back twice,
with the installer's -show-info and with the role's reader. Prints {name: [installer, role]},
each the record in the installer's plain form, or null when no state was read.

    sandbox-run -- python3 inside_decode.py INSTALLER FORMS.json"""

import json
import os
import subprocess
import sys

import role_code

STATE_FILE = "/opt/orvexagent/etc/.machine_state"


def installer_view(installer):
    shown = subprocess.run([installer, "-show-info", "-uninteractive"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    lines = shown.stdout.decode("utf-8", "surrogateescape").split("\n")
    if not lines[0].startswith("Current OrvexAgent Setup Version"):
        raise SystemExit("unexpected -show-info output: %r %r" % (shown.stdout, shown.stderr))
    return lines[1] if len(lines) > 1 and lines[1].startswith("{") else None


def main():
    installer, forms_path = sys.argv[1], sys.argv[2]
    with open(forms_path) as f:
        forms = json.load(f)
    state = role_code.state_utils()
    os.makedirs(os.path.dirname(STATE_FILE), mode=0o755, exist_ok=True)
    seen = {}
    for name, hex_content in forms.items():
        with open(STATE_FILE, "wb") as f:
            f.write(bytes.fromhex(hex_content))
        os.chmod(STATE_FILE, 0o600)
        read = state.read_state(STATE_FILE)
        role = state.plain_text(read["record"]) if read["trusted"] else None
        seen[name] = [installer_view(installer), role]
    json.dump(seen, sys.stdout)


if __name__ == "__main__":
    main()

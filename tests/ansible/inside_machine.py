"""Inside a sandbox (fresh /opt, /Applications and /run; the root an overlay whose writes land
in a tmpfs): sets up each case's machine with shell code, runs the role's module or reader on
it, and prints what happened as JSON.

    sandbox-run -- python3 inside_machine.py CASES.json"""

import json
import os
import subprocess
import sys

import role_code

HERE = os.path.dirname(os.path.abspath(__file__))

# systemctl as systemd answers for units it does not know: stop fails with status 5 ("not
# loaded"), disable with status 1 when the unit file is gone. Every call is recorded.
SYSTEMCTL = r"""#!/bin/sh
echo "$*" >>/run/systemctl.calls
verb=$1; shift
has_file() { [ -f /usr/lib/systemd/system/$1 ] || [ -f /etc/systemd/system/$1 ]; }
case $verb in
  stop) for u in "$@"; do [ -e /run/active.$u ] && rm -f /run/active.$u && continue
          has_file $u || { echo "Failed to stop $u: Unit $u not loaded." >&2; st=5; }; done; exit ${st:-0} ;;
  disable) has_file $1 || { echo "Failed to disable unit: Unit file $1 does not exist." >&2; exit 1; }
           rm -f /etc/systemd/system/timers.target.wants/$1 ;;
  enable) has_file $1 || exit 1; mkdir -p /etc/systemd/system/timers.target.wants
          ln -sf /usr/lib/systemd/system/$1 /etc/systemd/system/timers.target.wants/$1 ;;
  is-enabled) has_file $1 || { echo "Failed to get unit file state for $1: No such file or directory" >&2; exit 1; }
              [ -L /etc/systemd/system/timers.target.wants/$1 ] && { echo enabled; exit 0; }; echo disabled; exit 1 ;;
esac
exit 0
"""

# Shell helpers the cases' setup code uses.
HELPERS = r"""
set -e
unit_files() { mkdir -p /usr/lib/systemd/system; echo '[Service]' >/usr/lib/systemd/system/orvex-agent-updater.service
  printf '[Timer]\nOnCalendar=daily\n[Install]\nWantedBy=timers.target\n' >/usr/lib/systemd/system/orvex-agent-updater.timer; }
agent_tree() { mkdir -p /opt/orvexagent/etc /opt/orvexagent/bin /opt/orvexagent/log /Applications/orvexagent/log
  echo updater >/opt/orvexagent/bin/orvexagent-updater.bin; echo log >/Applications/orvexagent/log/a.log; }
state() { printf '%s' "$1" >/opt/orvexagent/etc/.machine_state; chmod 600 /opt/orvexagent/etc/.machine_state; }
installer() { mkdir -p /usr/local/sbin; echo binary >/usr/local/sbin/orvexagent-setup; chmod 700 /usr/local/sbin/orvexagent-setup; }
full_install() { agent_tree; unit_files; systemctl enable orvex-agent-updater.timer; touch /run/active.orvex-agent-updater.timer; installer; }
"""

# Paths next to the agent's that no removal may touch.
BYSTANDERS = ["/opt/other/keep", "/Applications/other/keep", "/etc/systemd/system/other.timer", "/srv/keep/file",
              "/usr/local/sbin/other-tool"]


def prepare_machine():
    with open("/usr/bin/systemctl", "w") as f:
        f.write(SYSTEMCTL)
    os.chmod("/usr/bin/systemctl", 0o755)
    os.makedirs("/run/systemd/system", exist_ok=True)


def reset_machine():
    subprocess.run(["rm", "-rf", "/opt/orvexagent", "/Applications/orvexagent", "/usr/local/sbin/orvexagent-setup",
                    "/usr/lib/systemd/system/orvex-agent-updater.service", "/run/systemctl.calls",
                    "/usr/lib/systemd/system/orvex-agent-updater.timer", "/srv/keep", "/run/active.orvex-agent-updater.timer",
                    "/etc/systemd/system/orvex-agent-updater.timer", "/etc/systemd/system/orvex-agent-updater.service",
                    "/etc/systemd/system/timers.target.wants/orvex-agent-updater.timer"], check=True)
    for path in BYSTANDERS:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("keep\n")


def shell(code):
    done = subprocess.run(["bash", "-c", HELPERS + code], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("setup failed: %s\n%s" % (code, done.stderr))


def run_module(args):
    done = subprocess.run([role_code.PYTHON, os.path.join(HERE, "run_module.py"), json.dumps(args)], cwd=HERE,
                          capture_output=True, text=True, timeout=120)
    try:
        return json.loads(done.stdout)
    except ValueError:
        return {"crashed": done.stdout + done.stderr}


def calls():
    try:
        with open("/run/systemctl.calls") as f:
            return f.read().splitlines()
    except OSError:
        return []


def run_case(case):
    reset_machine()
    if case.get("derived_state"):  # a state file holding this machine's own identifier
        derived, _ = role_code.identity_utils().derive_machine_id()
        case["setup"] = case["setup"].replace("DERIVED", derived)
    shell(case["setup"])
    seen = {}
    if case["kind"] == "read":
        seen["read"] = role_code.state_utils().read_state()
    else:
        seen["runs"] = [run_module(case["args"]) for _ in range(case.get("runs", 1))]
    seen["calls"] = calls()
    seen["exists"] = dict((p, os.path.lexists(p)) for p in case.get("paths", []) + BYSTANDERS)
    return seen


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    prepare_machine()
    json.dump(dict((name, run_case(case)) for name, case in cases.items()), sys.stdout)


if __name__ == "__main__":
    main()

"""Inside a sandbox: runs site.yml with a local connection (each inventory name is this same
sandbox machine) against the stand-in installer, once per case, and prints each run's output,
status and leftovers as JSON.

    sandbox-run --bind WORK -- python3 inside_play.py CASES.json WORK"""

import json
import os
import shutil
import subprocess
import sys
import time

import role_code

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

PLAYBOOK = os.path.join(role_code.SOURCE_DIR, "deploy", "ansible", "site.yml")
OTP = "campaign-otp-51c9e"


def run_case(case, work):
    for path in ("/opt/orvexagent", "/usr/local/sbin/orvexagent-setup", "/root/.ansible", work + "/ah",
                 work + "/remote", "/etc/systemd/system/timers.target.wants/orvex-agent-updater.timer",
                 "/usr/lib/systemd/system/orvex-agent-updater.service", "/usr/lib/systemd/system/orvex-agent-updater.timer"):
        subprocess.run(["rm", "-rf", path], check=True)
    with open("/etc/standin-mode", "w") as f:
        f.write(case.get("mode", "ok"))
    installer = os.path.join(work, "orvexagent-setup")
    shutil.copy(os.path.join(role_code.HERE, "standin-setup"), installer)
    sums = subprocess.run(["sha256sum", "orvexagent-setup"], cwd=work, capture_output=True, text=True, check=True)
    with open(os.path.join(work, "SHA256SUMS"), "w") as f:
        f.write(sums.stdout)
    signature = os.path.join(work, "SHA256SUMS.sig")
    if os.path.exists(signature):
        os.unlink(signature)
    if case.get("signed", True):
        subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", os.path.join(work, "release-key"), "-n",
                        "orvexagent-release", os.path.join(work, "SHA256SUMS")], check=True, capture_output=True)
    inventory = os.path.join(work, "inventory")
    with open(inventory, "w") as f:
        f.write("[orvexagent]\n%s\n[orvexagent:vars]\nansible_connection=local\n"
                "ansible_python_interpreter=/usr/bin/python3\n" % "\n".join(case["hosts"]))
    env = dict(os.environ, ANSIBLE_HOME=work + "/ah", ANSIBLE_NOCOLOR="1", ORVEXAGENT_OTP=OTP,
               ANSIBLE_LOCAL_TEMP=work + "/ah/tmp", ANSIBLE_REMOTE_TEMP=work + "/remote", **case.get("env", {}))
    command = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", "orvexagent_setup_installer=" + installer,
               "-e", "orvexagent_setup_trusted_keys=" + os.path.join(work, "allowed_signers")]
    if "before" in case:  # a run that puts the machine into the case's state first
        subprocess.run(command + case["before"], env=env, capture_output=True, timeout=600, check=True)
    started = time.time()
    done = subprocess.run(command + case.get("args", []), env=env, capture_output=True, text=True, timeout=600)
    seconds = time.time() - started
    # The OTP must be in no file the run left on the machine: module files, the installer's tree.
    found = subprocess.run(["grep", "-rlsF", OTP, work + "/remote", "/opt", "/usr/local/sbin", "/root/.ansible"],
                           capture_output=True, text=True)
    return {"status": done.returncode, "output": done.stdout + done.stderr, "seconds": round(seconds, 1),
            "otp_files": found.stdout.split(), "installer_copied": os.path.exists("/usr/local/sbin/orvexagent-setup"),
            "agent_left": os.path.exists("/opt/orvexagent"),
            "temporary_files": [n for n in os.listdir("/usr/local/sbin") if n.startswith(".orvexagent-setup")]}


def release_key(work):
    """A release key made for this run (never the project's) and the trusted keys naming it."""
    key = os.path.join(work, "release-key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    with open(key + ".pub") as f:
        public = f.read()
    with open(os.path.join(work, "allowed_signers"), "w") as f:
        f.write('release@orvexagent.example namespaces="orvexagent-release" ' + public)


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    release_key(sys.argv[2])
    with open("/usr/bin/systemctl", "w") as f:
        f.write(SYSTEMCTL)
    os.chmod("/usr/bin/systemctl", 0o755)
    os.makedirs("/run/systemd/system", exist_ok=True)
    json.dump(dict((name, run_case(case, sys.argv[2])) for name, case in cases.items()), sys.stdout)


if __name__ == "__main__":
    main()

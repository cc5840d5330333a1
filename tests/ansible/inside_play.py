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
import inside_machine

PLAYBOOK = os.path.join(role_code.SOURCE_DIR, "deploy", "ansible", "site.yml")
OTP = "campaign-otp-51c9e"


def run_case(case, work):
    for path in ("/opt/orvexagent", "/usr/local/sbin/orvexagent-setup", "/root/.ansible", work + "/ah",
                 work + "/remote"):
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
    started = time.time()
    done = subprocess.run(["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", "orvexagent_setup_installer=" + installer,
                           "-e", "orvexagent_setup_trusted_keys=" + os.path.join(work, "allowed_signers")]
                          + case.get("args", []), env=env, capture_output=True, text=True, timeout=600)
    seconds = time.time() - started
    # The OTP must be in no file the run left on the machine: module files, the installer's tree.
    found = subprocess.run(["grep", "-rlsF", OTP, work + "/remote", "/opt", "/usr/local/sbin", "/root/.ansible"],
                           capture_output=True, text=True)
    return {"status": done.returncode, "output": done.stdout + done.stderr, "seconds": round(seconds, 1),
            "otp_files": found.stdout.split(), "installer_copied": os.path.exists("/usr/local/sbin/orvexagent-setup")}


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
    inside_machine.prepare_machine()
    json.dump(dict((name, run_case(case, sys.argv[2])) for name, case in cases.items()), sys.stdout)


if __name__ == "__main__":
    main()

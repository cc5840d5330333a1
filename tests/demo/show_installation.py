"""Inside the sandbox: one complete installation shown as an administrator sees it, then the
machine it leaves behind and what the stand-ins received.

    /usr/bin/python3 tests/demo/show_installation.py INSTALLER TEST_UPDATER
"""

import json
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import standins  # noqa: E402

WORK = "/run/demo"
OTP = "DEMO-CAMPAIGN-OTP"
UNITS = ["/usr/lib/systemd/system/orvex-agent-updater.service", "/usr/lib/systemd/system/orvex-agent-updater.timer"]


def heading(text):
    print("\n\033[1m==== %s\033[0m" % text, flush=True)


def show_tree(top):
    for directory, dirs, files in os.walk(top):
        dirs.sort()
        for path in [directory] + [os.path.join(directory, f) for f in sorted(files)]:
            st = os.lstat(path)
            print("%s %04o %8d  %s%s" % (stat.filemode(st.st_mode), st.st_mode & 0o7777, st.st_size, path,
                                         "/" if os.path.isdir(path) else ""))


def show_backend_requests():
    with open(os.path.join(WORK, "backend-requests.jsonl")) as f:
        for line in f:
            request = json.loads(line)
            headers = {k: v for k, v in request["headers"] if k in ("User-Agent", "Authorization", "Content-Type")}
            print("%s %s" % (request["method"], request["path"]))
            for name, value in headers.items():
                print("    %s: %s" % (name, value))
            if request["body"]:
                body = json.loads(request["body"])
                body["csr"] = body["csr"][:64] + "...(%d bytes)" % len(body["csr"])
                print("    body: " + json.dumps(body))


def show_reports():
    listing = subprocess.run([standins.PYTHON, os.path.join(standins.STANDINS, "read_envelopes.py"),
                              os.path.join(WORK, "envelopes")], stdout=subprocess.PIPE, check=True)
    reports = json.loads(listing.stdout)
    if not reports:
        print("(none: nothing went wrong)")
    for report in reports:
        event = report["event"] or {}
        print(json.dumps({key: event.get(key) for key in ("level", "message", "logentry", "timestamp", "tags", "extra")
                          if key in event}, indent=2))


def main(installer, updater):
    os.makedirs(WORK, exist_ok=True)
    os.umask(0o022)
    started = [
        standins.start_backend(WORK, {"otps": [OTP], "activated": True}),
        standins.start_download_site(WORK, {"updater_program": updater}),
        standins.start_tracker(WORK, {}),
    ]
    systemctl_log = standins.install_recording_systemctl(WORK, {})
    env = dict(os.environ, PATH="/usr/local/sbin:" + os.environ.get("PATH", ""))
    os.makedirs("/usr/local/sbin", exist_ok=True)
    subprocess.run(["cp", installer, "/usr/local/sbin/orvexagent-setup"], check=True)
    try:
        heading("Console of: orvexagent-setup -uninteractive -otp %s" % OTP)
        status = subprocess.run(["orvexagent-setup", "-uninteractive", "-otp", OTP], env=env,
                                stdin=subprocess.DEVNULL).returncode
        print("\n(exit status %d)" % status)

        heading("The agent's tree (mode, size, path)")
        show_tree("/opt/orvexagent")
        show_tree("/Applications/orvexagent")
        heading("State file /opt/orvexagent/etc/.machine_state")
        with open("/opt/orvexagent/etc/.machine_state") as f:
            print(f.read())
        for unit in UNITS:
            heading("Unit " + unit)
            with open(unit) as f:
                print(f.read())
        heading("systemctl calls (recorded; this sandbox has no running systemd)")
        with open(systemctl_log) as f:
            print(f.read(), end="")
        heading("Requests the backend received")
        show_backend_requests()
        heading("Reports the error tracker received")
        show_reports()

        heading("Console of a second run with a refused OTP: orvexagent-setup -uninteractive -otp WRONG")
        status = subprocess.run(["orvexagent-setup", "-uninteractive", "-otp", "WRONG"], env=env,
                                stdin=subprocess.DEVNULL).returncode
        print("\n(exit status %d)" % status)
        heading("Reports the error tracker received (now with the machine's tags)")
        show_reports()
    finally:
        for process in started:
            standins.stop(process)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

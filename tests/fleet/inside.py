"""Runs the fleet rollout inside the test sandbox (tests/sandbox/sandbox-run) and writes what
every run and every machine showed to OUTCOME.json, for test_fleet.py to check:

    /usr/bin/python3 tests/fleet/inside.py PLAN.json OUTCOME.json

PLAN: installer and sums (the release file and its SHA256SUMS), otp, count (machines).
The fleet: m01..m(count-3) well; then one machine with a wrong OTP, one whose download site
answers 404 for the updater, one given an installer that does not match SHA256SUMS. The
backend activates the even machines before they enrol. The runs, in order:
  check      --check on every machine
  first      every machine, /proc/*/cmdline sampled meanwhile
  second     the well machines again
  change     m01..m03 removed (orvexagent_setup_state: absent), m04 enrolled again (-vvv,
             pipelining off in ansible.cfg)
  unchanged  m01..m03 removed again
and last the cloud-init recipe's files and commands on m01.
"""

import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import urllib.request

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import fleet as fleet_module  # noqa: E402
import standins  # noqa: E402

WORK = "/run/fleet"
WRONG_OTP = "wrong-campaign-otp"
NOT_FOUND_SITE = "127.0.0.13"
UPDATER = "#!/bin/sh\necho 'first update done'\n"
STATE_FILE = "/opt/orvexagent/etc/.machine_state"
UNITS = ["/usr/lib/systemd/system/orvex-agent-updater.service", "/usr/lib/systemd/system/orvex-agent-updater.timer",
         "/etc/systemd/system/orvex-agent-updater.service", "/etc/systemd/system/orvex-agent-updater.timer"]
INSTALLER_DEST = "/usr/local/sbin/orvexagent-setup"
CLOUD_INIT = os.path.join(HERE, "..", "..", "deploy", "cloud-init", "user-data.yaml")


def roles(count):
    names = ["m%02d" % i for i in range(1, count + 1)]
    return {"well": names[:-3], "wrong_otp": [names[-3]], "missing_updater": [names[-2]],
            "bad_checksum": [names[-1]]}


def start_standins(work):
    os.makedirs(work, exist_ok=True)
    updater = os.path.join(work, "updater.sh")
    with open(updater, "w") as f:
        f.write(UPDATER)
    os.chmod(updater, 0o755)
    started = [standins.start_backend(work, {"otps": [PLAN["otp"]]}),
               standins.start_download_site(work, {"updater_program": updater}),
               standins.start_tracker(work, {})]
    # The second download site: its root answers, the updater is missing.
    empty = os.path.join(work, "empty-site")
    os.makedirs(empty)
    site = standins._spawn([os.path.join(standins.STANDINS, "nginx", "start-nginx"), os.path.join(work, "nginx-404"),
                            empty, NOT_FOUND_SITE + ":443", standins.pki("download.pem"), standins.pki("download.key")],
                           os.path.join(work, "nginx-404.out"))
    standins.wait_for_port(NOT_FOUND_SITE, process=site)
    return started + [site]


def activate(identifier):
    context = ssl.create_default_context(cafile=standins.pki("ca.pem"))
    request = urllib.request.Request("https://api.orvexagent.example/_control/activate/" + identifier, method="POST")
    urllib.request.urlopen(request, context=context, timeout=10).read()


def backend_requests(work):
    path = os.path.join(work, "backend-requests.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def snapshot(machine):
    calls = machine.read("/run/systemctl.calls") or ""
    return {
        "state": machine.read(STATE_FILE),
        "key": machine.read("/opt/orvexagent/etc/agent.key"),
        "certificate": machine.read("/opt/orvexagent/etc/agent.pem"),
        "agent_dir": machine.exists("/opt/orvexagent"),
        "units": [u for u in UNITS if machine.exists(u)],
        "timer_link": machine.exists("/etc/systemd/system/timers.target.wants/orvex-agent-updater.timer"),
        "installer": machine.exists(INSTALLER_DEST),
        "systemctl": calls.splitlines(),
        "enabled": sorted(os.listdir(machine.path("/run/systemctl.state/enabled")))
        if machine.exists("/run/systemctl.state/enabled") else [],
    }


def files_of(fleet, machine):
    """Every file the machine wrote, with its size and modification time."""
    found = {}
    for path in fleet.file_paths(machine):
        try:
            st = os.lstat(path)
        except OSError:
            continue
        found[os.path.relpath(path, machine.dir)] = [st.st_size, st.st_mtime_ns]
    return found


def changed_files(before, after):
    return sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))


def files_containing(fleet, secret):
    hits = []
    for machine in fleet.machines:
        for path in fleet.file_paths(machine):
            try:
                with open(path, "rb") as f:
                    if secret in f.read():
                        hits.append(path)
            except OSError:
                pass
    return hits


def first_boot(machine, work):
    """Does what cloud-init does with the recipe's user data on the machine: writes its files,
    then runs its commands with sh, the installer fetched from the download site."""
    with open(CLOUD_INIT) as f:
        text = f.read()
    shutil.copyfile(PLAN["installer"], os.path.join(work, "download-root", "orvexagent-setup"))
    with open(PLAN["installer"], "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    text = (text.replace("REPLACE-WITH-THE-CAMPAIGN-OTP", PLAN["otp"]).replace("REPLACE-WITH-THE-SHA256", digest)
            .replace("https://releases.example.net/orvexagent/", "https://download.orvexagent.example/"))
    config = yaml.safe_load(text)
    for item in config["write_files"]:
        path = machine.path(item["path"])
        with open(path, "w") as f:
            f.write(item["content"])
        os.chown(path, 0, 0)
        os.chmod(path, int(item["permissions"], 8))
    done = subprocess.run(["nsenter", "--target", str(machine.root_pid()), "--mount", "--uts", "--root", "--wd",
                           "sh", "-c", "\n".join(config["runcmd"])],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    return {"status": done.returncode, "output": done.stdout + done.stderr, "state": machine.read(STATE_FILE),
            "otp_file": [item["path"] for item in config["write_files"] if machine.exists(item["path"])]}


def main(plan_path, outcome_path):
    global PLAN
    with open(plan_path) as f:
        PLAN = json.load(f)
    outcome = {"setup_error": None, "runs": {}, "machines": {}}
    started, fleet = [], None
    try:
        os.makedirs(WORK)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "fleet", WORK], check=True)
        started = start_standins(os.path.join(WORK, "standins"))
        groups = roles(PLAN["count"])
        missing = groups["missing_updater"][0]
        fleet = fleet_module.Fleet(os.path.join(WORK, "fleet"), PLAN["count"], host_overrides={
            missing: {"download.orvexagent.example": NOT_FOUND_SITE}})
        fleet.start()
        outcome["identifiers"] = {m.name: m.identifier for m in fleet.machines}
        activated = [m.name for i, m in enumerate(fleet.machines) if i % 2 == 1]
        for name in activated:
            activate(fleet.machine(name).identifier)
        outcome["activated"] = activated

        # The release file as given, and a copy that differs from it in one byte.
        release = os.path.join(WORK, "release")
        tampered = os.path.join(WORK, "tampered")
        os.makedirs(release)
        os.makedirs(tampered)
        shutil.copy2(PLAN["installer"], os.path.join(release, "orvexagent-setup"))
        shutil.copy2(PLAN["sums"], os.path.join(release, "SHA256SUMS"))
        with open(os.path.join(tampered, "orvexagent-setup"), "wb") as out, open(PLAN["installer"], "rb") as f:
            data = bytearray(f.read())
            data[-1] ^= 0xFF
            out.write(data)
        bad = groups["bad_checksum"][0]
        fleet_vars = {"orvexagent_setup_installer": os.path.join(release, "orvexagent-setup")}
        fleet.write_inventory(groups, {
            groups["wrong_otp"][0]: {"orvexagent_setup_otp": WRONG_OTP},
            bad: {"orvexagent_setup_installer": os.path.join(tampered, "orvexagent-setup"),
                  "orvexagent_setup_sha256sums": os.path.join(release, "SHA256SUMS")},
        }, fleet_vars)
        env = {"ORVEXAGENT_OTP": PLAN["otp"]}

        def run(name, args, pipelining=True):
            before = len(backend_requests(os.path.join(WORK, "standins")))
            status, output, cpu, wall = fleet.playbook(args, env=env, pipelining=pipelining)
            requests = backend_requests(os.path.join(WORK, "standins"))[before:]
            outcome["runs"][name] = {"status": status, "output": output, "cpu": cpu, "wall": wall,
                                     "enrolments": [json.loads(r["body"]).get("machine_id") for r in requests
                                                    if r["method"] == "POST" and r["path"] == "/agent/agent/"
                                                    and r["body"].startswith("{")],
                                     "enrolment_posts": sum(1 for r in requests if r["method"] == "POST"
                                                            and r["path"] == "/agent/agent/")}

        before_check = {m.name: files_of(fleet, m) for m in fleet.machines}
        run("check", ["--check"])
        outcome["check_changes"] = {m.name: changed_files(before_check[m.name], files_of(fleet, m))
                                    for m in fleet.machines}
        outcome["after_check"] = {m.name: snapshot(m) for m in fleet.machines}

        with fleet_module.CommandLineSampler(PLAN["otp"]) as sampler:
            run("first", ["-v"])
        outcome["sampler"] = {"leaks": sampler.leaks, "installers": sorted(a for _, a in sampler.installers),
                              "installer_processes": len(sampler.installers), "samples": sampler.samples}
        outcome["after_first"] = {m.name: snapshot(m) for m in fleet.machines}

        run("second", ["--limit", "well"])
        outcome["after_second"] = {m.name: snapshot(m) for m in fleet.machines}

        removed, again = groups["well"][:3], groups["well"][3]
        fleet.write_inventory(groups, dict({n: {"orvexagent_setup_state": "absent"} for n in removed},
                                           **{again: {"orvexagent_setup_reenrol": "true"}}), fleet_vars)
        # Verbose, as an administrator looking into a problem would run it, and with pipelining
        # off in the configuration: the OTP must stay hidden and off the machine's disk even so.
        run("change", ["-vvv", "--limit", ",".join(removed + [again])], pipelining=False)
        run("unchanged", ["--limit", ",".join(removed)])
        outcome["after_removal"] = {m.name: snapshot(m) for m in fleet.machines}
        outcome["groups"] = groups
        outcome["cloud_init"] = first_boot(fleet.machine(removed[0]), os.path.join(WORK, "standins"))

        with open(os.path.join(fleet.controller, "ansible.log"), errors="replace") as f:
            outcome["ansible_log"] = f.read()
        outcome["files_with_otp"] = files_containing(fleet, PLAN["otp"].encode())
        envelopes = os.path.join(WORK, "standins", "envelopes")
        outcome["envelopes_with_otp"] = [n for n in sorted(os.listdir(envelopes))
                                         if PLAN["otp"].encode() in open(os.path.join(envelopes, n), "rb").read()]
        outcome["envelope_count"] = len(os.listdir(envelopes))
    except Exception as error:  # reported to the test, which fails with it
        import traceback
        outcome["setup_error"] = "%s: %s\n%s" % (type(error).__name__, error, traceback.format_exc())
    finally:
        if fleet is not None:
            fleet.stop()
        for process in started:
            standins.stop(process)
        with open(outcome_path, "w") as f:
            json.dump(outcome, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

"""Runs the fleet rollout inside the test sandbox (tests/sandbox/sandbox-run) and writes what
every run and every machine showed to OUTCOME.json, for test_fleet.py to check:

    /usr/bin/python3 tests/fleet/inside.py PLAN.json OUTCOME.json

PLAN: installer (the release file), otp. The release the role rolls out is made here: the file,
its SHA256SUMS and a signature by a key made for this run, which the trusted keys the role is
given name (never the project's key); beside it the releases that are not ours (SIGNATURE_CASES).
The fleet (LAYOUT, in order): the "well" machines, which enrol in the first run and are put
into the states real fleets are in for the later runs (WELL_ROLES); then machines that fail in
the first run (a wrong OTP, a download site that answers 404 for the updater, an installer that
does not match SHA256SUMS, sudo with requiretty, become_method su); one for a run that keeps
remote files; a wave group; and a group for the release checks. The ansible login is an
ordinary account that becomes root with sudo. The backend activates the even machines before
they enrol. The runs, in order:
  check      --check on every machine but the wave group
  first      every machine but the keep_files and wave groups, /proc/*/cmdline sampled meanwhile
  second     the well machines again
  damaged    enrolled machines made half-provisioned, cloned, with their state in another
             letter case, as a FIFO, a link to /dev/zero or owned by an ordinary user, and two
             healthy ones
  repaired   the same with orvexagent_setup_repair=true
  check_removal  --check on the machines to remove (orvexagent_setup_state: absent)
  change     removal of enrolled machines and of half-removed ones, and one enrolled again
             (-vvv, pipelining off in ansible.cfg)
  unchanged, third   the removal again, twice
  keep_files one fresh machine with ANSIBLE_KEEP_REMOTE_FILES=1
  wave       the wave group, three at a time with a failure budget, where three fail at the copy
  tampered_installer, tampered_list, unknown_key, no_signature
             the signature group with each release that is not ours: refused on the controller
  unsigned   the signature group with an unsigned release and orvexagent_setup_allow_unsigned
and last the cloud-init recipe's files and commands on a removed machine: first with each
release that is not ours (refused, nothing run), then with the signed one.
"""

import hashlib
import json
import os
import shutil
import ssl
import stat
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
UPDATER_PATH = "/opt/orvexagent/bin/orvexagent-updater.bin"
TIMER_LINK = "/etc/systemd/system/timers.target.wants/orvex-agent-updater.timer"
KEPT_FILES = "/home/%s/.ansible/tmp" % fleet_module.LOGIN
ROOT_PASSWORD = "su-root-password-91c2"
DEEP_LEVELS = 5000
UNITS = ["/usr/lib/systemd/system/orvex-agent-updater.service", "/usr/lib/systemd/system/orvex-agent-updater.timer",
         "/etc/systemd/system/orvex-agent-updater.service", "/etc/systemd/system/orvex-agent-updater.timer"]
INSTALLER_DEST = "/usr/local/sbin/orvexagent-setup"
CLOUD_INIT = os.path.join(HERE, "..", "..", "deploy", "cloud-init", "user-data.yaml")


LAYOUT = [("well", 19), ("wrong_otp", 1), ("missing_updater", 1), ("bad_checksum", 1), ("requiretty", 1), ("su", 1),
          ("keep_files", 1), ("wave", 7), ("signature", 2)]
# What each well machine is made into after the second run, by position.
WELL_ROLES = ["removed", "removed", "removed", "again", "half_updater", "half_timer", "letter_case", "clone_source",
              "clone", "healthy", "fifo_state", "zero_state", "forged_state", "unit_gone", "timer_gone", "half_tree",
              "deep_tree", "installer_dir", "open_bin"]
DAMAGED = ["half_updater", "half_timer", "letter_case", "clone_source", "clone", "healthy", "fifo_state", "zero_state",
           "forged_state", "open_bin"]
REMOVAL = ["removed", "unit_gone", "timer_gone", "half_tree", "deep_tree", "installer_dir"]
# The wave group's machines that fail at the copy (their installer's directory is read-only):
# 3 at a time, at most 40% may fail: the first wave (one of three) goes on, the second (two of
# three) stops the play before the third.
WAVE_FAILING = [1, 4, 5]
# Releases that are not ours, each refused before anything reaches a machine.
SIGNATURE_CASES = ["tampered_installer", "tampered_list", "unknown_key", "no_signature"]
PRINCIPAL = "release@orvexagent.example"
NAMESPACE = "orvexagent-release"
RELEASE_URL = "https://releases.example.net/orvexagent"


def roles():
    groups, index = {}, 1
    for group, size in LAYOUT:
        groups[group] = ["m%02d" % i for i in range(index, index + size)]
        index += size
    well_roles = {}
    for name, role in zip(groups["well"], WELL_ROLES):
        well_roles.setdefault(role, []).append(name)
    return groups, well_roles


def machine_count():
    return sum(size for _, size in LAYOUT)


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


def listing(machine, path):
    try:
        return sorted(os.listdir(machine.path(path)))
    except OSError:
        return []


def regular_state(machine):
    """The state file's text when it is a regular file (never opens a FIFO or a device)."""
    try:
        if not os.path.isfile(machine.path(STATE_FILE)) or os.path.islink(machine.path(STATE_FILE)):
            return None
    except OSError:
        return None
    return machine.read(STATE_FILE)


def mode_of(machine, path):
    try:
        return stat.S_IMODE(os.lstat(machine.path(path)).st_mode)
    except OSError:
        return None


def snapshot(machine):
    calls = machine.read("/run/systemctl.calls") or ""
    wants = "/etc/systemd/system"
    return {
        "state": regular_state(machine),
        "key": machine.read("/opt/orvexagent/etc/agent.key"),
        "certificate": machine.read("/opt/orvexagent/etc/agent.pem"),
        "agent_dir": machine.exists("/opt/orvexagent"),
        "applications": machine.exists("/Applications/orvexagent"),
        "updater": machine.exists(UPDATER_PATH),
        "bin_mode": mode_of(machine, "/opt/orvexagent/bin"),
        "units": [u for u in UNITS if machine.exists(u)],
        "timer_link": machine.exists(TIMER_LINK),
        "installer": machine.exists(INSTALLER_DEST),
        "installer_dir": listing(machine, INSTALLER_DEST) if os.path.isdir(machine.path(INSTALLER_DEST)) else None,
        "systemctl": calls.splitlines(),
        "enabled": sorted(unit for target in listing(machine, wants) if target.endswith(".wants")
                          for unit in listing(machine, os.path.join(wants, target)) if unit.startswith("orvex-")),
        "active": listing(machine, "/run/systemctl.state/active"),
        "sudo_log": machine.read("/var/log/sudo.log") or "",
        "kept_files": [os.path.join(parent, name) for parent, _, names in os.walk(machine.path(KEPT_FILES))
                       for name in names],
    }


def unit_path(machine, unit):
    """Where the installer put one of the updater's units."""
    return next(u for u in UNITS if u.endswith("/" + unit) and machine.exists(u))


def deep_tree(machine, top, levels):
    """levels nested directories below top, with a file at the bottom: deeper than any path
    can name, so only a walk that does not recurse per level (or through paths) removes it."""
    fd = os.open(machine.path(top), os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir("deep", dir_fd=fd)
    for _ in range(levels):
        below = os.open("deep", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
        os.mkdir("deep", dir_fd=fd)
    os.close(os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
    os.close(fd)


def must(done):
    if done.returncode != 0:
        raise RuntimeError("preparing a machine failed: %s%s" % (done.stdout, done.stderr))


def damage(fleet, well_roles, identifiers):
    """Puts enrolled machines into the states real fleets are in. Returns what each was made
    from, for the test to compare with."""
    made = {}
    one = lambda role: fleet.machine(well_roles[role][0])  # noqa: E731
    must(one("half_updater").shell("rm -f " + UPDATER_PATH))
    timer_unit = unit_path(one("half_timer"), "orvex-agent-updater.timer")
    must(one("half_timer").shell("rm -f " + timer_unit))
    # The updater's directory open to everyone: anyone could stage what the timer runs as root.
    must(one("open_bin").shell("chmod 0777 /opt/orvexagent/bin"))

    # The same state with its keys in other letter cases, as another writer might store it.
    machine = one("letter_case")
    state = json.loads(machine.read(STATE_FILE))
    cased = {(key.lower() if i % 2 == 0 else key.upper()): value for i, (key, value) in enumerate(state.items())}
    with open(machine.path(STATE_FILE), "w") as f:
        json.dump(cased, f)
    made["letter_case"] = json.dumps(cased)

    # A clone: the state, key and certificate of another enrolled machine, as an image copied
    # from it carries them.
    source, clone = one("clone_source"), one("clone")
    for name in (".machine_state", "agent.key", "agent.pem", "agent.ca"):
        path = "/opt/orvexagent/etc/" + name
        if source.exists(path):
            shutil.copy2(source.path(path), clone.path(path))
    made["clone"] = {"stored": identifiers[source.name], "derived": identifiers[clone.name]}

    # Unsafe reads: a FIFO (an open blocks until someone writes), a link to an endless device,
    # and a state in the right form but owned by an ordinary user (anyone could have written it).
    must(one("fifo_state").shell("rm -f %s && mkfifo %s" % (STATE_FILE, STATE_FILE)))
    must(one("zero_state").shell("rm -f %s && ln -s /dev/zero %s" % (STATE_FILE, STATE_FILE)))
    os.chown(one("forged_state").path(STATE_FILE), fleet_module.LOGIN_ID, fleet_module.LOGIN_ID)
    return made


def half_remove(fleet, well_roles):
    """Machines on which an earlier removal stopped part way, or that hold something odd."""
    one = lambda role: fleet.machine(well_roles[role][0])  # noqa: E731
    # The service's unit is gone: systemctl says it is not loaded when asked to stop it.
    must(one("unit_gone").shell("rm -f " + unit_path(one("unit_gone"), "orvex-agent-updater.service")))
    # The timer's unit is gone after a restart: not loaded, not active, its wants link dangles.
    machine = one("timer_gone")
    must(machine.shell("rm -f %s /run/systemctl.state/active/orvex-agent-updater.timer"
                       % unit_path(machine, "orvex-agent-updater.timer")))
    # Half the tree and the installer gone; the directory the installer makes on other systems.
    must(one("half_tree").shell("rm -rf /opt/orvexagent/bin /opt/orvexagent/etc/agent.key %s && "
                                "mkdir -p /Applications/orvexagent/log && echo x >/Applications/orvexagent/log/x.log"
                                % INSTALLER_DEST))
    deep_tree(one("deep_tree"), "/opt/orvexagent", DEEP_LEVELS)
    # A directory where the installer would be: not the role's to remove.
    must(one("installer_dir").shell("rm -f {0} && mkdir -p {0} && echo keep >{0}/notes".format(INSTALLER_DEST)))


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
            if os.path.islink(path):
                continue
            try:
                with open(path, "rb") as f:
                    if secret in f.read():
                        hits.append(path)
            except OSError:
                pass
    return hits


def release_keys(directory):
    """Two keys made for this run: "trusted", which the trusted keys file names, and "unknown".
    Returns the trusted keys file."""
    os.makedirs(directory)
    for name in ("trusted", "unknown"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet test " + name, "-f",
                        os.path.join(directory, name)], check=True)
    with open(os.path.join(directory, "trusted.pub")) as f:
        key = f.read()
    allowed = os.path.join(directory, "allowed_signers")
    with open(allowed, "w") as f:
        f.write('# the fleet test\'s release key\n%s namespaces="%s" %s' % (PRINCIPAL, NAMESPACE, key))
    return allowed


def publish(directory, installer_bytes, key, sums_of=None):
    """A release directory as the release build publishes it: the installer, a stand-in bill of
    materials, SHA256SUMS over both and, with a key, SHA256SUMS.sig. sums_of: the installer bytes
    the list is made from (other than the file's, for a list that does not match it)."""
    os.makedirs(directory)
    with open(os.path.join(directory, "orvexagent-setup"), "wb") as f:
        f.write(installer_bytes)
    os.chmod(os.path.join(directory, "orvexagent-setup"), 0o755)
    bom = b'{"bomFormat": "CycloneDX", "specVersion": "1.5", "components": []}\n'
    with open(os.path.join(directory, "orvexagent-setup.cdx.json"), "wb") as f:
        f.write(bom)
    with open(os.path.join(directory, "SHA256SUMS"), "w") as f:
        for name, data in (("orvexagent-setup", installer_bytes if sums_of is None else sums_of),
                           ("orvexagent-setup.cdx.json", bom)):
            f.write("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name))
    if key:
        subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE,
                        os.path.join(directory, "SHA256SUMS")], check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)
    return os.path.join(directory, "orvexagent-setup")


def releases(top, keys):
    """The signed release and those that are not ours, {name: installer path}."""
    with open(PLAN["installer"], "rb") as f:
        good = f.read()
    changed = bytearray(good)
    changed[-1] ^= 0xFF
    changed = bytes(changed)
    trusted, unknown = os.path.join(keys, "trusted"), os.path.join(keys, "unknown")
    made = {"signed": publish(os.path.join(top, "signed"), good, trusted),
            # The installer changed after the release was signed.
            "tampered_installer": publish(os.path.join(top, "tampered_installer"), changed, trusted, sums_of=good),
            "unknown_key": publish(os.path.join(top, "unknown_key"), good, unknown),
            "no_signature": publish(os.path.join(top, "no_signature"), good, None)}
    # The installer changed and the list rewritten to match it, the signature left as it was.
    made["tampered_list"] = publish(os.path.join(top, "tampered_list"), good, trusted)
    with open(made["tampered_list"], "wb") as f:
        f.write(changed)
    with open(os.path.join(top, "tampered_list", "SHA256SUMS"), "r+") as f:
        sums = f.read().replace(hashlib.sha256(good).hexdigest(), hashlib.sha256(changed).hexdigest())
        f.seek(0)
        f.write(sums)
    return made


def first_boot(machine, work, release, allowed_signers):
    """Does what cloud-init does with the recipe's user data on the machine: writes its files,
    then runs its commands with sh, the release fetched from the download site (the directory
    of release, its installer path) and verified with the trusted keys allowed_signers."""
    with open(CLOUD_INIT) as f:
        text = f.read()
    name = os.path.basename(os.path.dirname(release))
    served = os.path.join(work, "download-root", name)
    if not os.path.isdir(served):
        shutil.copytree(os.path.dirname(release), served)
    text = (text.replace("REPLACE-WITH-THE-CAMPAIGN-OTP", PLAN["otp"])
            .replace("release=" + RELEASE_URL, "release=https://download.orvexagent.example/" + name))
    config = yaml.safe_load(text)
    with open(allowed_signers) as f:
        test_keys = f.read()
    for item in config["write_files"]:
        path = machine.path(item["path"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            # The recipe's trusted keys are the project's: this run's key stands in for them.
            f.write(test_keys if item["path"].endswith("/allowed_signers") else item["content"])
        os.chown(path, 0, 0)
        os.chmod(path, int(item["permissions"], 8))
    calls_before = machine.read("/run/systemctl.calls") or ""
    done = subprocess.run(["nsenter", "--target", str(machine.root_pid()), "--mount", "--uts", "--root", "--wd",
                           "sh", "-c", "\n".join(config["runcmd"])],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    return {"status": done.returncode, "output": done.stdout + done.stderr, "state": machine.read(STATE_FILE),
            "otp_file": [item["path"] for item in config["write_files"] if machine.exists(item["path"])
                         and "otp" in item["path"]],
            "installer": machine.exists(INSTALLER_DEST), "agent_dir": machine.exists("/opt/orvexagent"),
            "systemctl": (machine.read("/run/systemctl.calls") or "")[len(calls_before):].splitlines()}


def read_only_installer_directory(machine):
    """The installer's destination directory made read-only on this machine: the copy fails."""
    directory = os.path.dirname(INSTALLER_DEST)
    must(machine.shell("mkdir -p {0} && mount --bind {0} {0} && mount -o remount,bind,ro {0}".format(directory)))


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
        groups, well_roles = roles()
        outcome["groups"], outcome["well_roles"] = groups, well_roles
        missing = groups["missing_updater"][0]
        root_hash = subprocess.run(["openssl", "passwd", "-6", "-salt", "fleetsu", ROOT_PASSWORD], check=True,
                                   capture_output=True, text=True).stdout.strip()
        fleet = fleet_module.Fleet(os.path.join(WORK, "fleet"), machine_count(),
                                   host_overrides={missing: {"download.orvexagent.example": NOT_FOUND_SITE}},
                                   sudoers_extra={groups["requiretty"][0]: "Defaults requiretty\n"},
                                   root_password={groups["su"][0]: root_hash})
        fleet.start()
        outcome["identifiers"] = {m.name: m.identifier for m in fleet.machines}
        activated = [m.name for i, m in enumerate(fleet.machines) if i % 2 == 1]
        for name in activated:
            activate(fleet.machine(name).identifier)
        outcome["activated"] = activated

        # The release signed by this run's key, and releases that are not ours. bad_checksum gets
        # a file that differs from the verified one in one byte: its machine refuses it.
        allowed_signers = release_keys(os.path.join(WORK, "keys"))
        made = releases(os.path.join(WORK, "releases"), os.path.join(WORK, "keys"))
        bad = groups["bad_checksum"][0]
        fleet_vars = {"orvexagent_setup_installer": made["signed"], "orvexagent_setup_trusted_keys": allowed_signers,
                      "ansible_user": fleet_module.LOGIN}
        base_vars = {
            groups["wrong_otp"][0]: {"orvexagent_setup_otp": WRONG_OTP},
            bad: {"orvexagent_setup_installer": made["tampered_installer"]},
            groups["su"][0]: {"ansible_become_method": "su", "ansible_become_password": ROOT_PASSWORD},
        }
        # A state read that hangs would otherwise hold the installer for its full time limit.
        for role in ("fifo_state", "zero_state", "forged_state"):
            base_vars[well_roles[role][0]] = {"orvexagent_setup_timeout": 240}

        def inventory(extra=None):
            host_vars = {name: dict(values) for name, values in base_vars.items()}
            for name, values in (extra or {}).items():
                host_vars.setdefault(name, {}).update(values)
            fleet.write_inventory(groups, host_vars, fleet_vars)

        inventory()
        env = {"ORVEXAGENT_OTP": PLAN["otp"]}

        def run(name, args, pipelining=True, extra_env=None, timeout=900):
            before = len(backend_requests(os.path.join(WORK, "standins")))
            status, output, cpu, wall = fleet.playbook(args, env=dict(env, **(extra_env or {})),
                                                       pipelining=pipelining, timeout=timeout)
            requests = backend_requests(os.path.join(WORK, "standins"))[before:]
            outcome["runs"][name] = {"status": status, "output": output, "cpu": cpu, "wall": wall,
                                     "enrolments": [json.loads(r["body"]).get("machine_id") for r in requests
                                                    if r["method"] == "POST" and r["path"] == "/agent/agent/"
                                                    and r["body"].startswith("{")],
                                     "enrolment_posts": sum(1 for r in requests if r["method"] == "POST"
                                                            and r["path"] == "/agent/agent/")}

        def snapshots():
            return {m.name: snapshot(m) for m in fleet.machines}

        before_check = {m.name: files_of(fleet, m) for m in fleet.machines}
        run("check", ["--check", "--limit", "orvexagent:!wave:!signature"])
        outcome["check_changes"] = {m.name: changed_files(before_check[m.name], files_of(fleet, m))
                                    for m in fleet.machines}
        outcome["after_check"] = snapshots()

        with fleet_module.CommandLineSampler(PLAN["otp"]) as sampler:
            run("first", ["-v", "--limit", "orvexagent:!keep_files:!wave:!signature"])
        outcome["sampler"] = {"leaks": sampler.leaks, "installers": sorted(a for _, a in sampler.installers),
                              "installer_processes": len(sampler.installers), "samples": sampler.samples}
        outcome["after_first"] = snapshots()

        run("second", ["-v", "--limit", "well"])
        outcome["after_second"] = snapshots()

        damaged = [name for role in DAMAGED for name in well_roles[role]]
        outcome["damage"] = damage(fleet, well_roles, outcome["identifiers"])
        outcome["after_damage"] = snapshots()
        run("damaged", ["-v", "--limit", ",".join(damaged)], timeout=600)
        outcome["after_damaged"] = snapshots()
        run("repaired", ["-v", "--limit", ",".join(damaged), "-e", "orvexagent_setup_repair=true"], timeout=600)
        outcome["after_repaired"] = snapshots()

        removal = [name for role in REMOVAL for name in well_roles[role]]
        again = well_roles["again"][0]
        half_remove(fleet, well_roles)
        outcome["before_removal"] = snapshots()
        inventory(dict({n: {"orvexagent_setup_state": "absent"} for n in removal},
                       **{again: {"orvexagent_setup_reenrol": "true"}}))
        run("check_removal", ["--check", "--limit", ",".join(removal)])
        outcome["after_check_removal"] = snapshots()
        # Verbose, as an administrator looking into a problem would run it, and with pipelining
        # off in the configuration: the OTP must stay hidden and off the machine's disk even so.
        run("change", ["-vvv", "--limit", ",".join(removal + [again])], pipelining=False)
        outcome["after_removal"] = snapshots()
        run("unchanged", ["--limit", ",".join(removal)])
        run("third", ["--limit", ",".join(removal)])
        outcome["after_third"] = snapshots()

        # Ansible writes every module, with its arguments, into the login's ~/.ansible/tmp and
        # keeps it there: the role must not send the OTP at all.
        run("keep_files", ["--limit", "keep_files"], extra_env={"ANSIBLE_KEEP_REMOTE_FILES": "1"})
        outcome["after_keep_files"] = snapshots()

        for index in WAVE_FAILING:
            read_only_installer_directory(fleet.machine(groups["wave"][index]))
        outcome["wave_failing"] = [groups["wave"][i] for i in WAVE_FAILING]
        run("wave", ["--limit", "wave", "-e", "orvexagent_serial=3", "-e", "orvexagent_max_fail_percentage=40"])
        outcome["after_wave"] = snapshots()

        # Releases that are not ours, each refused on the controller: the machines are never
        # reached. Then an unsigned one, installed only because the operator says so.
        for name in SIGNATURE_CASES:
            run(name, ["--limit", "signature", "-e", "orvexagent_setup_installer=" + made[name]])
        outcome["after_refused"] = snapshots()
        run("unsigned", ["--limit", "signature", "-e", "orvexagent_setup_installer=" + made["no_signature"],
                         "-e", "orvexagent_setup_allow_unsigned=true"])
        outcome["after_unsigned"] = snapshots()

        # First boot: the same releases refused on the machine, nothing run; then the signed one.
        machine, standin_dir = fleet.machine(well_roles["removed"][0]), os.path.join(WORK, "standins")
        outcome["cloud_init_refused"] = {name: first_boot(machine, standin_dir, made[name], allowed_signers)
                                         for name in SIGNATURE_CASES}
        outcome["cloud_init"] = first_boot(machine, standin_dir, made["signed"], allowed_signers)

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

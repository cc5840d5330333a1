"""The parts of bench/run that need a machine of their own: run inside tests/sandbox/sandbox-run.

    /usr/bin/python3 bench/inside.py ROW RESULT.json [ROW OPTIONS...]

Each row alternates the project's program (A) with the reference (B) A B A B ..., checks what
each run left behind, and writes the figures as JSON to RESULT.json:
    {"ours": [...], "theirs": [...], ...row extras..., "failures": [texts]}
The stand-ins come from tests/e2e/standins.py.
"""

import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import standins  # noqa: E402
from timing import run_timed  # noqa: E402

AGENT_LOG_DIR = "/opt/orvexagent/log"
OTP = "bench-otp-1234"
SANDBOX_HARDWARE_ADDRESS = "02:00:5e:10:20:30"


def startup(result, runs, installer, hello, floor, release=None):
    """A: the installer's version mode. B: `id -u` (the one program it starts) and a static
    hello, one after the other. Also, in the same turn: a program that does nothing but load
    the installer's shared libraries, and the release installer's version mode if given."""
    ours, theirs, floors, releases, statuses = [], [], [], [], set()
    for _ in range(runs):
        if release:
            r = run_timed([release, "-version", "-uninteractive"])
            releases.append(r.seconds)
            statuses.add(r.status)
        a = run_timed([installer, "-version", "-uninteractive"])
        id_u = run_timed(["id", "-u"])
        hello_run = run_timed([hello])
        floors.append(run_timed([floor]).seconds)
        ours.append(a.seconds)
        theirs.append(id_u.seconds + hello_run.seconds)
        statuses.add(a.status)
        if id_u.status != 0 or hello_run.status != 0:
            result["failures"].append("reference failed: id -u %d, hello %d" % (id_u.status, hello_run.status))
    version = subprocess.run([installer, "-version", "-uninteractive"], capture_output=True, text=True)
    result.update(ours=ours, theirs=theirs, floors=floors, releases=releases, statuses=sorted(statuses),
                  version_output=version.stdout.strip())


def start_site(work, docroot):
    process = standins._spawn(
        [os.path.join(standins.STANDINS, "nginx", "start-nginx"), os.path.join(work, "nginx"), docroot,
         standins.DOWNLOAD_ADDRESS + ":443", standins.pki("download.pem"), standins.pki("download.key")],
        os.path.join(work, "nginx.out"))
    standins.wait_for_port(standins.DOWNLOAD_ADDRESS, process=process)
    return process


def download(result, runs, small_runs, driver):
    """nginx serves sparse files of 100 MiB and 1 GiB from a tmpfs. A: DownloadFile (one
    process that does nothing else). B: curl -o of the same URL. Figures: wall time and peak
    resident memory of each process; the files must be complete."""
    work = "/run/bench-download"
    docroot = os.path.join(work, "site")
    out = "/tmp/bench-download"
    os.makedirs(docroot, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    sizes = {"1GiB": 1 << 30, "100MiB": 100 << 20}
    for name, size in sizes.items():
        with open(os.path.join(docroot, name + ".bin"), "wb") as f:
            f.truncate(size)
    site = start_site(work, docroot)
    try:
        for name, count in (("1GiB", runs), ("100MiB", small_runs)):
            url = "https://download.orvexagent.example/%s.bin" % name
            figures = result.setdefault(name, {"ours": [], "theirs": [], "ours_rss_kib": [], "theirs_rss_kib": []})
            for _ in range(count):
                for side, argv, path in (("ours", [driver, url], "ours.bin"),
                                         ("theirs", ["curl", "-sSf", "-o"], "theirs.bin")):
                    target = os.path.join(out, path)
                    full = argv + [target] if side == "ours" else argv + [target, url]
                    # The peak from GNU time: a child of this process would report Python's own
                    # peak, which its memory counters inherit until exec.
                    rss_file = os.path.join(work, "rss")
                    timed = run_timed(["/usr/bin/time", "-f", "%M", "-o", rss_file] + full)
                    with open(rss_file) as f:
                        timed.max_rss_kib = int(f.read().split()[-1])
                    got = os.path.getsize(target) if os.path.exists(target) else -1
                    if timed.status != 0 or got != sizes[name]:
                        result["failures"].append("%s %s: status %d, %d bytes of %d"
                                                  % (side, name, timed.status, got, sizes[name]))
                    figures[side].append(timed.seconds)
                    figures[side + "_rss_kib"].append(timed.max_rss_kib)
                    if os.path.exists(target):
                        os.unlink(target)
    finally:
        standins.stop(site)
    result["ours"] = result["1GiB"]["ours"]
    result["theirs"] = result["1GiB"]["theirs"]


RECORD = re.compile(rb'"msg":"bench record (\d+)"')


def read_records(paths):
    """The record numbers in the files, in file order (gzip files decompressed)."""
    numbers = []
    for path in paths:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            numbers += [int(m.group(1)) for m in RECORD.finditer(f.read())]
    return numbers


def check_window(kind, numbers, count, backups, result):
    """The kept records must be one unbroken run that ends with the last record written."""
    if len(backups) > 3:
        result["failures"].append("%s: %d backups left: %s" % (kind, len(backups), backups))
    if not numbers or numbers[-1] != count or numbers != list(range(numbers[0], count + 1)):
        result["failures"].append("%s: the kept records are not records %s..%d without a gap"
                                  % (kind, numbers[0] if numbers else "?", count))
    return len(numbers)


def log(result, runs, log_bench, count):
    """A: `count` Log records through the agent log (file with rotation and compression, then
    standard output on /dev/null). B: the same JSON lines through spdlog's rotating file sink.
    C (for the notes only): spdlog writing and flushing each record to the file and to standard
    output at once, the guarantee A gives."""
    spdlog_dir = "/tmp/bench-spdlog"
    ours, theirs, flushed, kept_ours, kept_theirs, backups_left = [], [], [], [], [], []
    for _ in range(runs):
        shutil.rmtree(AGENT_LOG_DIR, ignore_errors=True)
        a = run_timed([log_bench, "agent", str(count)])
        if a.status != 0:
            result["failures"].append("agent log run: status %d" % a.status)
        names = sorted(os.listdir(AGENT_LOG_DIR)) if os.path.isdir(AGENT_LOG_DIR) else []
        backups = [n for n in names if n != "orvexagent-setup.log"]
        # Backups sort by their time stamp; the live file holds the newest records.
        paths = [os.path.join(AGENT_LOG_DIR, n) for n in backups + ["orvexagent-setup.log"] if n in names]
        kept_ours.append(check_window("agent log", read_records(paths), count, backups, result))
        backups_left.append(len(backups))
        result["agent_files"] = names

        shutil.rmtree(spdlog_dir, ignore_errors=True)
        os.makedirs(spdlog_dir)
        b = run_timed([log_bench, "spdlog", str(count), os.path.join(spdlog_dir, "orvexagent-setup.log")])
        if b.status != 0:
            result["failures"].append("spdlog run: status %d" % b.status)
        names = os.listdir(spdlog_dir)
        backups = sorted((n for n in names if n != "orvexagent-setup.log"), reverse=True)  # .3 is oldest
        paths = [os.path.join(spdlog_dir, n) for n in backups + ["orvexagent-setup.log"]]
        kept_theirs.append(check_window("spdlog", read_records(paths), count, backups, result))

        shutil.rmtree(spdlog_dir, ignore_errors=True)
        os.makedirs(spdlog_dir)
        c = run_timed([log_bench, "spdlog-flushed", str(count), os.path.join(spdlog_dir, "orvexagent-setup.log")])
        if c.status != 0:
            result["failures"].append("flushed spdlog run: status %d" % c.status)
        ours.append(a.seconds)
        theirs.append(b.seconds)
        flushed.append(c.seconds)
    result.update(ours=ours, theirs=theirs, flushed=flushed, kept_ours=kept_ours, kept_theirs=kept_theirs,
                  backups_left=backups_left, count=count)


def machine_id_file(round_index, index):
    return "%032x" % (0xbe7c40000000 + round_index * 1000 + index)


def fleet_child_command(installer, base, machine_id, hostname):
    """A shell command that becomes one machine: private mounts of /opt, /tmp and the unit
    directory (backed by `base`, so they outlive it), its own machine-id and host name, and
    the installer in its place. The network namespace, with the stand-ins, stays shared."""
    script = """set -e
for d in opt tmp units; do mkdir -p {base}/$d; done
mount --bind {base}/opt /opt
mount --bind {base}/units /usr/lib/systemd/system
printf '%s\\n' {mid} >{base}/machine-id
mount --bind {base}/machine-id /etc/machine-id
mount --bind {base}/machine-id /var/lib/dbus/machine-id
mount --bind {base}/tmp /tmp
hostname {host}
exec {installer} -uninteractive -otp {otp} >{base}/stdout 2>{base}/stderr
""".format(base=base, mid=machine_id, host=hostname, installer=installer, otp=OTP)
    return ["unshare", "--mount", "--uts", "--propagation", "private", "--", "/bin/sh", "-c", script]


def expected_identifier(machine_id, hostname):
    return hashlib.sha256((machine_id + SANDBOX_HARDWARE_ADDRESS + "\n" + hostname).encode()).hexdigest()


def check_fleet(machines, result):
    """Every machine enrolled and activated, with its own identifier and certificate."""
    identifiers, certificates = set(), set()
    for base, machine_id, hostname, status in machines:
        etc = os.path.join(base, "opt", "orvexagent", "etc")
        try:
            with open(os.path.join(etc, ".machine_state")) as f:
                state = json.load(f)
            with open(os.path.join(etc, "agent.pem"), "rb") as f:
                certificate = f.read()
        except (OSError, ValueError) as error:
            result["failures"].append("%s: status %d, %s" % (hostname, status, error))
            continue
        if status != 0 or not state.get("Enabled") or state.get("MachineID") != expected_identifier(machine_id, hostname):
            result["failures"].append("%s: status %d, state %s" % (hostname, status, state))
        identifiers.add(state.get("MachineID"))
        certificates.add(certificate)
    return len(identifiers), len(certificates)


FLEET_BACKEND_DELAY = 0.5


def standin_cpu_seconds():
    """CPU seconds used so far by the stand-ins of this sandbox (every other process but this
    one: the machines and the reference are counted through wait4)."""
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def fleet(result, runs, count, installer, updater):
    """A: `count` installers at once, each on a machine of its own, against one backend that
    answers each request after half a second (a remote, busy backend). B: `count` runs of
    `openssl genrsa 4096` at once."""
    work = "/run/bench-fleet"
    os.makedirs(work, exist_ok=True)
    os.umask(0o022)
    # Each machine mounts a /tmp of its own: an installer built under /tmp (a checkout there)
    # would vanish from its view, so the machines run a copy kept here.
    shutil.copy2(installer, os.path.join(work, "orvexagent-setup"))
    installer = os.path.join(work, "orvexagent-setup")
    standins.install_recording_systemctl(work, {})
    started = [standins.start_backend(work, {"otps": [OTP], "activated": True, "delay": FLEET_BACKEND_DELAY}),
               standins.start_download_site(work, {"updater_program": updater}),
               standins.start_tracker(work, {})]
    ours, theirs, distinct = [], [], []
    cpu = {"machines": [], "standins": [], "reference": []}
    try:
        for round_index in range(runs):
            machines, processes = [], []
            began = time.perf_counter()
            for i in range(count):
                base = os.path.join(work, "r%d" % round_index, "m%02d" % i)
                os.makedirs(base)
                machine_id, hostname = machine_id_file(round_index, i), "fleet-%d-%02d" % (round_index, i)
                processes.append(subprocess.Popen(fleet_child_command(installer, base, machine_id, hostname),
                                                  stdin=subprocess.DEVNULL))
                machines.append([base, machine_id, hostname, None])
            standins_before = standin_cpu_seconds()
            machines_cpu = 0.0
            for machine, process in zip(machines, processes):
                _, wait_status, usage = os.wait4(process.pid, 0)
                process.returncode = machine[3] = os.waitstatus_to_exitcode(wait_status)
                machines_cpu += cpu_of(usage)
            ours.append(time.perf_counter() - began)
            cpu["machines"].append(machines_cpu)
            cpu["standins"].append(standin_cpu_seconds() - standins_before)
            distinct.append(check_fleet(machines, result))

            began = time.perf_counter()
            keys = [subprocess.Popen(["openssl", "genrsa", "-out", "/dev/null", "4096"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]
            reference_cpu, failed = 0.0, False
            for k in keys:
                _, wait_status, usage = os.wait4(k.pid, 0)
                k.returncode = os.waitstatus_to_exitcode(wait_status)
                failed = failed or k.returncode != 0
                reference_cpu += cpu_of(usage)
            if failed:
                result["failures"].append("openssl genrsa failed")
            theirs.append(time.perf_counter() - began)
            cpu["reference"].append(reference_cpu)
        with open(os.path.join(work, "backend-requests.jsonl")) as f:
            requests = [json.loads(line) for line in f if line.strip()]
        enrolments = sum(1 for r in requests if r["method"] == "POST" and r["path"] == "/agent/agent/")
    finally:
        for process in started:
            standins.stop(process)
    result.update(ours=ours, theirs=theirs, count=count, distinct=distinct, enrolments=enrolments, cpu=cpu)


ROLLOUT_UPDATER = "#!/bin/sh\necho 'first update done'\n"


RECAP = re.compile(r"^(m\d+)\s*: ok=\d+\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)


def rollout(result, count, installer, roles):
    """A: an Ansible role (its deploy/ansible directory: site.yml and roles/) rolls out to
    `count` machines, each a namespace with its own sshd (tests/fleet), forks = count, then runs
    again on the fleet it enrolled (every machine healthy). Each role in `roles` ("label=DIR")
    gets a fresh fleet, in turn, in the same run. B: `count` installers started at once, one per
    machine (as in the fleet row). All against one backend answering each request after half a
    second. Figures per role and run: wall; the controller's CPU seconds (ansible-playbook, its
    workers and ssh clients); and the machines' CPU seconds over both runs."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "fleet"))
    import fleet as fleet_module
    work = "/run/bench-rollout"
    os.makedirs(work, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "rollout", work], check=True)
    os.umask(0o022)
    release = os.path.join(work, "release")
    os.makedirs(release)
    shutil.copy2(installer, os.path.join(release, "orvexagent-setup"))
    with open(os.path.join(release, "SHA256SUMS"), "w") as f:
        f.write(subprocess.run(["sha256sum", "orvexagent-setup"], cwd=release, check=True, capture_output=True,
                               text=True).stdout)
    # Signed by a key made for this run, as the role verifies every release (once per wave).
    key = os.path.join(work, "release-key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", "orvexagent-release",
                    os.path.join(release, "SHA256SUMS")], check=True, stdin=subprocess.DEVNULL, capture_output=True)
    trusted_keys = os.path.join(work, "allowed_signers")
    with open(key + ".pub") as f, open(trusted_keys, "w") as out:
        out.write('release@orvexagent.example namespaces="orvexagent-release" ' + f.read())
    installer = os.path.join(release, "orvexagent-setup")
    updater = os.path.join(work, "updater.sh")
    with open(updater, "w") as f:
        f.write(ROLLOUT_UPDATER)
    os.chmod(updater, 0o755)
    standins.install_recording_systemctl(work, {})
    started = [standins.start_backend(work, {"otps": [OTP], "activated": True, "delay": FLEET_BACKEND_DELAY}),
               standins.start_download_site(work, {"updater_program": updater}),
               standins.start_tracker(work, {})]
    passes = []
    try:
        for spec in roles:
            label, _, directory = spec.partition("=")
            figures = {"label": label, "runs": {}}
            fleet = fleet_module.Fleet(os.path.join(work, "fleet-" + label), count)
            fleet.start()
            try:
                fleet.write_inventory({"bench": [m.name for m in fleet.machines]},
                                      fleet_vars={"orvexagent_setup_installer": installer,
                                                  "orvexagent_setup_trusted_keys": trusted_keys})
                for run in ("first", "again"):
                    status, output, controller_cpu, wall = fleet.playbook(
                        ["-e", "orvexagent_setup_timeout=1200"], env={"ORVEXAGENT_OTP": OTP}, forks=count,
                        playbook=os.path.join(directory, "site.yml"))
                    recap = {m.group(1): (int(m.group(2)), int(m.group(3)) + int(m.group(4)))
                             for m in RECAP.finditer(output)}
                    changed = sum(1 for c, _ in recap.values() if c)
                    failed = sum(1 for _, f in recap.values() if f)
                    figures["runs"][run] = {"wall": wall, "controller_cpu": controller_cpu, "changed": changed,
                                            "failed": failed}
                    # The first run enrols every machine; the second finds each healthy and changes none.
                    if status != 0 or failed or len(recap) != count or changed != (count if run == "first" else 0):
                        result["failures"].append("rollout %s, %s run: status %d, %d machines in the recap, %d "
                                                  "changed, %d failed: %s" % (label, run, status, len(recap), changed,
                                                                             failed, output[-1500:]))
            finally:
                fleet.stop()
            figures["machines_cpu"] = sum(cpu_of(m.usage) for m in fleet.machines if m.usage is not None)
            enrolled = 0
            for m in fleet.machines:
                state_path = os.path.join(m.dir, "opt", "orvexagent", "etc", ".machine_state")
                if os.path.exists(state_path):
                    with open(state_path) as f:
                        enrolled += bool(json.load(f).get("Enabled"))
            figures["enrolled"] = enrolled
            if enrolled != count:
                result["failures"].append("rollout %s: %d of %d enrolled" % (label, enrolled, count))
            passes.append(figures)

        # B: the same number of installers started at once, each on a machine of its own.
        began = time.perf_counter()
        processes, machines = [], []
        for i in range(count):
            base = os.path.join(work, "direct", "m%02d" % i)
            os.makedirs(base)
            machine_id, hostname = machine_id_file(9, i), "direct-%02d" % i
            processes.append(subprocess.Popen(fleet_child_command(installer, base, machine_id, hostname),
                                              stdin=subprocess.DEVNULL))
            machines.append([base, machine_id, hostname, None])
        direct_cpu = 0.0
        for machine, process in zip(machines, processes):
            _, wait_status, usage = os.wait4(process.pid, 0)
            process.returncode = machine[3] = os.waitstatus_to_exitcode(wait_status)
            direct_cpu += cpu_of(usage)
        direct_wall = time.perf_counter() - began
        distinct = check_fleet(machines, result)
    finally:
        for process in started:
            standins.stop(process)
    result.update(passes=passes, ours=[p["runs"].get("first", {}).get("wall") for p in passes], theirs=[direct_wall],
                  count=count, direct_cpu=direct_cpu, direct_distinct=distinct)


STANDIN_NICENESS = -15


def ordinary_priority():
    os.setpriority(os.PRIO_PROCESS, 0, 0)


def start_throttled_backend(work, rate, refusal):
    """bench/throttled_backend.py on the backend's address: the usual stand-in (every machine
    activated on enrolment) behind a limiter of `rate` enrolments per second."""
    argv = [standins.PYTHON, os.path.join(HERE, "throttled_backend.py"),
            "--rate", str(rate), "--refusal", str(refusal), "--decisions", os.path.join(work, "decisions.jsonl"),
            "--address", standins.API_ADDRESS, "--port", "443",
            "--cert", standins.pki("api.pem"), "--key", standins.pki("api.key"),
            "--ca-cert", standins.pki("ca.pem"), "--ca-key", standins.pki("ca.key"),
            "--record", os.path.join(work, "backend-requests.jsonl"),
            "--otp", OTP, "--activate-on-enrol"]
    process = standins._spawn(argv, os.path.join(work, "backend.out"))
    standins.wait_for_port(standins.API_ADDRESS, process=process)
    return process


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def last_error(stdout_path):
    """The message of the last error record an installer printed, or ""."""
    message = ""
    try:
        with open(stdout_path, errors="replace") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and record.get("level") in ("error", "fatal", "panic"):
                    message = str(record.get("msg", ""))
    except OSError:
        pass
    return message


def wait_all(processes, deadline):
    """Reaps the machines as they end: {pid: (monotonic time of the end, exit status, CPU seconds)}.
    Machines still running at `deadline` (monotonic) are killed and marked with status -9."""
    ended, pending = {}, {p.pid: p for p in processes}
    while pending:
        pid, wait_status, usage = os.wait4(-1, os.WNOHANG)
        if pid == 0:
            if time.monotonic() > deadline:
                for p in pending.values():
                    p.kill()
                deadline = float("inf")
            time.sleep(0.05)
            continue
        if pid in pending:
            pending.pop(pid).returncode = os.waitstatus_to_exitcode(wait_status)
            ended[pid] = (time.monotonic(), os.waitstatus_to_exitcode(wait_status), cpu_of(usage))
    return ended


def paced_floor(asked, interval):
    """The least time from the first enrolment request until the last machine's slot is over,
    had every machine been let through at its first request or on the next free slot after it:
    `asked` are the machines' first requests (sorted), one slot every `interval`. It is
    machines x interval when they all ask at once, longer when their keys are ready late."""
    last = None
    for t in asked:
        last = t if last is None else max(t, last + interval)
    return last - asked[0] + interval


def throttled_pass(work, label, refusal, installer, count, rate, time_limit):
    """`count` installers at once, each on a machine of its own, against the limiter. Returns
    the figures of the pass."""
    os.makedirs(work)
    backend = start_throttled_backend(work, rate, refusal)
    try:
        machines, processes = [], []
        began = time.monotonic()
        for i in range(count):
            base = os.path.join(work, "m%03d" % i)
            os.makedirs(base)
            machine_id, hostname = machine_id_file(refusal, i), "%s-%d-%03d" % (label, refusal, i)
            processes.append(subprocess.Popen(fleet_child_command(installer, base, machine_id, hostname),
                                              stdin=subprocess.DEVNULL, preexec_fn=ordinary_priority))
            machines.append((base, machine_id, hostname))
        ended = wait_all(processes, began + time_limit)
        wall = max(t for t, _, _ in ended.values()) - began
    finally:
        standins.stop(backend)
    decisions = read_jsonl(os.path.join(work, "decisions.jsonl"))
    # The installer stores the state before it enrols: enrolled means the backend took it.
    taken = {d["machine"] for d in decisions if d["status"] == 201}
    statuses, enrolled, completed, errors, cpu = {}, 0, 0, {}, 0.0
    for (base, machine_id, hostname), process in zip(machines, processes):
        _, status, seconds = ended[process.pid]
        cpu += seconds
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        try:
            with open(os.path.join(base, "opt", "orvexagent", "etc", ".machine_state")) as f:
                state = json.load(f)
        except (OSError, ValueError):
            state = {}
        identifier = expected_identifier(machine_id, hostname)
        enrolled += identifier in taken
        completed += status == 0 and state.get("MachineID") == identifier and bool(state.get("Enabled"))
        if status != 0:
            message = last_error(os.path.join(base, "stdout"))[:300]
            errors[message] = errors.get(message, 0) + 1
    per_machine, first_request = {}, {}
    for d in decisions:
        per_machine[d["machine"]] = per_machine.get(d["machine"], 0) + 1
        first_request.setdefault(d["machine"], d["t"] - began)
    answered = {}
    for d in decisions:
        answered[str(d["status"])] = answered.get(str(d["status"]), 0) + 1
    requests = read_jsonl(os.path.join(work, "backend-requests.jsonl"))
    probes = sum(1 for r in requests if r["method"] == "GET" and r["path"] == "/")
    let_through = sorted(d["t"] - began for d in decisions if d["status"] == 201)
    first = min(first_request.values()) if first_request else None
    paced = paced_floor(sorted(first_request.values()), 1.0 / rate) if first_request else None
    return {"label": label, "refusal": refusal, "machines": count, "rate": rate, "floor": count / rate,
            "wall": wall, "paced_floor": paced, "first_request": first, "wall_from_first": wall - first if first is not None else None, "enrolled": enrolled, "completed": completed, "statuses": statuses,
            "errors": errors, "enrol_requests": len(decisions), "answers": answered,
            "most_requests": max(per_machine.values()) if per_machine else 0,
            "backend_requests": len(requests), "probes": probes, "machines_cpu": cpu,
            "last_first_request": max(first_request.values()) if first_request else None,
            "first_let_through": let_through[0] if let_through else None,
            "last_let_through": let_through[-1] if let_through else None}


def throttled(result, count, rate, time_limit, updater, installers):
    """For each refusal (429 with Retry-After, then 503 without) and each installer in turn
    (LABEL=PATH ...): `count` installers at once against a backend letting `rate` enrolments
    per second through (bench/throttled_backend.py). Download site and tracker answer as usual."""
    work = "/run/bench-throttled"
    os.makedirs(work, exist_ok=True)
    os.umask(0o022)
    # The stand-ins play services with machines of their own: ahead of the 100 prime searches
    # sharing these cores, so that a handshake does not wait behind them (the machines are
    # started at the ordinary priority again).
    os.setpriority(os.PRIO_PROCESS, 0, STANDIN_NICENESS)
    copies = []
    for item in installers:
        label, _, path = item.partition("=")
        # The machines mount their own /tmp: run copies kept here (see fleet).
        copy = os.path.join(work, "orvexagent-setup-" + label)
        shutil.copy2(path, copy)
        copies.append((label, copy))
    standins.install_recording_systemctl(work, {})
    started = [standins.start_download_site(work, {"updater_program": updater}),
               standins.start_tracker(work, {})]
    passes = []
    try:
        for refusal in (429, 503):
            for label, installer in copies:
                passes.append(throttled_pass(os.path.join(work, "%s-%d" % (label, refusal)), label, refusal,
                                             installer, count, rate, time_limit))
    finally:
        for process in started:
            standins.stop(process)
    result.update(passes=passes, ours=[p["wall"] for p in passes], theirs=[p["floor"] for p in passes])



CHECK_WORK = "/run/bench-check"
EXECVE = re.compile(r'^([\d.]+) execve\("([^"]*)", \[(.*)\], (0x[0-9a-f]+|NULL)')
SPAWN = re.compile(r'^[\d.]+ (clone3?|vfork|fork)\((.*)\) += (\d+)')


def traced_children(installer, args):
    """The programs `installer ARGS` starts itself, from one run under strace -f: (path, argv)
    in order. Its threads count as itself; what those programs start in turn does not count.
    One file per process (-ff), so that no call is split across lines by another's."""
    trace = os.path.join(CHECK_WORK, "trace")
    shutil.rmtree(trace, ignore_errors=True)
    os.makedirs(trace)
    subprocess.run(["strace", "-ff", "-ttt", "-qq", "-s", "4096", "-e", "trace=execve,clone,clone3,vfork,fork",
                    "-e", "status=successful", "-o", os.path.join(trace, "pid"), installer] + args,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process_of, parent, execs = {}, {}, []
    for name in os.listdir(trace):
        pid = int(name.split(".")[1])
        with open(os.path.join(trace, name)) as f:
            for line in f:
                spawn = SPAWN.match(line)
                if spawn:
                    child = int(spawn.group(3))
                    if "CLONE_THREAD" in spawn.group(2):
                        process_of[child] = pid
                    else:
                        parent[child] = pid
                    continue
                execve = EXECVE.match(line)
                if execve:
                    argv = json.loads("[" + execve.group(3) + "]")
                    execs.append((float(execve.group(1)), pid, execve.group(2), argv))
    execs.sort()
    if not execs:
        return []
    root = execs[0][1]
    started_by = {pid: process_of.get(parent.get(pid), parent.get(pid)) for _, pid, _, _ in execs}
    return [(path, argv) for _, pid, path, argv in execs[1:] if started_by[pid] == root]


def check(result, runs, installer, updater, release=None):
    """A machine installed for real against the stand-ins (the agent healthy, the timer
    enabled), then A: `-check -offline`. B: the programs that check starts (found by tracing
    it once), started one after another from here with posix_spawn, as the installer does.
    Also, in the same turn: the release installer's `-check -offline` if given, and this
    build's `-version` (its start-up)."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e_modes"))
    import check_inside
    os.makedirs(CHECK_WORK, exist_ok=True)
    os.umask(0o022)
    # That stand-in keeps the timer's state where the end-to-end cases keep it.
    os.makedirs(check_inside.WORK, exist_ok=True)
    check_inside.install_systemctl()
    started = [standins.start_backend(CHECK_WORK, {"otps": [OTP], "activated": True, "cert_days": 365}),
               standins.start_download_site(CHECK_WORK, {"updater_program": updater}),
               standins.start_tracker(CHECK_WORK, {})]
    try:
        install = subprocess.run([installer, "-otp", OTP, "-uninteractive"], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, cwd="/")
    finally:
        # The check is offline: nothing else runs beside the turns.
        for process in started:
            standins.stop(process)
    if install.returncode != 0:
        result["failures"].append("installation: status %d: %s" % (install.returncode, install.stdout[-500:]))
        return
    argv = [installer, "-check", "-offline"]
    report = subprocess.run(argv + ["-json"], capture_output=True, text=True, cwd="/")
    status = json.loads(report.stdout or "{}").get("status")
    if report.returncode != 0 or status != "healthy":
        result["failures"].append("the check of the installed machine: status %d, %s: %s"
                                  % (report.returncode, status, report.stdout[-500:]))
    children = traced_children(installer, argv[1:])
    if not children:
        result["failures"].append("strace saw the check start no program")
        return
    ours, theirs, releases, starts, statuses = [], [], [], [], set()
    for _ in range(runs):
        # For the notes: the same build's start-up alone (its version mode starts `id -u` too).
        starts.append(run_timed([installer, "-version", "-uninteractive"]).seconds)
        if release:
            r = run_timed([release] + argv[1:])
            statuses.add(r.status)
            releases.append(r.seconds)
        a = run_timed(argv)
        statuses.add(a.status)
        ours.append(a.seconds)
        total = 0.0
        for path, child_argv in children:
            b = run_timed([path] + child_argv[1:])
            total += b.seconds
            if b.status != 0:
                result["failures"].append("reference %s: status %d" % (" ".join(child_argv), b.status))
        theirs.append(total)
    if statuses != {0}:
        result["failures"].append("-check -offline statuses %s" % sorted(statuses))
    result.update(ours=ours, theirs=theirs, releases=releases, starts=starts, children=[argv for _, argv in children])


def main():
    row, result_path, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    result = {"failures": []}
    try:
        if row == "startup":
            startup(result, int(args[0]), args[1], args[2], args[3], args[4] if len(args) > 4 else None)
        elif row == "download":
            download(result, int(args[0]), int(args[1]), args[2])
        elif row == "log":
            log(result, int(args[0]), args[1], int(args[2]))
        elif row == "fleet":
            fleet(result, int(args[0]), int(args[1]), args[2], args[3])
        elif row == "rollout":
            rollout(result, int(args[0]), args[1], args[2:])
        elif row == "check":
            check(result, int(args[0]), args[1], args[2], args[3] if len(args) > 3 else None)
        elif row == "throttled":
            throttled(result, int(args[0]), float(args[1]), float(args[2]), args[3], args[4:])
        else:
            result["failures"].append("unknown row " + row)
    except Exception as error:  # reported in the table's notes
        result["failures"].append("%s: %s" % (type(error).__name__, error))
    with open(result_path, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()

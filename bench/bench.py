"""Runs every benchmark row and prints one table (called by bench/run, as root).

    /usr/bin/python3 bench/bench.py --build BUILD_DIR [--quick] [--rows startup,key,...]

Each row alternates the project's side with the reference (A B A B ...) so that both see the
same load of a shared machine; the table gives both medians, their ratio and the goal. Rows
that need a machine of their own run in tests/sandbox/sandbox-run (bench/inside.py), the
installation row through the end-to-end harness (tests/e2e/harness.py).
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from timing import bootstrap_interval, median, run_timed, spread  # noqa: E402

PYTHON = "/usr/bin/python3"
SANDBOX_RUN = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
OTP = "bench-otp-1234"
GIB_MIB = 1024.0

# Iterations per row: (full run, --quick).
COUNTS = {
    "startup": (30, 5),
    "key": (41, 2),
    "keygen": (9, 1),
    "download": (3, 1),
    "download_small": (2, 1),
    "log": (5, 1),
    "install": (15, 1),
    "fleet_rounds": (2, 1),
    "fleet_machines": (50, 5),
    "rollout_machines": (50, 4),
    "throttled_machines": (100, 10),
    "check": (30, 2),
}

# Enrolments the throttled backend lets through per second (full run, --quick): 100 machines at
# 0.25/s make a floor of 400 s, well above the 1.5 to 4 minutes over which their 100 keys,
# made at once on 2 shared cores, become ready.
THROTTLED_RATE = (0.25, 1.0)
# A pass that has not ended by then is stopped (its machines count as not enrolled).
THROTTLED_TIME_LIMIT = 1500


class Row:
    def __init__(self, name, ours, theirs, ratio, goal, met, notes):
        self.name, self.ours, self.theirs, self.ratio, self.goal, self.met, self.notes = (
            name, ours, theirs, ratio, goal, met, notes)


def count(name, quick):
    full, short = COUNTS[name]
    return short if quick else full


def in_sandbox(row, args):
    """Runs bench/inside.py ROW in a fresh sandbox; returns its result dict."""
    with tempfile.TemporaryDirectory(prefix="orvex-bench-") as work:
        path = os.path.join(work, "result.json")
        done = subprocess.run([SANDBOX_RUN, "--bind", work, "--", PYTHON, os.path.join(HERE, "inside.py"),
                               row, path] + [str(a) for a in args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not os.path.exists(path):
            return {"failures": ["sandbox status %d: %s" % (done.returncode, done.stdout.decode(errors="replace")[-2000:])],
                    "ours": [], "theirs": []}
        with open(path) as f:
            return json.load(f)


def failures_note(result):
    failures = result.get("failures", [])
    if not failures:
        return ""
    return "FAILED: %s%s" % ("; ".join(failures[:3]), " (+%d more)" % (len(failures) - 3) if len(failures) > 3 else "")


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def secs(seconds):
    return "%.2f s" % seconds


def row_startup(build, quick, release=None):
    runs = count("startup", quick)
    args = [runs, os.path.join(build, "orvexagent-setup"), os.path.join(build, "bench", "static_hello"),
            os.path.join(build, "bench", "library_floor")] + ([release] if release else [])
    r = in_sandbox("startup", args)
    if not r.get("ours"):
        return [Row("Start-up", "-", "-", "-", "ratio <= 3", False, failures_note(r))]
    ours, theirs, floor = median(r["ours"]), median(r["theirs"]), median(r["floors"])
    ratio = ours / theirs
    notes = ("%d pairs in one sandbox; this build loads Debian's shared libcurl and its 36 libraries: an empty "
             "program linked with the installer's libraries takes %s (%.2fx the reference)" % (runs, ms(floor), floor / theirs))
    notes = failures_note(r) or notes
    rows = [Row("Start-up", ms(ours), ms(theirs), "%.2f" % ratio, "ratio <= 3", ratio <= 3 and not r["failures"], notes)]
    if r.get("releases"):
        rel = median(r["releases"])
        rows.append(Row("Start-up, release binary", ms(rel), ms(theirs), "%.2f" % (rel / theirs), "ratio <= 3",
                        rel / theirs <= 3 and not r["failures"],
                        "the shipped file (release/build: libcurl, OpenSSL, libstdc++ linked in), same turns"))
    return rows


def run_key_pairs(build, name, runs):
    """Our times, the tool's and the errors of one key_csr_bench benchmark's repetitions."""
    with tempfile.TemporaryDirectory(prefix="orvex-bench-") as work:
        out = os.path.join(work, "key.json")
        subprocess.run([os.path.join(build, "bench", "key_csr_bench"), "--benchmark_filter=%s/" % name,
                        "--benchmark_repetitions=%d" % runs, "--benchmark_out_format=json", "--benchmark_out=" + out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            report = json.load(f)
    entries = [b for b in report["benchmarks"] if b.get("run_type") == "iteration"]
    ours = [b["real_time"] / 1000.0 for b in entries if "error_occurred" not in b]
    theirs = [b["openssl_s"] for b in entries if "error_occurred" not in b]
    errors = [b.get("error_message", "") for b in entries if "error_occurred" in b]
    return ours, theirs, errors


def row_key(build, quick):
    """The request for a fixed key against `openssl req -new -key`; the whole call with its
    random key generation is a note, as its ratio is mostly the prime search's luck."""
    goal = "ratio <= 1.1 (fixed key)"
    ours, theirs, errors = run_key_pairs(build, "BM_RequestForFixedKeyThenOpenssl", count("key", quick))
    if not ours:
        return Row("Key and CSR", "-", "-", "-", goal, False, "FAILED: %s" % errors)
    ratio = median(ours) / median(theirs)
    ilo, ihi = bootstrap_interval(ours, theirs, lambda a, b: a / b)
    notes = ("%d pairs: our call with a fixed 4096-bit key (subject, request, signature, PEM, tracking) against "
             "`openssl req -new -key` with that key; 90%% bootstrap interval of the ratio %.2f..%.2f"
             % (len(ours), ilo, ihi))
    whole, whole_tool, whole_errors = run_key_pairs(build, "BM_CreateCSRKEYThenOpenssl", count("keygen", quick))
    if whole:
        notes += ("; with key generation (%d pairs against `openssl req -newkey rsa:4096`, both the same library's "
                  "random prime search): ours %s, openssl %s, ratio %.2f"
                  % (len(whole), secs(median(whole)), secs(median(whole_tool)), median(whole) / median(whole_tool)))
    errors += whole_errors
    if errors:
        notes = "FAILED: %s; " % errors[:2] + notes
    return Row("Key and CSR", ms(median(ours)), ms(median(theirs)), "%.2f" % ratio, goal, ratio <= 1.1 and not errors,
               notes)


def row_download(build, quick):
    runs, small = count("download", quick), count("download_small", quick)
    r = in_sandbox("download", [runs, small, os.path.join(build, "bench", "download_driver")])
    if not r.get("ours"):
        return Row("Download", "-", "-", "-", "throughput ratio >= 0.8", False, failures_note(r))
    ours, theirs = GIB_MIB / median(r["ours"]), GIB_MIB / median(r["theirs"])
    ratio = ours / theirs
    rss_big = max(r["1GiB"]["ours_rss_kib"]) / 1024.0
    rss_small = max(r["100MiB"]["ours_rss_kib"]) / 1024.0 if r["100MiB"]["ours_rss_kib"] else float("nan")
    curl_rss = max(r["1GiB"]["theirs_rss_kib"]) / 1024.0
    flat = abs(rss_big - rss_small) <= 2.0
    met = ratio >= 0.8 and rss_big < 32 and flat and not r["failures"]
    notes = ("%d pairs of 1 GiB; peak RSS %.1f MiB at 1 GiB, %.1f MiB at 100 MiB (curl %.1f MiB)"
             % (runs, rss_big, rss_small, curl_rss))
    if r["failures"]:
        notes = failures_note(r) + "; " + notes
    return Row("Download", "%.0f MiB/s" % ours, "%.0f MiB/s" % theirs, "%.2f" % ratio,
               "throughput ratio >= 0.8; peak RSS < 32 MiB, flat", met, notes)


def row_log(build, quick):
    runs, records = count("log", quick), 100000
    r = in_sandbox("log", [runs, os.path.join(build, "bench", "log_bench"), records])
    if not r.get("ours"):
        return Row("Log", "-", "-", "-", "records/s ratio >= 0.5", False, failures_note(r))
    ours, theirs = records / median(r["ours"]), records / median(r["theirs"])
    ratio = ours / theirs
    flushed = records / median(r["flushed"])
    notes = ("%d pairs of %d records; backups left %s; kept records (unbroken, ending with the last) ours %s, "
             "spdlog %s; spdlog flushing each record to the file and standard output as ours does: "
             "%.0f rec/s (ours / that = %.2f)"
             % (runs, records, sorted(set(r["backups_left"])), sorted(set(r["kept_ours"])),
                sorted(set(r["kept_theirs"])), flushed, ours / flushed))
    if r["failures"]:
        notes = failures_note(r) + "; " + notes
    return Row("Log", "%.0f rec/s" % ours, "%.0f rec/s" % theirs, "%.2f" % ratio,
               "records/s ratio >= 0.5; none lost; <= 3 backups", ratio >= 0.5 and not r["failures"], notes)


def row_install(build, quick):
    os.environ["ORVEX_SETUP"] = os.path.join(build, "orvexagent-setup")
    os.environ["ORVEX_TEST_UPDATER"] = os.path.join(build, "tests", "updater", "orvex-test-updater")
    import harness
    runs = count("install", quick)
    ours, theirs, failures = [], [], []
    for i in range(runs):
        spec = harness.scenario("bench-install-%d" % i, [harness.run(["-uninteractive", "-otp", OTP], settle=0)],
                                backend={"activated": True}, otps=(OTP,))
        outcome = harness.run_scenario(spec)
        run = outcome.runs[0] if outcome.runs else None
        state = run.state() if run else None
        if run is None or run.status != 0 or not (state or {}).get("Enabled") or "updater ran" not in run.stdout:
            failures.append(outcome.diagnostics()[-400:])
        if run is not None:
            ours.append(run.elapsed)
        theirs.append(run_timed(["openssl", "genrsa", "-out", "/dev/null", "4096"]).seconds)
    mo, mt = median(ours), median(theirs)
    dlo, dhi = bootstrap_interval(ours, theirs, lambda a, b: a - b) if ours else (float("nan"),) * 2
    notes = ("%d pairs; installation: sandbox with stand-ins, activated machine, updater prints one line; "
             "90%% bootstrap interval of ours - reference %+.2f..%+.2f s" % (runs, dlo, dhi))
    if failures:
        notes = "FAILED: %s; %s" % (failures[0].replace("\n", " "), notes)
    return Row("Installation", secs(mo), secs(mt), "%.2f" % (mo / mt), "ours <= reference + 0.5 s",
               mo <= mt + 0.5 and not failures, notes + "; ours - reference = %+.2f s" % (mo - mt))


def row_check(build, quick, release=None):
    """`-check -offline` on a machine just installed for real against the programs it starts
    (found by tracing it), run one after another from inside the sandbox in the same turns."""
    runs = count("check", quick)
    goal = "ratio <= 1.5"
    args = [runs, os.path.join(build, "orvexagent-setup"),
            os.path.join(build, "tests", "updater", "orvex-test-updater")] + ([release] if release else [])
    r = in_sandbox("check", args)
    if not r.get("ours"):
        return Row("Health check, offline", "-", "-", "-", goal, False, failures_note(r))
    ours, theirs = r["ours"], r["theirs"]
    ratio = median(ours) / median(theirs)
    ilo, ihi = bootstrap_interval(ours, theirs, lambda a, b: a / b)
    # A pipe in a command would end the Markdown table's cell.
    commands = ", ".join("`%s`" % " ".join(argv).replace("|", "\\|") for argv in r["children"])
    notes = ("%d pairs in one sandbox, after a real installation (activated, timer enabled); reference: the "
             "programs the check starts, traced with strace -f: %s, each started with posix_spawn from the "
             "sandbox's Python one after another (systemctl is the sandbox's recording stand-in on both sides); "
             "90%% bootstrap interval of the ratio %.2f..%.2f; this build's start-up alone (`-version`, which "
             "starts `id -u` too) %s in the same turns"
             % (runs, commands, ilo, ihi, ms(median(r["starts"]))))
    notes = failures_note(r) + "; " + notes if r["failures"] else notes
    rows = [Row("Health check, offline", ms(median(ours)), ms(median(theirs)), "%.2f" % ratio, goal,
                ratio <= 1.5 and not r["failures"], notes)]
    if r.get("releases"):
        rel = r["releases"]
        rlo, rhi = bootstrap_interval(rel, theirs, lambda a, b: a / b)
        rows.append(Row("Health check, offline, release binary", ms(median(rel)), ms(median(theirs)),
                        "%.2f" % (median(rel) / median(theirs)), goal,
                        median(rel) / median(theirs) <= 1.5 and not r["failures"],
                        "the shipped file (release/build), same turns; 90%% bootstrap interval of the ratio "
                        "%.2f..%.2f" % (rlo, rhi)))
    return rows


def row_fleet(build, quick):
    rounds, machines = count("fleet_rounds", quick), count("fleet_machines", quick)
    r = in_sandbox("fleet", [rounds, machines, os.path.join(build, "orvexagent-setup"),
                             os.path.join(build, "tests", "updater", "orvex-test-updater")])
    if not r.get("ours"):
        return Row("Fleet", "-", "-", "-", "all enrolled; wall <= 1.3x", False, failures_note(r))
    ours, theirs = median(r["ours"]), median(r["theirs"])
    ratio = ours / theirs
    notes = ("%d rounds of %d machines against one backend answering each request after 0.5 s (distinct "
             "identifiers, certificates per round: %s; enrolments seen by the backend: %d)"
             % (rounds, machines, r["distinct"], r["enrolments"]))
    cpu = r.get("cpu")
    if cpu and cpu["machines"]:
        notes += ("; CPU per round: machines %.1f s (%.2f s each), stand-ins %.1f s, reference %.1f s (%.2f s per key)"
                  % (median(cpu["machines"]), median(cpu["machines"]) / machines, median(cpu["standins"]),
                     median(cpu["reference"]), median(cpu["reference"]) / machines))
    all_distinct = all(d == [machines, machines] for d in r["distinct"])
    if r["failures"]:
        notes = failures_note(r) + "; " + notes
    return Row("Fleet", secs(ours), secs(theirs), "%.2f" % ratio, "all %d enrolled, distinct; ratio <= 1.3" % machines,
               ratio <= 1.3 and all_distinct and not r["failures"], notes)


def role_of(build, revision):
    """The Ansible role (deploy/ansible) of an earlier commit, unpacked under BUILD."""
    target = os.path.join(build, "rollout-role-" + revision.replace("/", "_"))
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    archive = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "archive", revision, "deploy/ansible"],
                             check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", target], input=archive, check=True)
    return os.path.join(target, "deploy", "ansible")


def row_rollout(build, quick, release=None, role_baseline=None):
    """One row per role and run: the first enrolment of the fleet, then a run again on the
    healthy fleet it left; with role_baseline (a git revision), its role first, in the same run."""
    machines = count("rollout_machines", quick)
    installer = release or os.path.join(build, "orvexagent-setup")
    roles = ["after=" + os.path.join(HERE, "..", "deploy", "ansible")]
    if role_baseline:
        roles.insert(0, "before=" + role_of(build, role_baseline))
    r = in_sandbox("rollout", [machines, installer] + roles)
    goals = {"first": ("first enrolment", 1.0), "again": ("again on the healthy fleet", 0.5)}
    if not r.get("passes"):
        return [Row("Fleet rollout (Ansible)", "-", "-", "-", "controller <= 1.0 / 0.5 CPU-s per machine", False,
                    failures_note(r))]
    rows, direct = [], r["theirs"][0]
    for p in r["passes"]:
        for run, (what, goal) in goals.items():
            figures = p["runs"].get(run)
            if not figures:
                continue
            per_host = figures["controller_cpu"] / machines
            notes = ("%s role (deploy/ansible%s), forks %d, %d machines over SSH; controller CPU %.2f s per machine "
                     "(ansible-playbook, workers, ssh clients); %d changed, %d failed; the machines' own CPU over "
                     "both runs %.2f s each; reference: the same %d installers started at once (%.2f CPU-s each)"
                     % ("today's" if p["label"] == "before" else "this", " of " + role_baseline
                        if p["label"] == "before" else "", machines, machines, per_host, figures["changed"],
                        figures["failed"], p["machines_cpu"] / machines, machines, r["direct_cpu"] / machines))
            rows.append(Row("Fleet rollout (Ansible), %s%s" % (what, ", before" if p["label"] == "before" else ""),
                            secs(figures["wall"]), secs(direct) if run == "first" else "-",
                            "%.2f" % (figures["wall"] / direct) if run == "first" else "-",
                            "controller <= %.1f CPU-s per machine" % goal,
                            per_host <= goal and not r["failures"], notes))
    if r["failures"]:
        rows[0].notes = failures_note(r) + "; " + rows[0].notes
    return rows


def throttled_row(p, before):
    """The figures of one pass. The wall is counted from the first enrolment request, against the
    least the limiter allows once the machines have asked (see paced_floor in inside.py): the
    machines here share two cores, so their keys are ready only over minutes, where a real
    fleet's machines, each with cores of its own, ask within seconds of booting."""
    refusal = "429 + Retry-After" if p["refusal"] == 429 else "503, no Retry-After"
    name = "Throttled fleet, %s%s" % (refusal, ", before" if before else "")
    share = p["completed"] / p["machines"]
    per_machine = p["enrol_requests"] / p["machines"]
    wall = p["wall_from_first"] if p["wall_from_first"] is not None else p["wall"]
    floor = max(p["paced_floor"] or 0.0, p["floor"])
    ratio = wall / floor
    met = share == 1 and ratio <= 1.25 and per_machine <= 3
    notes = ("%s: %d machines at once, %.2g enrolments/s let through (machines / rate = %.0f s; the floor with "
             "the keys as they came %s s; wall / (machines / rate) = %.2f); completed %d/%d (%.0f%%: exit "
             "status 0, own identifier stored, activated), enrolled by the backend %d; enrolment requests %.2f "
             "per machine (most %d), answers %s; exit statuses %s; wall from the start %.1f s: first enrolment "
             "request at %s s, the last machine's first at %s s (the keys), enrolments let through %s..%s s; "
             "backend requests %d (root probes %d); machines' CPU %.0f s"
             % (p["label"], p["machines"], p["rate"], p["floor"], fmt(p["paced_floor"]), wall / p["floor"],
                p["completed"], p["machines"], 100 * share, p["enrolled"], per_machine, p["most_requests"],
                json.dumps(p["answers"], sort_keys=True), json.dumps(p["statuses"], sort_keys=True), p["wall"],
                fmt(p["first_request"]), fmt(p["last_first_request"]), fmt(p["first_let_through"]),
                fmt(p["last_let_through"]), p["backend_requests"], p["probes"], p["machines_cpu"]))
    if p["errors"]:
        message, times = max(p["errors"].items(), key=lambda item: item[1])
        notes += "; most frequent last error (%d machines): %s" % (times, message.replace("|", "/"))
    return Row(name, secs(wall), secs(floor), "%.2f" % ratio,
               "all completed; wall from the first enrolment request <= 1.25x floor; "
               "<= 3 enrolment requests per machine", met, notes)


def fmt(value):
    return "-" if value is None else "%.1f" % value


def row_throttled(build, quick, installer=None, baseline=None):
    machines = count("throttled_machines", quick)
    rate = THROTTLED_RATE[1 if quick else 0]
    installers = ["after=" + (installer or os.path.join(build, "orvexagent-setup"))]
    if baseline:
        installers.insert(0, "before=" + baseline)
    r = in_sandbox("throttled", [machines, rate, THROTTLED_TIME_LIMIT,
                                 os.path.join(build, "tests", "updater", "orvex-test-updater")] + installers)
    if not r.get("passes"):
        return [Row("Throttled fleet", "-", "-", "-", "all completed; wall <= 1.25x floor", False, failures_note(r))]
    rows = [throttled_row(p, p["label"] == "before") for p in r["passes"]]
    if r["failures"]:
        rows[0].notes = failures_note(r) + "; " + rows[0].notes
    return rows


ROWS = {"startup": row_startup, "key": row_key, "download": row_download, "log": row_log,
        "install": row_install, "check": row_check, "fleet": row_fleet, "rollout": row_rollout,
        "throttled": row_throttled}


def machine():
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "%d cores (nproc), %s, Linux %s; load average %s" % (os.cpu_count(), model, platform.release(), load)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--release", help="the release installer, timed in the start-up row too")
    parser.add_argument("--installer", help="the throttled row's installer under test (default: BUILD's)")
    parser.add_argument("--baseline", help="the throttled row's installer from before, run in the same passes")
    parser.add_argument("--role-baseline", help="a git revision whose Ansible role the rollout row runs first, "
                                                "in the same run (today's figures beside the new ones)")
    parser.add_argument("--rows", default=",".join(ROWS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    print("Machine at start: " + machine(), flush=True)
    rows = []
    for name in args.rows.split(","):
        print("running %s ..." % name, file=sys.stderr, flush=True)
        try:
            if name == "rollout":
                made = ROWS[name](build, args.quick, args.release, args.role_baseline)
            elif name in ("startup", "check"):
                made = ROWS[name](build, args.quick, args.release)
            elif name == "throttled":
                made = ROWS[name](build, args.quick, args.installer, args.baseline)
            else:
                made = ROWS[name](build, args.quick)
            rows.extend(made if isinstance(made, list) else [made])
        except Exception as error:  # one broken row must not hide the others
            rows.append(Row(name, "-", "-", "-", "-", False, "FAILED: %s: %s" % (type(error).__name__, error)))
    print("Machine at end: " + machine())
    print()
    print("| Row | Project (median) | Reference (median) | Ratio | Goal | Met | Notes |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s | %s | %s | %s |" % (r.name, r.ours, r.theirs, r.ratio, r.goal,
                                                     "yes" if r.met else "NO", r.notes))
    return 0 if all(not r.notes.startswith("FAILED") for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

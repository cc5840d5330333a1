"""Host side of the end-to-end harness: runs scenarios in sandboxes and reads what they saw.

A scenario is a plain dict (see scenario()) that tests/e2e/inside.py carries out inside one
tests/sandbox/sandbox-run: stand-ins, a recording systemctl, one or more installer runs. The
outcome comes back as Outcome/RunResult objects with the records, the files, the backend's
requests and the parsed error reports.

Programs under test, from the environment:
  ORVEX_SETUP          the installer of the default build (long waits are real)
  ORVEX_SETUP_FAST     the installer built with -DTEST_TIME_DIVISOR=100; when unset, it is
                       configured and built under ORVEX_FAST_BUILD_DIR (default: the default
                       build's directory + "-fast")
  ORVEX_SETUP_PINNED   the installer built as ORVEX_SETUP_FAST is, with the pinned keys of
                       PINNED_BUILD (the chains of tests/sandbox/make-pin-pki); when unset, it is
                       configured and built under ORVEX_PINNED_BUILD_DIR (default: the default
                       build's directory + "-pinned")
  ORVEX_TEST_UPDATER   the test updater program (default: next to ORVEX_SETUP in tests/updater)
"""

import base64
import concurrent.futures
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SANDBOX_RUN = os.path.join(SOURCE_DIR, "tests", "sandbox", "sandbox-run")
INSIDE = os.path.join(SOURCE_DIR, "tests", "e2e", "inside.py")
PYTHON = "/usr/bin/python3"

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "standins"))
import read_envelopes  # noqa: E402

# What the sandbox gives every machine; the identifier is derived from these.
SANDBOX_MACHINE_ID = "0123456789abcdef0123456789abcdef"
SANDBOX_HARDWARE_ADDRESS = "02:00:5e:10:20:30"
SANDBOX_HOSTNAME = "sandbox-host"

VERSION = "1.15.6-quality.1"
API_URL = "https://api.orvexagent.example"
DOWNLOAD_ROOT_URL = "https://download.orvexagent.example/"
UPDATER_URL = "https://download.orvexagent.example/linux/orvexagent/quality/orvexagent-updater.bin"
UPDATER_PATH = "/opt/orvexagent/bin/orvexagent-updater.bin"
ETC = "/opt/orvexagent/etc/"
STATE_FILE = ETC + ".machine_state"
LOG_FILE = "/opt/orvexagent/log/orvexagent-setup.log"
UNIT_DIR = "/usr/lib/systemd/system/"
SERVICE_UNIT = UNIT_DIR + "orvex-agent-updater.service"
TIMER_UNIT = UNIT_DIR + "orvex-agent-updater.timer"
ENTER_PROMPT = "\nPress 'Enter' to exit..."
OTP_PROMPT = "[?] Insert the OTP to enroll this machine to a campaign\n"
CONNECTIVITY_LINE = "Checking connectivity requirements...\n"


def expected_machine_id(hostname=SANDBOX_HOSTNAME):
    """The identifier the sandbox's machine must get: SHA-256 over the machine-id, the
    default-route interface's hardware address with its line feed, and the host name."""
    data = SANDBOX_MACHINE_ID + SANDBOX_HARDWARE_ADDRESS + "\n" + hostname
    return hashlib.sha256(data.encode()).hexdigest()


def default_installer():
    path = os.environ.get("ORVEX_SETUP") or os.path.join(SOURCE_DIR, "build", "orvexagent-setup")
    return os.path.abspath(path)


def test_updater():
    path = os.environ.get("ORVEX_TEST_UPDATER") or os.path.join(
        os.path.dirname(default_installer()), "tests", "updater", "orvex-test-updater")
    return os.path.abspath(path)


def fast_installer():
    """The installer whose waits and time limits are divided by 100, built on first use."""
    path = os.environ.get("ORVEX_SETUP_FAST")
    if path:
        return os.path.abspath(path)
    build_dir = os.environ.get("ORVEX_FAST_BUILD_DIR") or os.path.dirname(default_installer()) + "-fast"
    os.makedirs(build_dir, exist_ok=True)
    # Several e2e programs may start at once under ctest: one builds, the others wait.
    with open(os.path.join(build_dir, ".e2e-build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja",
                            "-DTEST_TIME_DIVISOR=100"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "orvexagent-setup"],
                       check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "orvexagent-setup")


# The pinned build: the backend's pins are those of a rotation from CA A to CA B (both roots),
# the download site's is CA B's intermediate (names of tests/sandbox/make-pin-pki --pins).
PINNED_BUILD = {"API_PINNED_KEYS": ["a-root", "b-root"], "DOWNLOAD_PINNED_KEYS": ["b-intermediate"]}


def test_pins():
    """{name: pin} of the chains of tests/sandbox/make-pin-pki."""
    made = subprocess.run([os.path.join(SOURCE_DIR, "tests", "sandbox", "make-pin-pki"), "--pins"],
                          check=True, stdout=subprocess.PIPE)
    return json.loads(made.stdout)


def pinned_installer():
    """The fast installer with the pins of PINNED_BUILD, built on first use. Only its settings
    header differs from the fast build's: the rest comes from ccache when it is there."""
    path = os.environ.get("ORVEX_SETUP_PINNED")
    if path:
        return os.path.abspath(path)
    build_dir = os.environ.get("ORVEX_PINNED_BUILD_DIR") or os.path.dirname(default_installer()) + "-pinned"
    os.makedirs(build_dir, exist_ok=True)
    pins = test_pins()
    options = ["-D%s=%s" % (setting, ";".join(pins[name] for name in names)) for setting, names in PINNED_BUILD.items()]
    if shutil.which("ccache"):
        options += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    with open(os.path.join(build_dir, ".e2e-build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja", "-DTEST_TIME_DIVISOR=100"] + options,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "orvexagent-setup"],
                       check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "orvexagent-setup")


def scenario(name, runs, *, fast=False, backend=None, download=True, tracker=True,
             systemctl=None, updater=None, prepare=None, otps=("campaign-otp-1234",)):
    """A scenario with the usual stand-ins (fast: run the build whose waits are divided by 100): a backend that accepts `otps` and has not activated
    the machine, the download site with the test updater, and the tracker.

    backend: dict of backend options ("otps": [...], "activated": True to activate the machine
             as soon as it enrols, "script": ["PATH=STEP,..."]), or False for no backend.
    download: True, False (no site) or a dict ({"updater": False} serves no updater file).
    systemctl: {verb: exit status} for the recording systemctl.
    updater: lines of the test updater's behaviour script (None: its default).
    runs: list of {"args": [...], "stdin": text or None, "timeout": s}.
    """
    spec = {"name": name, "installer": fast_installer() if fast else default_installer(), "runs": runs}
    if backend is not False:
        options = {"otps": list(otps)}
        options.update(backend or {})
        spec["backend"] = options
    if download is not False:
        options = {"updater_program": test_updater()}
        if isinstance(download, dict):
            options.update(download)
        spec["download"] = options
    if tracker is not False:
        spec["tracker"] = tracker if isinstance(tracker, dict) else {}
    spec["systemctl"] = systemctl or {}
    spec["updater"] = updater
    spec["prepare"] = [{"path": p["path"], "content": base64.b64encode(p["content"]).decode(),
                        "mode": p.get("mode", 0o644)} for p in (prepare or [])]
    return spec


# When a run counts as hung and is stopped. Generous on purpose: the designed waits and limits of
# every scenario of the shortened-wait build stay under two minutes, and a machine loaded many
# times over (parallel sandboxes, RSA-4096 keys) may need several times its usual time.
RUN_TIMEOUT = 600


def run(args, stdin=None, timeout=RUN_TIMEOUT, settle=0.3):
    return {"args": list(args), "stdin": stdin, "timeout": timeout, "settle": settle}


def run_scenario(spec):
    """Carries out one scenario in a fresh sandbox and returns its Outcome."""
    with tempfile.TemporaryDirectory(prefix="orvex-e2e-") as work:
        scenario_path = os.path.join(work, "scenario.json")
        outcome_path = os.path.join(work, "outcome.json")
        with open(scenario_path, "w") as f:
            json.dump(spec, f)
        sandbox = subprocess.run(
            [SANDBOX_RUN, "--bind", work, "--", PYTHON, INSIDE, scenario_path, outcome_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=SOURCE_DIR)
        if not os.path.exists(outcome_path):
            raise RuntimeError("scenario %s left no outcome (sandbox status %d):\n%s"
                               % (spec["name"], sandbox.returncode, sandbox.stdout.decode(errors="replace")))
        with open(outcome_path) as f:
            return Outcome(json.load(f))


# Scenarios a filter left out on purpose: only these may be skipped by the checks.
LEFT_OUT = set()


def select_scenarios(specs, variable, matches):
    """The scenarios the environment variable `variable` selects (all when it is unset), with
    `matches(value, name)` deciding for each. A filter that selects nothing, or names a
    scenario that does not exist, is an error: a green run must have run what it claims."""
    value = os.environ.get(variable)
    if not value:
        return specs
    names = [s["name"] for s in specs]
    unknown = [n for n in value.split(",") if n not in names] if matches is by_name else []
    if unknown:
        raise RuntimeError("%s=%s: no scenario named %s (known: %s)"
                           % (variable, value, ", ".join(unknown), ", ".join(names)))
    selected = [s for s in specs if matches(value, s["name"])]
    if not selected:
        raise RuntimeError("%s=%s selects no scenario (known: %s)" % (variable, value, ", ".join(names)))
    LEFT_OUT.update(n for n in names if n not in {s["name"] for s in selected})
    print("%s: %d of %d scenarios selected" % (variable, len(selected), len(specs)), file=sys.stderr)
    return selected


def by_name(value, name):
    """A comma-separated list of scenario names."""
    return name in value.split(",")


def run_scenarios(specs, jobs=None, run=None):
    """Runs scenarios in parallel sandboxes, each with `run` (run_scenario by default); returns
    {name: Outcome or the exception}."""
    jobs = jobs or int(os.environ.get("ORVEX_E2E_JOBS", "4"))
    run = run or run_scenario
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(run, spec): spec["name"] for spec in specs}
        for future in concurrent.futures.as_completed(futures):
            try:
                results[futures[future]] = future.result()
            except Exception as error:  # the test of that scenario reports it
                results[futures[future]] = error
    return results


class Envelope:
    """One report as the tracker received it, read with the Sentry SDK's own parser (through
    the tracker's reader, which also checks each item's declared length)."""

    def __init__(self, raw, request):
        from sentry_sdk.envelope import Envelope as SdkEnvelope
        self.raw = raw
        self.request = request or {}
        self.parsed = SdkEnvelope.deserialize(raw)
        self.event = self.parsed.get_event()
        self.framing_error = read_envelopes.framing_error(raw)

    def header(self, name):
        headers = self.request.get("headers") or {}
        items = headers.items() if isinstance(headers, dict) else headers
        for key, value in items:
            if key.lower() == name.lower():
                return value
        return None


class RunResult:
    def __init__(self, data):
        self.data = data
        self.args = data["args"]
        self.status = data["status"]
        self.timed_out = data["timed_out"]
        self.stdout = base64.b64decode(data["stdout"]).decode("utf-8", "replace")
        self.stderr = base64.b64decode(data["stderr"]).decode("utf-8", "replace")
        self.elapsed = data["elapsed"]
        self.systemctl = data["systemctl"]
        self.backend_requests = [json.loads(line) for line in data["backend_requests"] if line.strip()]
        self.raw_envelopes = [base64.b64decode(e["raw"]) for e in data["envelopes"]]
        self.envelope_requests = [e["request"] for e in data["envelopes"]]
        self.updater_processes = data["updater_processes"]
        self.tree = data["tree"]

    @property
    def records(self):
        """The JSON log records on standard output, in order. A record may follow a console text
        that ends without a line end on the same line."""
        found = []
        for line in self.stdout.split("\n"):
            start = line.find('{"')
            if start >= 0:
                found.append(json.loads(line[start:]))
        return found

    @property
    def messages(self):
        return [r["msg"] for r in self.records]

    def record(self, prefix):
        found = [r for r in self.records if r["msg"].startswith(prefix)]
        if len(found) != 1:
            raise AssertionError("expected one record starting with %r, got %d: %r" % (prefix, len(found), self.messages))
        return found[0]

    def file(self, path):
        entry = self.tree.get(path)
        if entry is None or entry["type"] != "file":
            return None
        if "content" not in entry:
            raise AssertionError("%s: %d bytes, too large to have been recorded" % (path, entry["size"]))
        return base64.b64decode(entry["content"])

    def mode(self, path):
        entry = self.tree.get(path)
        return None if entry is None else entry["mode"]

    def exists(self, path):
        return path in self.tree

    def state(self):
        content = self.file(STATE_FILE)
        return None if content is None else json.loads(content)

    def envelopes(self):
        return [Envelope(raw, request) for raw, request in zip(self.raw_envelopes, self.envelope_requests)]


class Outcome:
    def __init__(self, data):
        self.data = data
        self.name = data["name"]
        self.setup_error = data["setup_error"]
        self.runs = [RunResult(r) for r in data["runs"]]
        self.standin_output = data.get("standin_output", {})

    def diagnostics(self):
        parts = ["scenario %s" % self.name]
        if self.setup_error:
            parts.append("setup error: " + self.setup_error)
        for i, r in enumerate(self.runs):
            parts.append("run %d %s: status %s\n--- stdout\n%s\n--- stderr\n%s" % (i, r.args, r.status, r.stdout, r.stderr))
        for name, text in self.standin_output.items():
            if text:
                parts.append("--- %s\n%s" % (name, text[-3000:]))
        return "\n".join(parts)

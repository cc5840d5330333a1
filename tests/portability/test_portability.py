"""The release installer (release/build) installs a machine in roots of other Debian releases:
Debian 11 (the oldest glibc it supports, 2.31), Debian 12 (this machine's own root) and
Debian 13, each with the system's trusted roots at the Debian, the RHEL and the SUSE bundle
path in turn, and name lookup through the myhostname NSS module. Each case runs in its own
sandbox against the local stand-ins; the Debian roots come from cached tarballs
(release/debian-root).

    sudo /usr/bin/python3 -m unittest -v test_portability      (in tests/portability)

ORVEX_RELEASE_SETUP names the program (default: dist/orvexagent-setup);
ORVEX_PORTABILITY_ONLY=bullseye-rhel,... runs only the named cases.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

OTP = "campaign-otp-portable"
LAYOUTS = {
    "debian": "/etc/ssl/certs/ca-certificates.crt",
    "rhel": "/etc/pki/tls/certs/ca-bundle.crt",
    "suse": "/etc/ssl/ca-bundle.pem",
}
# Release name, the glibc its root must really have (None: the host's own root).
SUITES = {"bullseye": "2.31", "bookworm": None, "trixie": "2.41"}
SYSTEMCTL_CALLS = ["daemon-reload", "enable orvex-agent-updater.timer", "start orvex-agent-updater.timer"]
OUTCOMES = {}


def installer():
    return os.path.abspath(os.environ.get("ORVEX_RELEASE_SETUP") or os.path.join(SOURCE_DIR, "dist", "orvexagent-setup"))


def debian_root(suite):
    result = subprocess.run([os.path.join(SOURCE_DIR, "release", "debian-root"), suite],
                            check=True, stdout=subprocess.PIPE, text=True)
    return result.stdout.strip().splitlines()[-1]


def cases():
    selected = os.environ.get("ORVEX_PORTABILITY_ONLY")
    names = set(selected.split(",")) if selected else None
    found = []
    for suite in SUITES:
        for layout, bundle in LAYOUTS.items():
            name = "%s-%s" % (suite, layout)
            if names is None or name in names:
                found.append({"name": name, "suite": suite, "bundle": bundle})
    unknown = sorted((names or set()) - {case["name"] for case in found})
    if unknown:  # a mistyped name must not turn into a green run of fewer cases
        raise RuntimeError("ORVEX_PORTABILITY_ONLY names no case %s" % ", ".join(unknown))
    return found


def host_package(name):
    """A cached .deb of this machine's release, to unpack in a sandbox of the host's root."""
    result = subprocess.run([os.path.join(SOURCE_DIR, "release", "debian-root"), "--package", name],
                            check=True, stdout=subprocess.PIPE, text=True)
    return result.stdout.strip().splitlines()[-1]


def run_case(case, roots):
    with tempfile.TemporaryDirectory(prefix="orvex-portability-") as work:
        plan = {"installer": installer(), "otp": OTP, "bundle": case["bundle"],
                "root": roots.get(case["suite"])}
        if plan["root"] is None:  # this machine's root: add the NSS module inside the sandbox
            plan["packages"] = [roots["packages"]["libnss-myhostname"]]
        case_path, outcome_path = os.path.join(work, "case.json"), os.path.join(work, "outcome.json")
        with open(case_path, "w") as f:
            json.dump(plan, f)
        binds = ["--bind", work, "--bind", os.path.dirname(installer())]
        for path in [plan["root"]] + plan.get("packages", []):
            if path:
                binds += ["--bind", os.path.dirname(path)]
        sandbox = subprocess.run([harness.SANDBOX_RUN] + binds + ["--", harness.PYTHON, os.path.join(HERE, "inside.py"),
                                  case_path, outcome_path],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not os.path.exists(outcome_path):
            return {"setup_error": "no outcome (sandbox status %d): %s" % (sandbox.returncode, sandbox.stdout.decode())}
        with open(outcome_path) as f:
            return json.load(f)


def setUpModule():
    if not os.access(installer(), os.X_OK):
        message = "no release installer at %s: run release/build" % installer()
        if os.environ.get("ORVEX_RELEASE_SETUP"):  # named, so it must be there
            raise RuntimeError(message)
        raise unittest.SkipTest(message)
    selected = cases()
    suites = sorted({c["suite"] for c in selected if SUITES[c["suite"]] is not None})
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        roots = dict(zip(suites, pool.map(debian_root, suites)))
        roots["packages"] = {"libnss-myhostname": host_package("libnss-myhostname")}
        futures = {pool.submit(run_case, case, roots): case["name"] for case in selected}
        for future in concurrent.futures.as_completed(futures):
            OUTCOMES[futures[future]] = future.result()


class PortableInstallationTest(unittest.TestCase):
    def test_each_release_and_trust_store_layout(self):
        for case in cases():
            with self.subTest(case["name"]):
                self.check_installed(case, OUTCOMES[case["name"]])

    def check_installed(self, case, outcome):
        """As the end-to-end checks of a complete installation: status 0, the state, the key
        with its mode, the certificate the backend issued, both units, the timer enabled and
        the updater run once."""
        diagnostics = json.dumps({k: v for k, v in outcome.items() if k not in ("key", "certificate", "ca")},
                                 indent=1)[-6000:]
        self.assertIsNone(outcome["setup_error"], diagnostics)
        expected_glibc = SUITES[case["suite"]]
        if expected_glibc:
            self.assertEqual(outcome["glibc"], "glibc " + expected_glibc, "the root is not the release it claims")
        self.assertEqual(outcome["bundles"], [case["bundle"]], "only the layout's bundle may exist")
        self.assertIn("hosts:          files myhostname\n", outcome["nsswitch"])

        self.assertEqual(outcome["status"], 0, diagnostics)
        self.assertEqual(outcome["stderr"], "", diagnostics)
        records = [json.loads(line[line.find('{"'):]) for line in outcome["stdout"].splitlines() if '{"' in line]
        self.assertEqual([r["msg"] for r in records][-2:],
                         ["Machine already activated!!!", "First update result: first update done\n"], diagnostics)
        self.assertEqual(json.loads(outcome["state"]), {
            "MachineID": harness.expected_machine_id(), "Enabled": True, "Name": harness.SANDBOX_HOSTNAME,
            "UpdateChannel": "quality"})
        self.assertEqual(outcome["modes"]["agent.key"], 0o600)
        key = serialization.load_pem_private_key(outcome["key"].encode(), password=None)
        self.assertEqual(key.key_size, 4096)
        certificate = x509.load_pem_x509_certificate(outcome["certificate"].encode())
        self.assertEqual(certificate.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertTrue(outcome["ca"].startswith("-----BEGIN CERTIFICATE-----"))
        for unit in ("orvex-agent-updater.service", "orvex-agent-updater.timer"):
            with open(os.path.join(SOURCE_DIR, "environments", unit)) as f:
                self.assertEqual(outcome["units"].get(harness.UNIT_DIR + unit), f.read(), unit)
        self.assertEqual(outcome["systemctl"], SYSTEMCTL_CALLS)
        self.assertEqual(outcome["updater_runs"], 1)
        # The systemctl calls and the updater each listed their descriptors: none inherited.
        self.assertEqual(sum(line.endswith("/orvex-child-descriptors.log") for line in outcome["child_descriptors"]),
                         len(SYSTEMCTL_CALLS) + 1)
        self.assertFalse([line for line in outcome["child_descriptors"] if "orvexagent-inherited" in line],
                         outcome["child_descriptors"])


if __name__ == "__main__":
    unittest.main()

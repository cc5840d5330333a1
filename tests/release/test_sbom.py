"""The release's bill of materials names what the build used, and is a valid CycloneDX 1.5 BOM.

Each version in dist/orvexagent-setup.cdx.json is compared with evidence found apart from the
writer (release/sbom.py): dpkg-query on this machine for the -dev packages and the compiler,
the curl source's debian/changelog, the sysroot's dpkg status, the GLIBC_ symbol versions of
the file, and the version texts OpenSSL, zlib and the compiler leave in the file itself.
Doctored copies of the BOM show that a wrong version is caught.

Run after release/build (ORVEX_RELEASE_DIST, ORVEX_RELEASE_CACHE override the defaults
dist/ and .cache/release/ of the checkout):
    cd tests/release && /usr/bin/python3 -m unittest -v test_sbom
"""

import copy
import datetime
import hashlib
import json
import os
import pathlib
import re
import subprocess
import unittest
import urllib.parse

import cyclonedx_schema

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = pathlib.Path(os.environ.get("ORVEX_RELEASE_DIST", ROOT / "dist"))
CACHE = pathlib.Path(os.environ.get("ORVEX_RELEASE_CACHE", ROOT / ".cache" / "release"))
BINARY = DIST / "orvexagent-setup"
BOM = DIST / "orvexagent-setup.cdx.json"
GLIBC_CEILING = (2, 31)


def dpkg_source(package):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package} ${source:Version}", package],
                         check=True, capture_output=True, text=True).stdout
    name, version = out.split()
    return name, version


def curl_changelog_head():
    # The first line of a Debian changelog: "curl (7.88.1-10+deb12u8) bookworm-security; ...".
    first = (CACHE / "src" / "curl" / "debian" / "changelog").read_text(encoding="utf-8").splitlines()[0]
    name, version = re.match(r"^(\S+) \(([^)]+)\)", first).groups()
    return name, version


def sysroot_glibc():
    status = (CACHE / "sysroot-bullseye" / "var" / "lib" / "dpkg" / "status").read_text(encoding="utf-8")
    for paragraph in status.split("\n\n"):
        if re.search(r"^Package: libc6$", paragraph, re.M):
            version = re.search(r"^Version: (\S+)", paragraph, re.M).group(1)
            source = re.search(r"^Source: (\S+)(?: \((\S+)\))?", paragraph, re.M)
            return (source.group(1), source.group(2) or version) if source else ("libc6", version)
    raise AssertionError("no libc6 in the sysroot's dpkg status")


def highest_glibc(binary):
    out = subprocess.run(["objdump", "-T", str(binary)], check=True, capture_output=True, text=True).stdout
    return max((tuple(int(p) for p in v.split(".")) for v in re.findall(r"GLIBC_([0-9.]*[0-9])", out)))


def upstream(version):
    """Upstream part of a Debian version: no epoch, no Debian revision, no repack suffix."""
    return re.match(r"^(?:\d+:)?(\d+(?:\.\d+)*)", version).group(1)


def evidence():
    """What the build used, by source package name, from sources other than the BOM writer."""
    compiler_version = subprocess.run(["g++", "-dumpversion"], check=True, capture_output=True,
                                      text=True).stdout.strip()
    found = dict([
        curl_changelog_head(),
        dpkg_source("libssl-dev"),
        dpkg_source("libnghttp2-dev"),
        dpkg_source("zlib1g-dev"),
        dpkg_source(f"libstdc++-{compiler_version}-dev"),
        sysroot_glibc(),
    ])
    return found


# The version texts compiled into the file, by source package, as patterns made from the
# version the BOM names. nghttp2 and libcurl leave none: their version functions are not linked.
VERSION_TEXTS = {
    "openssl": lambda v: rf"^OpenSSL {re.escape(upstream(v))} ",
    "zlib": lambda v: rf"^ (?:de|in)flate {re.escape(upstream(v))} Copyright",
    # The compiler's mark in .comment names the Debian version of the gcc that compiled.
    "gcc-12": lambda v: rf"^GCC: \(Debian {re.escape(v)}\) ",
}


def binary_strings(binary):
    return subprocess.run(["strings", "-n", "4", str(binary)], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def mismatches(bom, binary, evidence, strings):
    """Everything in the BOM that contradicts the evidence (empty: it names what was used)."""
    problems = []
    digest = hashlib.sha256(binary.read_bytes()).hexdigest()
    hashes = {h["alg"]: h["content"] for h in bom["metadata"]["component"].get("hashes", [])}
    if hashes.get("SHA-256") != digest:
        problems.append(f"metadata.component: SHA-256 {hashes.get('SHA-256')}, the file has {digest}")
    components = {c["name"]: c for c in bom.get("components", [])}
    for name, version in sorted(evidence.items()):
        component = components.get(name)
        if component is None:
            problems.append(f"{name}: missing (the build used {version})")
            continue
        if component.get("version") != version:
            problems.append(f"{name}: the BOM says {component.get('version')}, the build used {version}")
        quoted = urllib.parse.quote(component.get("version", ""), safe=".-_~")
        if not component.get("purl", "").startswith(f"pkg:deb/debian/{name}@{quoted}?arch="):
            problems.append(f"{name}: purl {component.get('purl')} does not name {name} {component.get('version')}")
        if name in VERSION_TEXTS:
            pattern = re.compile(VERSION_TEXTS[name](component.get("version", "0")))
            if not any(pattern.search(line) for line in strings):
                problems.append(f"{name}: no version text {pattern.pattern!r} in {binary.name}")
    extra = sorted(set(components) - set(evidence))
    if extra:
        problems.append(f"components the build did not use: {extra}")
    glibc = components.get("glibc", {})
    floor = {p["name"]: p["value"] for p in glibc.get("properties", [])}.get("orvexagent:glibc-runtime-floor")
    actual = ".".join(map(str, highest_glibc(binary)))
    if floor != actual:
        problems.append(f"glibc: runtime floor {floor}, the file's highest GLIBC_ symbol is {actual}")
    return problems


class ReleaseBomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BOM.is_file() or not BINARY.is_file():
            raise AssertionError(f"no release in {DIST}: run release/build first")
        cls.bom = json.loads(BOM.read_text(encoding="utf-8"))
        cls.evidence = evidence()
        cls.strings = binary_strings(BINARY)

    def test_is_valid_cyclonedx_1_5(self):
        self.assertEqual(cyclonedx_schema.errors(self.bom), [])
        self.assertEqual((self.bom["bomFormat"], self.bom["specVersion"]), ("CycloneDX", "1.5"))

    def test_schema_rejects_a_broken_bom(self):
        # The validator really applies the schema and the SPDX licence list it refers to.
        cases = {
            "unknown licence id": lambda b: b["components"][0]["licenses"].__setitem__(
                0, {"license": {"id": "Not-A-Licence"}}),
            "no format": lambda b: b.pop("bomFormat"),
            "bad hash": lambda b: b["metadata"]["component"]["hashes"][0].__setitem__("content", "xyz"),
        }
        for label, doctor in cases.items():
            with self.subTest(label):
                broken = copy.deepcopy(self.bom)
                doctor(broken)
                self.assertNotEqual(cyclonedx_schema.errors(broken), [])

    def test_names_every_version_the_build_used(self):
        self.assertEqual(mismatches(self.bom, BINARY, self.evidence, self.strings), [])

    def test_glibc_floor_is_within_the_promise(self):
        self.assertLessEqual(highest_glibc(BINARY), GLIBC_CEILING)

    def test_licences_are_read_from_debian(self):
        licences = {c["name"]: c["licenses"] for c in self.bom["components"]}
        # Machine-readable debian/copyright files on Debian 12 and in curl's source.
        self.assertEqual(licences["curl"], [{"license": {"id": "curl"}}])
        self.assertEqual(licences["zlib"], [{"license": {"id": "Zlib"}}])
        self.assertEqual(licences["openssl"], [{"license": {"id": "Apache-2.0"}}])

    def test_stamped_with_the_checkouts_commit_and_time(self):
        """The commit and time come from git, as release/build takes them (or from the same
        variables it honours): release/reproduce builds with these, never with the BOM's own."""
        def git(*args):
            return subprocess.run(["git", "-C", str(ROOT)] + list(args), check=True, capture_output=True,
                                  text=True).stdout.strip()

        revision = os.environ.get("ORVEX_RELEASE_REVISION") or git("rev-parse", "HEAD")
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or git("log", "-1", "--format=%ct"))
        stamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        metadata = self.bom["metadata"]
        self.assertEqual((metadata["component"]["version"], metadata["timestamp"]), (revision, stamp))

    def test_the_checksum_list_covers_the_bom(self):
        sums = dict(reversed(line.split("  ", 1)) for line in (DIST / "SHA256SUMS").read_text().splitlines())
        self.assertEqual(set(sums), {BINARY.name, BOM.name})
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256((DIST / name).read_bytes()).hexdigest(), digest, name)

    def test_a_doctored_bom_is_caught(self):
        def set_version(name, version):
            def doctor(bom):
                component = next(c for c in bom["components"] if c["name"] == name)
                component["version"] = version
            return doctor

        def drop(name):
            return lambda bom: bom.__setitem__("components", [c for c in bom["components"] if c["name"] != name])

        def set_floor(value):
            def doctor(bom):
                glibc = next(c for c in bom["components"] if c["name"] == "glibc")
                for p in glibc["properties"]:
                    if p["name"] == "orvexagent:glibc-runtime-floor":
                        p["value"] = value
            return doctor

        cases = [
            ("openssl", set_version("openssl", "3.0.11-1~deb12u2")),
            ("openssl", set_version("openssl", self.evidence["openssl"] + "+x")),  # same upstream text
            ("curl", set_version("curl", "7.74.0-1.3+deb11u7")),
            ("zlib", set_version("zlib", "1:1.2.11.dfsg-2")),
            ("gcc-12", set_version("gcc-12", "12.2.0-14")),
            ("nghttp2", drop("nghttp2")),
            ("glibc", set_version("glibc", "2.36-9+deb12u4")),
            ("glibc", set_floor("2.17")),
            ("SHA-256", lambda bom: bom["metadata"]["component"]["hashes"][0].__setitem__("content", "0" * 64)),
        ]
        for expected, doctor in cases:
            with self.subTest(expected):
                doctored = copy.deepcopy(self.bom)
                doctor(doctored)
                problems = mismatches(doctored, BINARY, self.evidence, self.strings)
                self.assertTrue(any(expected in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main()

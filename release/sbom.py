#!/usr/bin/python3
"""Writes the bill of materials of the release installer (CycloneDX 1.5 JSON).

Every entry comes from what the build used, looked up at build time:
  - curl: the Debian source package that was fetched and built (its debian/changelog);
  - OpenSSL, nghttp2, zlib: the static libraries CMake linked (its cache names the files),
    traced to their Debian -dev package and that package's source package and version;
  - libstdc++: the static C++ runtime of the compiler that linked, from its gcc source package;
  - glibc: the sysroot's libc6 (its dpkg status), which the file is linked against, and the
    oldest glibc the file runs on (its highest GLIBC_ symbol version).
Licences are the `License:` of the `Files: *` paragraph of each package's machine-readable
debian/copyright. The output does not depend on the time, the paths or the locale of the build:
its timestamp is SOURCE_DATE_EPOCH and its serial number is derived from its content.

  sbom.py --binary FILE --name NAME --cmake-cache FILE --curl-source DIR --sysroot DIR
          --source-date-epoch SECONDS --revision TEXT --output FILE
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

# Debian's short licence names that have another SPDX identifier; names already SPDX
# identifiers are listed as themselves. Anything else is given as a licence name.
SPDX_IDS = {
    "Apache-2.0": "Apache-2.0",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "curl": "curl",
    "Expat": "MIT",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "ISC": "ISC",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "MIT": "MIT",
    "OpenSSL": "OpenSSL",
    "Zlib": "Zlib",
}


class BomError(Exception):
    pass


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "LC_ALL": "C"})
    if result.returncode != 0:
        raise BomError(f"{' '.join(command)}: {result.stderr.strip()}")
    return result.stdout


def deb822_paragraphs(text):
    """The paragraphs of a Debian control-style file as dicts (continuation lines joined)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            field = re.match(r"^([A-Za-z0-9][A-Za-z0-9-]*):(.*)$", line)
            if field:
                name = field.group(1)
                fields[name] = field.group(2).strip()
            elif line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + line.strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def licence_of(copyright_path):
    """The licence of `Files: *` in a machine-readable debian/copyright, or None."""
    try:
        with open(copyright_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    # Only the machine-readable format says which licence covers what.
    if not text.startswith("Format:"):
        return None
    paragraphs = deb822_paragraphs(text)
    for paragraph in paragraphs:
        if "*" in paragraph.get("Files", "").split():
            return paragraph.get("License", "").split("\n")[0].strip() or None
    return None


def licence_entry(debian_name):
    if debian_name is None:
        return [{"expression": "NOASSERTION"}]
    if debian_name in SPDX_IDS:
        return [{"license": {"id": SPDX_IDS[debian_name]}}]
    return [{"license": {"name": debian_name}}]


def purl(source, version, distro):
    # The version is percent-encoded (':' of an epoch, '+'); qualifiers in key order.
    encoded = urllib.parse.quote(version, safe=".-_~")
    return f"pkg:deb/debian/{source}@{encoded}?arch=source&distro={urllib.parse.quote(distro, safe='.-_~')}"


def cmake_cache(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def owning_package(path):
    """The installed binary package (name:arch) that ships the file."""
    for candidate in dict.fromkeys([path, os.path.realpath(path)]):
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(": ", 1)[0].split(",")[0].strip()
    raise BomError(f"no Debian package ships {path}")


def installed(package):
    fields = run("dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}",
                 package).split("\t")
    return dict(zip(("package", "version", "arch", "source", "source_version"), fields))


def host_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return "unknown"


def component(name, version, distro, licence, description, properties):
    ref = purl(name, version, distro)
    return {
        "type": "library",
        "bom-ref": ref,
        "name": name,
        "version": version,
        "description": description,
        "licenses": licence_entry(licence),
        "purl": ref,
        "properties": [{"name": f"orvexagent:{key}", "value": value} for key, value in properties],
    }


def curl_component(source_dir):
    changelog = os.path.join(source_dir, "debian", "changelog")
    fields = {key: run("dpkg-parsechangelog", "-l", changelog, "-S", key).strip()
              for key in ("Source", "Version", "Distribution")}
    return component(fields["Source"], fields["Version"], fields["Distribution"].split("-")[0],
                     licence_of(os.path.join(source_dir, "debian", "copyright")),
                     "libcurl, built from Debian's source package (with Debian's patches) with only "
                     "HTTP and HTTPS; linked statically",
                     [("linkage", "static"), ("built-from", "Debian source package")])


def dev_package_component(libraries, what, codename):
    """One component for the static libraries of one -dev package."""
    packages = {owning_package(path) for path in libraries}
    if len(packages) != 1:
        raise BomError(f"{what}: libraries from several packages: {sorted(packages)}")
    package = installed(packages.pop())
    return component(package["source"], package["source_version"], codename,
                     licence_of(f"/usr/share/doc/{package['package']}/copyright"),
                     f"{what}, linked statically from Debian's {package['package']}",
                     [("linkage", "static"),
                      ("debian-package", f"{package['package']} {package['version']} {package['arch']}"),
                      ("static-libraries", " ".join(sorted(os.path.basename(p) for p in libraries)))])


def libstdcxx_component(compiler, codename):
    runtime = run(compiler, "-print-file-name=libstdc++.a").strip()
    if not os.path.isabs(runtime):
        raise BomError(f"{compiler} has no static libstdc++")
    package = installed(owning_package(runtime))
    compiler_package = installed(owning_package(compiler))
    if compiler_package["source"] != package["source"]:
        raise BomError(f"libstdc++ from {package['source']}, the compiler from {compiler_package['source']}")
    return component(package["source"], package["source_version"], codename,
                     licence_of(f"/usr/share/doc/{package['package']}/copyright"),
                     "libstdc++, the C++ runtime of the compiler that linked, linked statically",
                     [("linkage", "static"),
                      ("debian-package", f"{package['package']} {package['version']} {package['arch']}"),
                      ("compiler", f"{compiler_package['package']} {compiler_package['version']}")])


def glibc_floor(binary):
    versions = set(re.findall(r"GLIBC_([0-9][0-9.]*[0-9])", run("objdump", "-T", binary)))
    if not versions:
        raise BomError(f"{binary}: no GLIBC_ symbol versions")
    return max(versions, key=lambda v: tuple(int(part) for part in v.split(".")))


def glibc_component(sysroot, binary):
    with open(os.path.join(sysroot, "var/lib/dpkg/status"), encoding="utf-8") as f:
        libc6 = [p for p in deb822_paragraphs(f.read()) if p.get("Package") == "libc6"]
    if not libc6:
        raise BomError(f"{sysroot}: no libc6 in its dpkg status")
    package = libc6[0]
    source = package.get("Source", "libc6").split()[0]
    source_version = re.search(r"\((.+)\)", package.get("Source", ""))
    version = source_version.group(1) if source_version else package["Version"]
    codename = "unknown"
    with open(os.path.join(sysroot, "etc/os-release"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                codename = line.split("=", 1)[1].strip().strip('"')
    floor = glibc_floor(binary)
    return component(source, version, codename,
                     licence_of(os.path.join(sysroot, "usr/share/doc/libc6/copyright")),
                     f"the C library, linked dynamically: built against Debian {codename}'s libc6 "
                     f"{package['Version']}; runs with the machine's glibc {floor} or later "
                     f"(the highest GLIBC_ symbol version the file needs)",
                     [("linkage", "shared"),
                      ("debian-package", f"libc6 {package['Version']} {package.get('Architecture', '')}".strip()),
                      ("glibc-runtime-floor", floor)])


def bom(args):
    cache = cmake_cache(args.cmake_cache)
    codename = host_codename()
    zlib = cache.get("ZLIB_LIBRARY_RELEASE") or cache.get("ZLIB_LIBRARY")
    components = [
        curl_component(args.curl_source),
        dev_package_component([cache["OPENSSL_SSL_LIBRARY"], cache["OPENSSL_CRYPTO_LIBRARY"]], "OpenSSL", codename),
        dev_package_component([cache["ORVEX_NGHTTP2_STATIC"]], "nghttp2", codename),
        dev_package_component([zlib], "zlib", codename),
        libstdcxx_component(cache["CMAKE_CXX_COMPILER"], codename),
        glibc_component(args.sysroot, args.binary),
    ]
    with open(args.binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    timestamp = datetime.datetime.fromtimestamp(int(args.source_date_epoch), datetime.timezone.utc)
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": "release/sbom.py",
                                      "description": "the bill of materials writer of release/build"}]},
            "component": {
                "type": "application",
                "bom-ref": args.name,
                "name": args.name,
                "version": args.revision,
                "description": "the OrvexAgent setup program for x86-64 Linux, stripped",
                "hashes": [{"alg": "SHA-256", "content": digest}],
            },
        },
        "components": components,
        "dependencies": [{"ref": args.name, "dependsOn": [c["bom-ref"] for c in components]}],
    }
    # The serial number names this content: the same inputs give the same document.
    text = json.dumps(document, sort_keys=True).encode()
    document = {"bomFormat": "CycloneDX", "specVersion": "1.5",
                "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, hashlib.sha256(text).hexdigest())}",
                **{k: v for k, v in document.items() if k not in ("bomFormat", "specVersion")}}
    return document


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("binary", "name", "cmake-cache", "curl-source", "sysroot", "source-date-epoch", "revision",
                   "output"):
        parser.add_argument(f"--{option}", required=True)
    args = parser.parse_args()
    try:
        document = bom(args)
    except KeyError as error:
        print(f"release/sbom.py: {error} is missing (CMake cache or dpkg status)", file=sys.stderr)
        return 1
    except (BomError, OSError) as error:
        print(f"release/sbom.py: {error}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

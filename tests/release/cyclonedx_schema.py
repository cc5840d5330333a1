"""CycloneDX's own JSON schema for bills of materials, and validation against it.

The schema comes from the npm package of CycloneDX's JavaScript library (res/schema/: the
1.5 schema and the SPDX licence and JSF signature schemas it refers to), fetched once with
`npm pack` at a pinned version, checked against the registry's sha512 integrity, and kept in
the release cache (ORVEX_RELEASE_CACHE, default .cache/release/ of the checkout).
"""

import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile

import jsonschema

PACKAGE = "@cyclonedx/cyclonedx-library"
VERSION = "10.5.1"
# dist.integrity of that version in the npm registry.
INTEGRITY = "sha512-qI9SP3s0OmEaRdNbdcvwJ3POKXtKX8EJJdmUqhil2TrUNA3xN20Yc8sM73LcnzRHfiFcJVEY0WOmfNj9ZktesA=="
BOM_SCHEMA = "bom-1.5.SNAPSHOT.schema.json"

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cache_dir():
    return pathlib.Path(os.environ.get("ORVEX_RELEASE_CACHE", ROOT / ".cache" / "release"))


def integrity_of(path):
    return "sha512-" + base64.b64encode(hashlib.sha512(path.read_bytes()).digest()).decode()


def schema_dir():
    """The directory of the package's JSON schemas, fetched and checked on first use."""
    target = cache_dir() / f"cyclonedx-library-{VERSION}-schema"
    if (target / BOM_SCHEMA).is_file():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=target.parent) as work:
        work = pathlib.Path(work)
        subprocess.run(["npm", "pack", "--silent", "--pack-destination", str(work), f"{PACKAGE}@{VERSION}"],
                       check=True, stdout=subprocess.DEVNULL, cwd=work)
        (archive,) = work.glob("*.tgz")
        found = integrity_of(archive)
        if found != INTEGRITY:
            raise RuntimeError(f"{archive.name}: integrity {found}, expected {INTEGRITY}")
        extracted = work / "schema"
        extracted.mkdir()
        with tarfile.open(archive) as tar:
            for member in tar.getmembers():
                name = pathlib.PurePosixPath(member.name)
                if member.isfile() and name.parent == pathlib.PurePosixPath("package/res/schema") and \
                        name.suffix == ".json":
                    with tar.extractfile(member) as source, open(extracted / name.name, "wb") as out:
                        shutil.copyfileobj(source, out)
        if not (extracted / BOM_SCHEMA).is_file():
            raise RuntimeError(f"{archive.name} has no res/schema/{BOM_SCHEMA}")
        extracted.rename(target)
    return target


def validator():
    """A Draft 7 validator for CycloneDX 1.5 that resolves the schema's references locally."""
    directory = schema_dir()
    store = {}
    for path in directory.glob("*.json"):
        schema = json.loads(path.read_text(encoding="utf-8"))
        # Referenced by their file name next to the 1.5 schema, and known by their $id.
        store[f"http://cyclonedx.org/schema/{path.name}"] = schema
        if "$id" in schema:
            store[schema["$id"]] = schema
    bom = store[f"http://cyclonedx.org/schema/{BOM_SCHEMA}"]
    resolver = jsonschema.RefResolver(base_uri=bom["$id"], referrer=bom, store=store)
    return jsonschema.Draft7Validator(bom, resolver=resolver, format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)


def errors(document):
    """The schema's complaints about a document, as readable lines (none: it is valid)."""
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in validator().iter_errors(document)]

#!/usr/bin/env python3
"""The release test's look at one artefact's SPDX SBOM:

    check_sbom.py FOLDER SBOM VERSION PUBLISHER

FOLDER holds the artefact's files as unpacked or installed. The SBOM must be SPDX 2.3 JSON with
the fields the format requires, name the product's package (VERSION, supplier PUBLISHER,
Apache-2.0), list every file of FOLDER but itself, and only those, with its SHA-1 and SHA-256,
have created = SOURCE_DATE_EPOCH, and give every Windows and Linux binary but debug files a
STATIC_LINK to a runtime package with a licence. Prints each fault and exits with 1 after any.
"""

import datetime
import hashlib
import json
import os
import sys

folder, sbom, version, publisher = sys.argv[1:5]
faults = []


def fault(text):
    faults.append(text)
    print(f"{sbom}: {text}", file=sys.stderr)


with open(sbom, encoding="utf-8") as f:
    document = json.load(f)

for field, want in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT")):
    if document.get(field) != want:
        fault(f"{field} is {document.get(field)!r}, not {want!r}")
for field in ("name", "documentNamespace", "creationInfo", "packages", "files", "relationships"):
    if field not in document:
        fault(f"no {field}")
info = document.get("creationInfo", {})
created = datetime.datetime.fromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"]), datetime.timezone.utc)
if info.get("created") != created.strftime("%Y-%m-%dT%H:%M:%SZ"):
    fault(f"created is {info.get('created')!r}, not SOURCE_DATE_EPOCH")
if not info.get("creators"):
    fault("no creators")

packages = {p.get("SPDXID"): p for p in document.get("packages", [])}
for package in packages.values():
    for field in ("name", "SPDXID", "downloadLocation"):
        if field not in package:
            fault(f"a package has no {field}")
product = packages.get("SPDXRef-Package-quarndexjni", {})
for field, want in (("name", "quarndexjni"), ("versionInfo", version), ("supplier", f"Organization: {publisher}"),
                    ("licenseConcluded", "Apache-2.0"), ("licenseDeclared", "Apache-2.0")):
    if product.get(field) != want:
        fault(f"the product's package: {field} is {product.get(field)!r}, not {want!r}")
if product.get("filesAnalyzed", True) and "packageVerificationCode" not in product:
    fault("the product's package has its files analysed but no packageVerificationCode")

relationships = document.get("relationships", [])
contained = {r["relatedSpdxElement"] for r in relationships
             if r.get("relationshipType") == "CONTAINS" and r.get("spdxElementId") == "SPDXRef-Package-quarndexjni"}
linked = {}
for r in relationships:
    if r.get("relationshipType") == "STATIC_LINK":
        linked.setdefault(r["spdxElementId"], []).append(r["relatedSpdxElement"])

listed = {}
for entry in document.get("files", []):
    for field in ("fileName", "SPDXID", "checksums"):
        if field not in entry:
            fault(f"a file has no {field}")
    listed[entry.get("fileName", "")] = entry
present = []
for top, _, names in os.walk(folder):
    for file in names:
        path = os.path.join(top, file)
        if os.path.realpath(path) != os.path.realpath(sbom):
            present.append(path)
for path in sorted(present):
    name = "./" + os.path.relpath(path, folder)
    entry = listed.pop(name, None)
    if entry is None:
        fault(f"{name} is not listed")
        continue
    with open(path, "rb") as f:
        data = f.read()
    sums = {c.get("algorithm"): c.get("checksumValue") for c in entry.get("checksums", [])}
    for algorithm, value in (("SHA1", hashlib.sha1(data).hexdigest()), ("SHA256", hashlib.sha256(data).hexdigest())):
        if sums.get(algorithm) != value:
            fault(f"{name}: its {algorithm} is not the file's")
    if entry.get("SPDXID") not in contained:
        fault(f"{name}: the product's package does not CONTAIN it")
    binary = data[:4] == b"\x7fELF" or data[:2] == b"MZ"
    if binary and not name.endswith(".debug"):
        runtimes = [packages.get(p, {}) for p in linked.get(entry.get("SPDXID"), [])]
        if not runtimes or not all(r.get("licenseConcluded", "NOASSERTION") != "NOASSERTION" for r in runtimes):
            fault(f"{name}: no STATIC_LINK to a runtime package with its licence")
for name in sorted(listed):
    fault(f"{name} is listed but not in the artefact")
sys.exit(1 if faults else 0)

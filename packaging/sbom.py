#!/usr/bin/env python3
"""Writes the SPDX 2.3 software bill of materials (JSON) of one release artefact.

    sbom.py FOLDER NAME VERSION PUBLISHER COPYRIGHT_YEARS URL OUTPUT [FILE...]

FOLDER holds the artefact's files as they ship (final, signed); FILEs name those the artefact
holds, relative to FOLDER (all files below FOLDER but OUTPUT when none are named). NAME is the
artefact's (the document's name). The document lists every file with its SHA-1 (which SPDX
requires) and SHA-256, the product as a package that CONTAINS them, and the runtimes that the
compiler links statically into the binaries as packages of their own, each binary with a
STATIC_LINK to them. It is reproducible: created is SOURCE_DATE_EPOCH, the namespace follows from
the name and the files' contents, and nothing depends on the clock or on chance.
"""

import datetime
import hashlib
import json
import os
import subprocess
import sys
import urllib.parse

# The runtimes linked statically into a binary, by the binary's format and machine; the notices
# of each are in THIRD-PARTY-NOTICES. The Linux binaries load libc, libstdc++ and libgcc_s from
# the system: only the start-up objects and libc_nonshared.a are inside them.
GCC_EXCEPTION = "GPL-3.0-or-later WITH GCC-exception-3.1"
RUNTIMES = {
    "gcc-mingw-i686": ("GCC runtime libraries (libgcc, libgcc_eh, libstdc++) for i686-w64-mingw32",
                       "g++-mingw-w64-i686-posix", GCC_EXCEPTION),
    "mingw-crt-i686": ("mingw-w64 runtime (start-up objects, libmingw32, libmingwex) for i686",
                       "mingw-w64-i686-dev",
                       "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-Lucent-gdtoa"
                       " AND LicenseRef-David-Gay-gdtoa"),
    "winpthreads-i686": ("winpthreads (mingw-w64 POSIX threads) for i686", "mingw-w64-i686-dev",
                         "MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-public-domain"),
    "gcc-mingw-x86_64": ("GCC runtime libraries (libgcc, libgcc_eh, libstdc++) for x86_64-w64-mingw32",
                         "g++-mingw-w64-x86-64-posix", GCC_EXCEPTION),
    "mingw-crt-x86_64": ("mingw-w64 runtime (start-up objects, libmingw32, libmingwex) for x86_64",
                         "mingw-w64-x86-64-dev",
                         "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-Lucent-gdtoa"
                         " AND LicenseRef-David-Gay-gdtoa"),
    "winpthreads-x86_64": ("winpthreads (mingw-w64 POSIX threads) for x86_64", "mingw-w64-x86-64-dev",
                           "MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-public-domain"),
    "gcc-crt-i386": ("GCC start-up objects (crtbeginS.o, crtendS.o) for i386", "lib32gcc-12-dev",
                     GCC_EXCEPTION),
    "glibc-crt-i386": ("GNU C Library start-up objects and libc_nonshared.a for i386", "libc6-dev-i386",
                       "LicenseRef-glibc-LGPL-2.1-or-later-link-exception"),
    "gcc-crt-amd64": ("GCC start-up objects (crtbeginS.o, crtendS.o) for x86_64", "libgcc-12-dev",
                      GCC_EXCEPTION),
    "glibc-crt-amd64": ("GNU C Library start-up objects and libc_nonshared.a for x86_64", "libc6-dev",
                        "LicenseRef-glibc-LGPL-2.1-or-later-link-exception"),
}
LINKED = {
    ("PE", 0x14C): ["gcc-mingw-i686", "mingw-crt-i686", "winpthreads-i686"],
    ("PE", 0x8664): ["gcc-mingw-x86_64", "mingw-crt-x86_64", "winpthreads-x86_64"],
    ("ELF", 3): ["gcc-crt-i386", "glibc-crt-i386"],
    ("ELF", 62): ["gcc-crt-amd64", "glibc-crt-amd64"],
}
EXTRACTED = {
    "LicenseRef-mingw-w64-public-domain":
        "This file has no copyright assigned and is placed in the Public Domain.",
    "LicenseRef-Lucent-gdtoa":
        "Copyright (C) 1997-2001 Lucent Technologies. Permission to use, copy, modify, and distribute"
        " this software and its documentation for any purpose and without fee is hereby granted,"
        " provided that the above copyright notice appear in all copies and that both that the"
        " copyright notice and this permission notice and warranty disclaimer appear in supporting"
        " documentation, and that the name of Lucent or any of its entities not be used in"
        " advertising or publicity pertaining to distribution of the software without specific,"
        " written prior permission. (The full text with its disclaimer: THIRD-PARTY-NOTICES.)",
    "LicenseRef-David-Gay-gdtoa":
        "Copyright (C) 2004, 2005 David M. Gay. Permission to use, copy, modify, and distribute this"
        " software and its documentation for any purpose and without fee is hereby granted, provided"
        " that the above copyright notice appear in all copies and that both that the copyright"
        " notice and this permission notice and warranty disclaimer appear in supporting"
        " documentation. (The full text with its disclaimer: THIRD-PARTY-NOTICES.)",
    "LicenseRef-glibc-LGPL-2.1-or-later-link-exception":
        "GNU Lesser General Public License 2.1 or later, with this permission: In addition to the"
        " permissions in the GNU Lesser General Public License, the Free Software Foundation gives"
        " you unlimited permission to link the compiled version of this file with other programs,"
        " and to distribute those programs without any restriction coming from the use of this"
        " file. (The full text: THIRD-PARTY-NOTICES.)",
}


def linked_runtimes(path):
    """The runtimes inside a binary, by its header; none for other files and debug files."""
    if path.endswith(".debug"):
        return []  # debug information only, no code
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        return LINKED.get(("ELF", int.from_bytes(head[18:20], "little")), [])
    if head[:2] == b"MZ" and len(head) >= 64:
        pe = int.from_bytes(head[60:64], "little")
        if head[pe:pe + 4] == b"PE\0\0":
            return LINKED.get(("PE", int.from_bytes(head[pe + 4:pe + 6], "little")), [])
    return []


def package_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 and result.stdout.strip() else "NOASSERTION"


def spdx_id(text):
    return "".join(c if c.isalnum() or c in ".-" else "-" for c in text)


def main():
    if len(sys.argv) < 8:
        sys.exit("usage: sbom.py FOLDER NAME VERSION PUBLISHER COPYRIGHT_YEARS URL OUTPUT [FILE...]")
    folder, name, version, publisher, years, url, output = sys.argv[1:8]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        sys.exit("sbom.py: set SOURCE_DATE_EPOCH")
    names = sys.argv[8:]
    if not names:
        skip = os.path.realpath(output)
        for top, _, files in os.walk(folder):
            for file in files:
                path = os.path.join(top, file)
                if os.path.realpath(path) != skip:
                    names.append(os.path.relpath(path, folder))
    names = sorted(set(names))

    files, relationships, used = [], [], []
    for index, file in enumerate(names, 1):
        path = os.path.join(folder, file)
        with open(path, "rb") as f:
            data = f.read()
        runtimes = linked_runtimes(path)
        file_id = f"SPDXRef-File-{index}-{spdx_id(os.path.basename(file))}"
        files.append({
            "fileName": "./" + file.replace(os.sep, "/"),
            "SPDXID": file_id,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()},
            ],
            # The licence and notices texts are others' texts as much as ours.
            "licenseConcluded": "NOASSERTION" if file in ("LICENSE", "THIRD-PARTY-NOTICES") else
                                " AND ".join(["Apache-2.0"] + [f"({RUNTIMES[r][2]})" for r in runtimes]),
            "copyrightText": "NOASSERTION",
        })
        relationships.append({"spdxElementId": "SPDXRef-Package-quarndexjni", "relationshipType": "CONTAINS",
                              "relatedSpdxElement": file_id})
        for runtime in runtimes:
            relationships.append({"spdxElementId": file_id, "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": f"SPDXRef-Package-{runtime}"})
            if runtime not in used:
                used.append(runtime)

    # The SPDX package verification code: the SHA-1 of the files' SHA-1s in order.
    sha1s = sorted(f["checksums"][0]["checksumValue"] for f in files)
    verification = hashlib.sha1("".join(sha1s).encode()).hexdigest()
    content = hashlib.sha256("\n".join(f"{f['fileName']} {f['checksums'][1]['checksumValue']}"
                                       for f in files).encode()).hexdigest()
    created = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    copyright_text = f"Copyright (C) {years} {publisher}"
    packages = [{
        "name": "quarndexjni",
        "SPDXID": "SPDXRef-Package-quarndexjni",
        "versionInfo": version,
        "supplier": f"Organization: {publisher}",
        "originator": f"Organization: {publisher}",
        "downloadLocation": "NOASSERTION",
        "homepage": url,
        "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification},
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "licenseInfoFromFiles": ["NOASSERTION"],
        "copyrightText": copyright_text,
        "primaryPackagePurpose": "LIBRARY",
        "hasFiles": [f["SPDXID"] for f in files],
    }]
    refs = set()
    for runtime in used:
        title, debian_package, licence = RUNTIMES[runtime]
        package_ver = package_version(debian_package)
        purl = f"pkg:deb/debian/{urllib.parse.quote(debian_package)}@{urllib.parse.quote(package_ver, safe='')}"
        packages.append({
            "name": title,
            "SPDXID": f"SPDXRef-Package-{runtime}",
            "versionInfo": package_ver,
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": "NOASSERTION",
            "comment": f"Linked statically from the Debian package {debian_package}; notices: THIRD-PARTY-NOTICES.",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl}],
        })
        refs.update(word for word in licence.replace("(", " ").replace(")", " ").split()
                    if word.startswith("LicenseRef-"))
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        # Derived from what the document describes, so that the same artefact gets the same one.
        "documentNamespace": f"{url.rstrip('/')}/spdx/{name}-{content}",
        "creationInfo": {"created": created, "creators": [f"Organization: {publisher}", "Tool: packaging/sbom.py"]},
        "documentDescribes": ["SPDXRef-Package-quarndexjni"],
        "packages": packages,
        "files": files,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": "SPDXRef-Package-quarndexjni"}] + relationships,
    }
    if refs:
        document["hasExtractedLicensingInfos"] = [{"licenseId": ref, "extractedText": EXTRACTED[ref]}
                                                  for ref in sorted(refs)]
    with open(output, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()

"""The package's bill of materials: an SPDX 2.3 document in JSON naming the two programs with
their SHA-256 sums, the libraries statically linked into each, with their Debian packages'
versions and their licences, and the compiler that built them.

The document is reproducible like the zip: its creation time is the package's own time, and its
namespace is derived from its contents, so the same programs built from the same tree with the
same toolchain give the same bytes, and different ones a different namespace.
"""
import hashlib
import json
import re
import time
import urllib.parse
import uuid

NAMESPACE_BASE = "https://spdx.org/spdxdocs/"
SUPPLIER = "Organization: KVX Tools"
DISTRIBUTOR = "Organization: Debian"


def spdx_ref(kind, name):
    return "SPDXRef-%s-%s" % (kind, re.sub(r"[^A-Za-z0-9.-]", "-", name.replace("+", "plus")))


def purl(package):
    """The package URL of a Debian package, as SBOM tools look packages up by."""
    version = urllib.parse.quote(package.version, safe="")
    return "pkg:deb/debian/%s@%s?arch=%s" % (package.short_name, version, package.architecture)


def debian_package(package):
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": purl(package)}


def program_entry(name, digest, version):
    return {
        "SPDXID": spdx_ref("Program", name),
        "name": name,
        "versionInfo": version,
        "packageFileName": name,
        "supplier": SUPPLIER,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }


def library_entry(notice):
    library = notice.library
    first = library.packages[0]
    return {
        "SPDXID": spdx_ref("Library", library.name),
        "name": library.name,
        "versionInfo": first.version,
        "supplier": DISTRIBUTOR,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "sourceInfo": "linked from the Debian package%s %s, built from the source package%s %s"
                      % ("s" if len(library.packages) > 1 else "",
                         ", ".join("%s %s" % (p.short_name, p.version) for p in library.packages),
                         "s" if len({p.source for p in library.packages}) > 1 else "",
                         ", ".join(sorted({"%s %s" % (p.source, p.source_version)
                                           for p in library.packages}))),
        "licenseConcluded": notice.licence,
        "licenseDeclared": notice.licence,
        "copyrightText": "\n".join(notice.copyright) or "NOASSERTION",
        "primaryPackagePurpose": "LIBRARY",
        "externalRefs": [debian_package(p) for p in library.packages],
    }


def compiler_entry(compiler):
    """COMPILER: (path, Debian package), the package the compiler driver was installed by."""
    path, package = compiler
    return {
        "SPDXID": spdx_ref("Compiler", package.short_name),
        "name": package.short_name,
        "versionInfo": package.version,
        "supplier": DISTRIBUTOR,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        # SPDX has no purpose for a build tool: the relationship BUILD_TOOL_OF says what it is,
        # and APPLICATION stays the programs the package delivers.
        "primaryPackagePurpose": "OTHER",
        "comment": "The compiler that built the programs: %s" % path.rsplit("/", 1)[-1],
        "externalRefs": [debian_package(package)],
    }


def document(name, programs, version, notices, compiler, seconds):
    """PROGRAMS: [(file name, SHA-256)]; SECONDS: the package's time."""
    packages = [program_entry(p, digest, version) for p, digest in programs]
    packages += [library_entry(n) for n in notices]
    tool = compiler_entry(compiler)
    packages.append(tool)
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": spdx_ref("Program", p)} for p, _ in programs]
    for program, _ in programs:
        relationships += [{"spdxElementId": spdx_ref("Program", program),
                           "relationshipType": "STATIC_LINK",
                           "relatedSpdxElement": spdx_ref("Library", n.library.name)}
                          for n in notices if program in n.library.programs]
        relationships.append({"spdxElementId": tool["SPDXID"],
                              "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": spdx_ref("Program", program)})
    extracted = {}
    for notice in notices:
        extracted.update(notice.licence_refs)
    bill = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": "",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds)),
            "creators": [SUPPLIER, "Tool: make_package.py-" + version],
        },
        "packages": packages,
        "relationships": relationships,
        "hasExtractedLicensingInfos": [
            {"licenseId": ref, "name": debian_name, "extractedText": text,
             "comment": "As the copyright file of the Debian package words it"}
            for ref, (debian_name, text) in sorted(extracted.items())],
    }
    digest = hashlib.sha256(serialise(bill)).hexdigest()
    bill["documentNamespace"] = "%s%s-%s" % (NAMESPACE_BASE, name,
                                             uuid.UUID(digest[:32], version=5))
    return bill


def serialise(bill):
    return (json.dumps(bill, indent=2, ensure_ascii=False) + "\n").encode("utf-8")

"""The notice of each library the programs carry, read from the copyright file of the Debian
package it was linked from, and the notices file of the package made of them.

Two kinds of copyright file are read. mingw-w64's is machine-readable (Debian's copyright format
1.0): each of its Files paragraphs gives the copyright and licence of the source files its
patterns match, the last match counting; a library's notice is made of the paragraphs that
match the source files its linked members were compiled from. GCC's is free text: the notice of
a runtime library is its copyright statement, the list of runtime libraries under the GCC
Runtime Library Exception, which must name the library, and the Exception's text.
"""
import re
import textwrap
from dataclasses import dataclass, field

from linked_libraries import Failure

# Debian's short names of licences that SPDX lists; any other becomes a LicenseRef with the
# copyright file's own text.
SPDX_NAMES = {"expat": "MIT", "ZPL-2.1": "ZPL-2.1", "BSD-2-clause": "BSD-2-Clause",
              "BSD-3-clause": "BSD-3-Clause", "ISC": "ISC", "Apache-2.0": "Apache-2.0",
              "GPL-2+": "GPL-2.0-or-later", "GPL-3+": "GPL-3.0-or-later",
              "LGPL-2+": "LGPL-2.0-or-later", "LGPL-2.1+": "LGPL-2.1-or-later"}
RULE = "=" * 78
THIN_RULE = "-" * 78
NO_SOURCES = ("(members of its archives that record no source file, such as the stubs that "
              "call the DLLs of Windows)")


@dataclass
class Notice:
    library: object  # linked_libraries.Library
    licence: str  # an SPDX licence expression
    copyright: list  # copyright statements
    text: str  # the notice, as the copyright file words it
    licence_refs: dict = field(default_factory=dict)  # LicenseRef-x -> (Debian name, text)


def read_copyright(package):
    try:
        with open(package.copyright_file, encoding="utf-8") as f:
            return f.read()
    except OSError as error:
        raise Failure("cannot read the copyright file of %s: %s" % (package.short_name,
                                                                    error)) from None


# Debian's copyright format 1.0

def paragraphs(text):
    """Each paragraph as {field name in lower case: [first line, continuation lines...]}."""
    found = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and name:
                fields[name].append(line)
            elif ":" in line:
                name, _, value = line.partition(":")
                name = name.strip().lower()
                fields[name] = [value.strip()]
        if fields:
            found.append(fields)
    return found


def pattern_regex(pattern):
    """A Files pattern: * matches any run of characters, slashes too; ? any one character."""
    parts = []
    escaped = False
    for char in pattern:
        if escaped:
            parts.append(re.escape(char))
            escaped = False
        elif char == "\\":
            escaped = True
        else:
            parts.append({"*": ".*", "?": "."}.get(char, re.escape(char)))
    return re.compile("".join(parts) + r"\Z")


def licence_text(lines):
    """A field's continuation lines as text: one leading blank off, a lone '.' a blank line."""
    text = []
    for line in lines:
        line = line[1:] if line[:1] in (" ", "\t") else line
        text.append("" if line.strip() == "." else line.rstrip())
    return "\n".join(text).strip("\n")


def licence_names(short):
    """The licence names of a License field's first line and how they combine."""
    words = short.replace(",", " ").split()
    names, operators = [], []
    for word in words:
        if word.lower() in ("and", "or"):
            operators.append(word.upper())
        else:
            names.append(word)
    return names, operators


def spdx_id(name):
    return SPDX_NAMES.get(name) or "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def dep5_notice(library, package):
    text = read_copyright(package)
    if not text.startswith("Format:"):
        raise Failure("the copyright file of %s is not in Debian's machine-readable format, "
                      "which its notice is read from" % package.short_name)
    found = paragraphs(text)
    stanzas = [p for p in found if "files" in p]
    standalone = {p["license"][0]: licence_text(p["license"][1:])
                  for p in found if "license" in p and "files" not in p}
    patterns = [[pattern_regex(word) for line in s["files"] for word in line.split()]
                for s in stanzas]
    covers = {}
    for source in sorted(library.sources):
        matching = [i for i, regexes in enumerate(patterns) if any(r.match(source)
                                                                   for r in regexes)]
        if not matching:
            raise Failure("no paragraph of %s covers %s" % (package.copyright_file, source))
        covers.setdefault(matching[-1], []).append(source)
    if library.members_without_sources:
        general = [i for i, s in enumerate(stanzas) if s["files"][0].split() == ["*"]]
        if not general:
            raise Failure("%s has no paragraph for all files, which would cover the members "
                          "of %s that record no source" % (package.copyright_file, library.name))
        covers.setdefault(general[-1], []).append(NO_SOURCES)
    parts, licences, copyright, refs = [], [], [], {}
    for index in sorted(covers):
        stanza = stanzas[index]
        short = stanza["license"][0]
        names, operators = licence_names(short)
        body = licence_text(stanza["license"][1:])
        if not body:
            missing = [n for n in names if not standalone.get(n)]
            if missing:
                raise Failure("%s gives no text for the licence %s" % (package.copyright_file,
                                                                      ", ".join(missing)))
            body = "\n\n".join(standalone[n] for n in names)
        ids = [spdx_id(n) for n in names]
        for name, spdx in zip(names, ids):
            if spdx.startswith("LicenseRef-"):
                refs[spdx] = (name, body if len(names) == 1 else standalone.get(name, body))
        expression = ids[0]
        for operator, spdx in zip(operators, ids[1:]):
            expression += " %s %s" % (operator, spdx)
        licences.append("(%s)" % expression if operators else expression)
        holders = [line.strip() for line in stanza.get("copyright", []) if line.strip()]
        copyright += [h for h in holders if h not in copyright]
        parts.append("\n".join([
            textwrap.fill("Files: " + ", ".join(covers[index]), 78, subsequent_indent="  ",
                          break_on_hyphens=False, break_long_words=False),
            "Copyright: " + "\n           ".join(holders),
            "License: " + short, "", body]))
    return Notice(library, " AND ".join(sorted(set(licences))), copyright,
                  "\n\n\n".join(parts), refs)


# GCC's copyright file

def text_paragraphs(text):
    return [p.strip("\n") for p in re.split(r"\n[ \t]*\n", text) if p.strip()]


def flat(paragraph):
    return " ".join(paragraph.split())


def index_of(paras, start, what, path):
    for i, para in enumerate(paras):
        if flat(para).startswith(start):
            return i
    raise Failure("%s no longer has %s, which the notice of the GCC runtime is read from"
                  % (path, what))


def gcc_runtime_notice(library, package):
    path = package.copyright_file
    paras = text_paragraphs(read_copyright(package))
    first = index_of(paras, "GCC is Copyright", "GCC's copyright statement", path)
    runtime = index_of(paras, "The following runtime libraries are licensed",
                       "the list of runtime libraries", path)
    if runtime + 1 >= len(paras) or runtime < first:
        raise Failure("%s: the list of runtime libraries is not where it was" % path)
    listed = [line.strip()[2:].split()[0] for line in paras[runtime + 1].splitlines()
              if line.strip().startswith("- ")]
    if library.rule.listed_as not in listed:
        raise Failure("%s no longer lists %s among the runtime libraries under the GCC Runtime "
                      "Library Exception" % (path, library.rule.listed_as))
    terms = re.search(r"General Public License \(v(\d+) or later\) with version ([\d.]+) of the "
                      r"GCC Runtime Library Exception", flat(paras[runtime]))
    if not terms:
        raise Failure("%s: the runtime libraries' licence is not worded as it was" % path)
    exception = index_of(paras, "GCC RUNTIME LIBRARY EXCEPTION", "the Exception's text", path)
    end = index_of(paras[exception:], "The availability of this Exception",
                   "the end of the Exception's text", path)
    licence = "GPL-%s.0-or-later WITH GCC-exception-%s" % terms.groups()
    copyright = [flat(paras[first])]
    text = "\n\n".join(paras[first:runtime + 2] + paras[exception:exception + end + 1])
    return Notice(library, licence, copyright, text)


NOTICE_READERS = {"dep5": dep5_notice, "gcc-runtime": gcc_runtime_notice}


def notices_of(libraries):
    """One notice for each library, from the copyright file of each package it came from."""
    notices = []
    for library in libraries:
        parts = [NOTICE_READERS[library.rule.notice](library, package)
                 for package in library.packages]
        if len(parts) == 1:
            notices.append(parts[0])
        else:
            refs = {}
            for part in parts:
                refs.update(part.licence_refs)
            notices.append(Notice(library, " AND ".join(sorted({p.licence for p in parts})),
                                  [c for p in parts for c in p.copyright],
                                  ("\n\n" + THIN_RULE + "\n\n").join(p.text for p in parts),
                                  refs))
    return notices


def notices_file(notices, programs, product, bill_name):
    """The notices file's text, LF line ends."""
    names = " and ".join(programs)
    lines = [
        "Third-party notices: %s, %s" % (product, names),
        "",
        textwrap.fill(
            "The programs are linked statically: besides their own code they carry code of "
            "the libraries below, which come with the compiler that built them. This file was "
            "written when the package was built, from the copyright file of the Debian "
            "package each library was linked from (/usr/share/doc/PACKAGE/copyright on the "
            "build machine); it names only what the linker put into the programs. %s, the "
            "package's bill of materials (SPDX 2.3), names the same libraries." % bill_name,
            78),
        "",
        "Libraries: " + ", ".join(n.library.name for n in notices),
    ]
    for notice in notices:
        library = notice.library
        lines += ["", "", RULE, library.name,
                  "Carried by: " + ", ".join(library.programs)]
        for package in library.packages:
            lines.append("Debian package: %s %s (source package %s %s)" % (
                package.short_name, package.version, package.source, package.source_version))
        lines += ["Licence (SPDX): " + notice.licence,
                  "Notice from: " + ", ".join(p.copyright_file for p in library.packages),
                  THIN_RULE, "", notice.text]
    return "\n".join(lines) + "\n"

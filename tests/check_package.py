#!/usr/bin/env python3
"""Checks the release package of a build from its zip: the two programs, their sums, the
notices, the bill of materials and the guide, nothing else; programs that pass the deliverable
checks, carry the project's version and are the ones the build made (signed or not); a checksum
file that sha256sum accepts; a guide Notepad shows right; and beside the zip, its own sum, which
sha256sum -c accepts there and which matches the zip.

The notices and the bill are held against the programs themselves: a library whose code a
program carries, as its symbol table shows, must have its notice, and the bill must link it to
that program; a library neither carries must be in neither; each notice must hold, whole, every
paragraph of its copyright file that covers a source file the programs' own line tables name,
and the licence those paragraphs give, which the bill declares and concludes too, with their
copyright lines; every licence is an SPDX expression; every package of the bill has the fields
SPDX requires, and the programs it names are the zip's; the bill's sums must be those of the
programs; and the versions named must be those of the Debian packages installed here. Then the
check is shown to fail on copies of the package broken in each of these ways.

usage: check_package.py BUILD_DIR i686|x86_64 VERSION BUILT_PROGRAM...
"""
import calendar
import fnmatch
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIXES = {"i686": "win32", "x86_64": "win64"}
PROGRAMS = ("Salvadex.exe", "Devolvex.exe")
SUMS = "SHA256SUMS.txt"
GUIDES = ("LEIA-ME.txt", "README.txt")
NOTICES = "THIRD-PARTY-NOTICES.txt"
BILL = "SBOM.spdx.json"
CONTENTS = set(PROGRAMS) | {SUMS, NOTICES, BILL} | set(GUIDES)

# What shows that a program carries a library's code: a symbol the library defines, in the
# program's symbol table (leading underscores aside); and words its notice cannot go without.
CARRIED = (
    # library in the notices, the part of it shown, its symbols, what its notice must say
    ("winpthreads", "winpthreads", ("pthread_mutex_lock", "pthread_create", "pthread_self"),
     "The above copyright notice and this permission notice shall be included"),
    ("mingw-w64 runtime", "mingw-w64 runtime",
     ("pei386_runtime_relocator", "mainCRTStartup", "wWinMainCRTStartup"),
     "Redistributions in binary form must reproduce the accompanying copyright notice"),
    ("mingw-w64 runtime", "gdtoa", ("gdtoa", "strtodg"), "Lucent Technologies"),
    ("libstdc++", "libstdc++", ("cxa_throw", "ZSt9terminatev", "gxx_personality_v0",
                                "gxx_personality_seh0"), "GCC RUNTIME LIBRARY EXCEPTION"),
    ("libgcc", "libgcc", ("Unwind_Resume", "chkstk_ms", "udivdi3", "emutls_get_address"),
     "GCC RUNTIME LIBRARY EXCEPTION"),
)
SECTION_RULE = "\n" + "=" * 78 + "\n"
HEADER_RULE = "\n" + "-" * 78 + "\n"

# What the person installing the tools has to find in either guide.
GUIDE_TERMS = (
    "Salvadex.exe", "Devolvex.exe", "7za.exe", "Utils", "Plugins", ".KVX", r"Utils\salvadex",
    r"Utils\salvadex.zip", r"Utils\salvadex.log", r"Utils\devolvex.log", "salvadex.old.log",
    "devolvex.old.log", r"Utils\salvadex.damaged.zip", r"Utils\salvadex.lock", "1 MiB",
    "UTF-8", "could not copy", "failed its test", "nothing is restored", "could not put back",
    "não foi possível copiar", "código de saída", "falhou no teste", "nada é restaurado",
    "não foi possível pôr de volta", r"Utils\salvadex.restore", "7za.exe t salvadex.zip",
    r'7za.exe x -r -y salvadex.zip -o"..\Plugins"', ".zip.sha256", "Unblock-File",
    "Get-AuthenticodeSignature", "KB4474419", "21.07", "9.20", "-sccUTF-8", "-scsUTF-16LE", "-slt",
    "-03:00", "New-EventLog -LogName Application -Source Salvadex", "Get-WinEvent", NOTICES,
    BILL)
# What each guide says in its own words, which also shows it is in its own language.
LANGUAGE_TERMS = {"LEIA-ME.txt": ("pasta", "arquivo", "backup de volta", "código de saída 0",
                                  "Windows 7 ou posterior", "Assinaturas Digitais",
                                  "Desbloquear", "Marca da Web", "salvadex.lock está em uso",
                                  "interrompido pelo fim da sessão do Windows"),
                  "README.txt": ("folder", "file", "backup back", "exit code 0",
                                 "Windows 7 or later", "Digital Signatures", "Unblock",
                                 "Mark of the Web", "salvadex.lock is held",
                                 "interrupted by the end of the Windows session")}
# Tools that an administrator's machine lacks: the guides name what Windows has instead.
GUIDE_ABSENT = ("signtool",)
SUM_LINE = re.compile(r"([0-9a-f]{64})  (\S+)")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_deliverable(folder, arch):
    problems = []
    for name in PROGRAMS:
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_deliverable.py"),
                              os.path.join(folder, name), arch],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(run.stdout.strip())
        if run.returncode != 0:
            problems.append("%s fails the deliverable checks" % name)
    return problems


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def check_versions(folder, version):
    major, minor, patch = (int(part) for part in version.split("."))
    fixed = ((major << 16) | minor, patch << 16)
    problems = []
    for name in PROGRAMS:
        pe = pefile.PE(os.path.join(folder, name))
        info = pe.VS_FIXEDFILEINFO[0]
        for kind in ("File", "Product"):
            numbers = (getattr(info, kind + "VersionMS"), getattr(info, kind + "VersionLS"))
            if numbers != fixed:
                problems.append("%s: %sVersion numbers %#010x %#010x, not %#010x %#010x"
                                % ((name, kind) + numbers + fixed))
            text = version_strings(pe).get(kind + "Version")
            if text != version:
                problems.append("%s: %sVersion string %r, not %r" % (name, kind, text, version))
    return problems


def unsigned_image(path):
    """The program's bytes with its Authenticode signature taken out: no certificate table, and
    zeros for the two header fields that signing writes, the table's place and the checksum."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    header = pe.OPTIONAL_HEADER
    table = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    # For this directory alone, the "virtual address" is a file offset.
    if table.VirtualAddress:
        del data[table.VirtualAddress:]
    for offset, size in ((header.get_field_absolute_offset("CheckSum"), 4),
                         (table.get_file_offset(), 8)):
        data[offset:offset + size] = bytes(size)
    return bytes(data)


def is_signed(path):
    pe = pefile.PE(path, fast_load=True)
    security = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[security].Size != 0


def same_program(packaged, built):
    """Whether the packaged program is the built one, as it is or signed."""
    if not is_signed(packaged):
        return sha256(packaged) == sha256(built)
    signed, unsigned = unsigned_image(packaged), unsigned_image(built)
    # The signature starts on an 8-byte boundary: signing pads the image with zeros up to one.
    return len(signed) - len(unsigned) in range(8) and signed == unsigned.ljust(len(signed), b"\0")


def check_built_programs(folder, built):
    by_name = {os.path.basename(path): path for path in built}
    problems = []
    for name in PROGRAMS:
        if name not in by_name:
            problems.append("no built %s given to compare with" % name)
        elif not same_program(os.path.join(folder, name), by_name[name]):
            problems.append("%s differs from the build's %s" % (name, by_name[name]))
    return problems


def check_sums(folder):
    with open(os.path.join(folder, SUMS), "rb") as f:
        text = f.read().decode("ascii")
    problems = []
    if "\r" in text or not text.endswith("\n"):
        problems.append("%s does not end every line with LF alone" % SUMS)
    sums = {}
    for line in text.splitlines():
        match = SUM_LINE.fullmatch(line)
        if not match:
            problems.append("%s: line %r is not '<sha256>  <name>'" % (SUMS, line))
        else:
            sums[match.group(2)] = match.group(1)
    if sorted(sums) != sorted(PROGRAMS):
        problems.append("%s covers %s, not the two programs" % (SUMS, sorted(sums)))
    for name, digest in sums.items():
        if name in PROGRAMS and sha256(os.path.join(folder, name)) != digest:
            problems.append("%s: the sum of %s does not match" % (SUMS, name))
    run = subprocess.run(["sha256sum", "-c", "--strict", SUMS], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        problems.append("sha256sum -c fails: %s" % run.stdout.strip())
    return problems


def notepad_text(folder, name):
    """The text of a file Notepad must show right (a UTF-8 byte-order mark, CRLF line ends),
    with LF line ends; or None when it is not UTF-8. And the problems found."""
    with open(os.path.join(folder, name), "rb") as f:
        raw = f.read()
    problems = []
    if not raw.startswith(b"\xef\xbb\xbf"):
        problems.append("%s has no UTF-8 byte-order mark" % name)
    if raw.count(b"\n") == 0 or raw.count(b"\n") != raw.count(b"\r\n") or \
            raw.count(b"\r") != raw.count(b"\r\n"):
        problems.append("%s does not end every line with CRLF" % name)
    try:
        return raw.decode("utf-8-sig").replace("\r\n", "\n"), problems
    except UnicodeDecodeError as error:
        return None, problems + ["%s is not UTF-8: %s" % (name, error)]


def check_guide(folder, name, version):
    text, problems = notepad_text(folder, name)
    if text is None:
        return problems
    for term in (version,) + GUIDE_TERMS + LANGUAGE_TERMS[name]:
        if term not in text:
            problems.append("%s does not say %r" % (name, term))
    for term in GUIDE_ABSENT:
        if term in text:
            problems.append("%s names %r" % (name, term))
    return problems


def defined_symbols(path):
    """The names of the symbols an image defines, from its COFF symbol table, leading
    underscores aside; None when it has no symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    header = pefile.PE(data=data, fast_load=True).FILE_HEADER
    table, count = header.PointerToSymbolTable, header.NumberOfSymbols
    if not table or not count:
        return None
    strings = table + 18 * count
    names, index = set(), 0
    while index < count:
        short, _, section, _, _, auxiliary = struct.unpack_from("<8sIhHBB", data,
                                                                table + 18 * index)
        if short[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", short, 4)[0]
            short = data[start:data.index(b"\0", start)]
        if section > 0:
            names.add(short.rstrip(b"\0").decode("latin-1").lstrip("_"))
        index += 1 + auxiliary
    return names


def carried_code(folder):
    """{(library, part): set of programs that carry it}, read from the programs' symbols."""
    carried, problems = {}, []
    for program in PROGRAMS:
        symbols = defined_symbols(os.path.join(folder, program))
        if symbols is None:
            problems.append("%s has no symbol table: which libraries it carries cannot be told"
                            % program)
            continue
        for library, part, shown_by, _ in CARRIED:
            if any(name.lstrip("_") in symbols for name in shown_by):
                carried.setdefault((library, part), set()).add(program)
    return carried, problems


def installed_version(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return run.stdout if run.returncode == 0 else None


def notice_sections(text):
    """{library: {"programs": set, "packages": [(name, version)], "licence": str, "text": str}}"""
    sections = {}
    for block in text.split(SECTION_RULE)[1:]:
        header, _, body = block.partition(HEADER_RULE)
        lines = header.split("\n")
        fields = {"programs": set(), "packages": [], "licence": "", "body": body,
                  "text": " ".join(body.split())}
        for line in lines[1:]:
            key, _, value = line.partition(": ")
            if key == "Carried by":
                fields["programs"] = set(value.split(", "))
            elif key == "Debian package":
                fields["packages"].append(tuple(value.split(" ")[:2]))
            elif key == "Licence (SPDX)":
                fields["licence"] = value
        sections[lines[0]] = fields
    return sections


def check_notices(folder, carried, sources):
    """A notice, with the words it cannot go without, for each library a program carries, and
    none for any other; the Debian packages named are the ones installed here; each notice holds
    what its copyright file says of the SOURCES the programs carry ({library: {source: programs}})
    and nothing else."""
    text, problems = notepad_text(folder, NOTICES)
    if text is None:
        return problems, {}
    sections = notice_sections(text)
    for (library, part, _, words) in CARRIED:
        programs = carried.get((library, part))
        if not programs:
            continue
        who = " and ".join(sorted(programs))
        who += " carries" if len(programs) == 1 else " carry"
        section = sections.get(library)
        if section is None:
            problems.append("%s %s, and %s has no notice for it" % (who, part, NOTICES))
        elif " ".join(words.split()) not in section["text"]:
            problems.append("%s %s, and its notice in %s lacks %r" % (who, part, NOTICES, words))
        elif part == library and section["programs"] != programs:
            problems.append("%s says %s is carried by %s, and it is carried by %s" % (
                NOTICES, library, " and ".join(sorted(section["programs"])),
                " and ".join(sorted(programs))))
    libraries = {library for library, _ in carried}
    for library, section in sections.items():
        if library not in libraries:
            problems.append("%s gives a notice for %s, which neither program carries"
                            % (NOTICES, library))
        if not section["packages"] or not section["licence"]:
            problems.append("%s: the notice of %s names no Debian package or no licence"
                            % (NOTICES, library))
        for package, version in section["packages"]:
            if installed_version(package) != version:
                problems.append("%s: the notice of %s names %s %s, and %s is installed here"
                                % (NOTICES, library, package, version, installed_version(package)))
    problems += check_notice_sources(sections) + check_notice_contents(sections, sources)
    return problems, sections


def copied_paragraphs(body):
    """The paragraphs of a notice that come from a copyright file: all but the list of the
    linked source files that heads each of mingw-w64's (Files: ..., up to its Copyright:)."""
    paragraphs = []
    for paragraph in re.split(r"\n\s*\n", body):
        lines, skipping = [], False
        for line in paragraph.split("\n"):
            heads = line.startswith("Files: ")
            skipping = heads or (skipping and not line.startswith("Copyright:"))
            if not skipping:
                lines.append(line)
        if " ".join(lines).strip():
            paragraphs.append(" ".join(" ".join(lines).split()))
    return paragraphs


def check_notice_sources(sections):
    """Every paragraph of each notice is in the copyright file of the Debian package it names:
    a notice is the copyright file's own words, not one written or changed by hand."""
    problems = []
    for library, section in sorted(sections.items()):
        sources = ""
        for package, _ in section["packages"]:
            try:
                with open("/usr/share/doc/%s/copyright" % package, encoding="utf-8") as f:
                    sources += " ".join(f.read().split()) + " "
            except OSError as error:
                problems.append("%s: the notice of %s: %s" % (NOTICES, library, error))
        for paragraph in copied_paragraphs(section["body"]):
            if paragraph not in sources:
                problems.append("%s: the notice of %s says %r, which the copyright file of %s "
                                "does not" % (NOTICES, library, paragraph[:60] + "...",
                                              " and ".join(p for p, _ in section["packages"])))
    return problems


# What each notice must hold, read afresh from the copyright files and from the programs
# themselves, apart from how the package was made: every paragraph that covers a source file
# whose code a program carries, whole; and the licence and copyright that follow from them.

# Debian's short names of licences that SPDX lists; any other is a LicenseRef of its own name.
DEBIAN_LICENCES = {"expat": "MIT", "ZPL-2.1": "ZPL-2.1", "ISC": "ISC", "Apache-2.0": "Apache-2.0",
                   "BSD-2-clause": "BSD-2-Clause", "BSD-3-clause": "BSD-3-Clause",
                   "GPL-2+": "GPL-2.0-or-later", "GPL-3+": "GPL-3.0-or-later",
                   "LGPL-2+": "LGPL-2.0-or-later", "LGPL-2.1+": "LGPL-2.1-or-later"}
# mingw-w64's source files, by the library whose archives hold their code; the first prefix
# that fits counts.
MINGW_SOURCES = (("mingw-w64-libraries/winpthreads/", "winpthreads"),
                 ("mingw-w64-", "mingw-w64 runtime"))
# In GCC's copyright file, each runtime library's name in the list of those under the Exception.
GCC_LISTED = {"libstdc++": "libstdc++-v3", "libgcc": "libgcc"}


def flat(text):
    return " ".join(text.split())


def program_sources(folder, arch):
    """{library: {source file: programs}}: the files of mingw-w64's source tree that the
    programs' own line tables (DWARF) name, as paths in the tree; and the problems found."""
    objdump = "%s-w64-mingw32-objdump" % arch
    found, problems = {}, []
    for program in PROGRAMS:
        try:
            run = subprocess.run([objdump, "--dwarf=rawline", os.path.join(folder, program)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, LC_ALL="C"))
        except OSError as error:
            return {}, ["cannot read the line tables of the programs: %s" % error]
        sources = tree_paths(run.stdout)
        if run.returncode != 0 or not sources:
            problems.append("%s names no source file of mingw-w64 in its line tables: which "
                            "paragraphs its notices need cannot be told" % program)
        for source in sources:
            library = next((lib for prefix, lib in MINGW_SOURCES if source.startswith(prefix)),
                           None)
            if library:
                found.setdefault(library, {}).setdefault(source, set()).add(program)
    return found, problems


def tree_paths(rawline):
    """The source paths of objdump --dwarf=rawline's line tables that lie in the tree each unit
    was compiled in (directory 0): headers installed on the build machine are left out."""
    paths, table, dirs = set(), None, {}
    for line in rawline.splitlines():
        if line.startswith(" The Directory Table"):
            table, dirs = "dirs", {}
        elif line.startswith(" The File Name Table"):
            table = "files"
        elif not line.strip():
            table = None
        elif table and re.match(r"\s+\d+\t", line):
            fields = line.split("\t")
            name = re.sub(r"^\(indirect [^)]*\): ", "", fields[-1])
            if table == "dirs":
                dirs[int(fields[0])] = name
            elif len(fields) > 2:
                path = os.path.normpath(os.path.join(dirs.get(int(fields[1]), ""), name))
                top = dirs.get(0, "").rstrip("/") + "/"
                if path.startswith(top):
                    path = path[len(top):]
                if not name.startswith("<") and not os.path.isabs(path) and \
                        not path.startswith(".."):
                    paths.add(path)
    return paths


def dep5_stanzas(text):
    """The Files paragraphs of a machine-readable copyright file, each as
    {"files": [patterns], "copyright": [lines], "licence": first line, "text": flat text},
    and {licence name: flat text} of its stand-alone License paragraphs."""
    stanzas, standalone = [], {}
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and key:
                fields[key].append(line[1:])
            elif re.match(r"[A-Za-z-]+:", line):
                key, _, value = line.partition(":")
                key = key.lower()
                fields[key] = [value.strip()]
        if "license" not in fields:
            continue
        body = flat(" ".join("" if line.strip() == "." else line
                             for line in fields["license"][1:]))
        if "files" in fields:
            stanzas.append({"files": " ".join(fields["files"]).split(),
                            "copyright": [flat(c) for c in fields.get("copyright", [])
                                          if c.strip()],
                            "licence": fields["license"][0], "text": body})
        else:
            standalone[fields["license"][0]] = body
    return stanzas, standalone


def covering(stanzas, source):
    """The index of the paragraph that covers SOURCE: the last whose patterns match it."""
    # In a Files pattern only * and ? are special, and * matches across slashes.
    matches = [i for i, s in enumerate(stanzas)
               if any(fnmatch.fnmatchcase(source, p.replace("[", "[[]")) for p in s["files"])]
    return matches[-1] if matches else None


def notice_paragraphs(body):
    """The paragraphs of a notice made from a machine-readable copyright file, as
    {"files": [sources], "note": bool, "copyright": [lines], "licence": str, "text": flat}."""
    found = []
    for chunk in body.strip("\n").split("\n\n\n"):
        head, _, text = chunk.strip("\n").partition("\n\n")
        fields, key = {}, None
        for line in head.split("\n"):
            if line[:1] == " " and key:
                fields[key].append(line.strip())
            else:
                key, _, value = line.partition(": ")
                fields[key] = [value.strip()]
        files = " ".join(fields.get("Files", []))
        note = re.search(r",? *\(.*\)$", files)
        if note:
            files = files[:note.start()]
        found.append({"files": [f for f in files.split(", ") if f], "note": bool(note),
                      "copyright": [flat(c) for c in fields.get("Copyright", []) if c.strip()],
                      "licence": " ".join(fields.get("License", [])), "text": flat(text)})
    return found


def licence_tree(debian_name):
    """A License field's first line ("a and b", "a or b") as an SPDX expression tree."""
    operator = "OR" if "or" in debian_name.lower().split() else "AND"
    return combined(operator, [DEBIAN_LICENCES.get(n) or
                               "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", n)
                               for n in licence_tree_names(debian_name)])


def expected_dep5(library, section, text, required):
    """What the notice of LIBRARY, read from the machine-readable copyright file TEXT, must hold
    for the source files REQUIRED ({source: programs}); and the problems found."""
    stanzas, standalone = dep5_stanzas(text)
    general = [i for i, s in enumerate(stanzas) if s["files"] == ["*"]]
    problems, used, listed = [], [], set()
    for paragraph in notice_paragraphs(section["body"]):
        indexes = {covering(stanzas, f) for f in paragraph["files"]}
        if paragraph["note"]:
            indexes.add(general[-1] if general else None)
        listed.update(paragraph["files"])
        if len(indexes) != 1 or None in indexes:
            problems.append("%s: the notice of %s has a paragraph for %s, which no one paragraph "
                            "of its copyright file covers" % (NOTICES, library,
                                                              ", ".join(paragraph["files"])))
            continue
        index = indexes.pop()
        stanza = stanzas[index]
        wanted_text = stanza["text"] or " ".join(standalone.get(n, "") for n in
                                                 licence_tree_names(stanza["licence"]))
        what = ", ".join(paragraph["files"][:2]) or "the members without sources"
        for field, wanted in (("copyright", stanza["copyright"]),
                              ("licence", stanza["licence"]), ("text", wanted_text)):
            if paragraph[field] != wanted:
                problems.append("%s: the notice of %s gives %s the %s %r; its copyright file "
                                "gives %r" % (NOTICES, library, what, field,
                                              shorten(paragraph[field]), shorten(wanted)))
        if index in used:
            problems.append("%s: the notice of %s gives the paragraph of %s twice"
                            % (NOTICES, library, what))
        used.append(index)
    missing = {}
    for source, programs in sorted(required.items()):
        if source not in listed:
            files, carriers = missing.setdefault(covering(stanzas, source), ([], set()))
            files.append(source)
            carriers.update(programs)
    for index, (files, carriers) in sorted(missing.items(), key=lambda item: item[1]):
        problems.append("%s %s %s%s, and the notice of %s in %s lacks the paragraph of its "
                        "copyright file that covers %s (%s)" % (
                            " and ".join(sorted(carriers)),
                            "carries" if len(carriers) == 1 else "carry", files[0],
                            " and %d more" % (len(files) - 1) if len(files) > 1 else "",
                            library, NOTICES, "it" if len(files) == 1 else "them",
                            "there is none" if index is None else "Copyright: %s; License: %s"
                            % ("; ".join(stanzas[index]["copyright"]),
                               stanzas[index]["licence"])))
    licence = combined("AND", [licence_tree(stanzas[i]["licence"]) for i in used])
    copyright = {c for i in used for c in stanzas[i]["copyright"]}
    return licence, copyright, problems


def licence_tree_names(debian_name):
    return [w for w in debian_name.replace(",", " ").split() if w.lower() not in ("and", "or")]


def shorten(value):
    value = " / ".join(value) if isinstance(value, list) else value
    return value if len(value) <= 70 else value[:67] + "..."


def expected_gcc_runtime(library, section, text):
    """What the notice of a GCC runtime library must hold, read from GCC's copyright file: its
    copyright statement, the list of runtime libraries under the Exception, which must name it,
    and the Exception's text whole; and the licence those give it."""
    paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
    statement = next((p for p in paragraphs if p.startswith("GCC is Copyright")), None)
    terms = next((i for i, p in enumerate(paragraphs)
                  if p.startswith("The following runtime libraries are licensed")), None)
    # The Exception runs from its title to the file's next gap of two blank lines.
    exception = next((block for block in re.split(r"\n[ \t]*\n[ \t]*\n", text)
                      if block.strip("\n").startswith("GCC RUNTIME LIBRARY EXCEPTION")), None)
    if statement is None or terms is None or exception is None or terms + 1 >= len(paragraphs):
        return None, set(), ["%s: the copyright file of %s no longer reads as GCC's did" % (
            NOTICES, library)]
    listed = re.findall(r"^\s*- (\S+)", paragraphs[terms + 1], re.M)
    problems = []
    if GCC_LISTED.get(library) not in listed:
        problems.append("%s: GCC's copyright file does not list %s among the runtime libraries "
                        "under the Exception" % (NOTICES, library))
    required = (("its copyright statement", statement),
                ("the terms of the runtime libraries", paragraphs[terms]),
                ("the list of the runtime libraries", paragraphs[terms + 1]),
                ("the GCC Runtime Library Exception's text", exception))
    for what, paragraph in required:
        if flat(paragraph) not in section["text"]:
            problems.append("%s: the notice of %s lacks %s, as GCC's copyright file words it"
                            % (NOTICES, library, what))
    match = re.search(r"General Public License \(v(\d+) or later\) with version ([\d.]+) of the "
                      r"GCC Runtime Library Exception", flat(paragraphs[terms]))
    licence = ("WITH", "GPL-%s.0-or-later" % match.group(1),
               "GCC-exception-%s" % match.group(2)) if match else None
    return licence, {flat(statement)}, problems


def check_notice_contents(sections, sources):
    """Each notice against its copyright file, read afresh: every paragraph that covers a source
    file the programs carry, whole; and a licence that is an SPDX expression, the one its
    paragraphs give. Records the licence and copyright each library must have in the bill."""
    problems = []
    for library, section in sorted(sections.items()):
        if len(section["packages"]) != 1:
            problems.append("%s: the notice of %s names %d Debian packages, and this check "
                            "reads the notice of one" % (NOTICES, library,
                                                         len(section["packages"])))
            continue
        try:
            with open("/usr/share/doc/%s/copyright" % section["packages"][0][0],
                      encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue  # check_notice_sources says so
        if text.startswith("Format:"):
            licence, copyright, found = expected_dep5(library, section, text,
                                                      sources.get(library, {}))
        else:
            licence, copyright, found = expected_gcc_runtime(library, section, text)
        problems += found
        section["expected"] = {"licence": licence, "copyright": copyright}
        given = spdx_expression(section["licence"])
        if given is None:
            problems.append("%s: the licence of %s, %r, is not an SPDX licence expression"
                            % (NOTICES, library, section["licence"]))
        elif given != licence:
            problems.append("%s gives %s the licence %r; what it gives of its copyright file "
                            "says %s" % (NOTICES, library, section["licence"],
                                         spdx_text(licence)))
    return problems


# SPDX licence expressions (SPDX 2.3, annex D): a tree of ("AND" | "OR", frozenset of trees),
# ("WITH", licence, exception) and licence identifiers, so that two expressions that differ only
# in the order of their terms compare equal.

SPDX_TOKEN = re.compile(r"\s*(\(|\)|[A-Za-z0-9.:+-]+)")
SPDX_LICENCE = re.compile(r"(DocumentRef-[A-Za-z0-9.-]+:)?LicenseRef-[A-Za-z0-9.-]+|"
                          r"[A-Za-z0-9][A-Za-z0-9.-]*\+?")
SPDX_EXCEPTION = re.compile(r"[A-Za-z0-9][A-Za-z0-9.-]*")
SPDX_OPERATORS = ("AND", "OR", "WITH")


def combined(operator, trees):
    terms = set()
    for tree in trees:
        terms |= tree[1] if isinstance(tree, tuple) and tree[0] == operator else {tree}
    return next(iter(terms)) if len(terms) == 1 else (operator, frozenset(terms))


def spdx_expression(text):
    """The tree of a licence expression; None when TEXT is not one."""
    tokens, position = [], 0
    text = text if isinstance(text, str) else ""
    while position < len(text.rstrip()):
        match = SPDX_TOKEN.match(text, position)
        if not match:
            return None
        tokens.append(match.group(1))
        position = match.end()
    try:
        tree, rest = spdx_or(tokens)
    except (IndexError, ValueError):
        return None
    return tree if not rest else None


def spdx_or(tokens):
    tree, tokens = spdx_and(tokens)
    terms = [tree]
    while tokens[:1] == ["OR"]:
        tree, tokens = spdx_and(tokens[1:])
        terms.append(tree)
    return combined("OR", terms), tokens


def spdx_and(tokens):
    tree, tokens = spdx_term(tokens)
    terms = [tree]
    while tokens[:1] == ["AND"]:
        tree, tokens = spdx_term(tokens[1:])
        terms.append(tree)
    return combined("AND", terms), tokens


def spdx_term(tokens):
    if tokens[0] == "(":
        tree, rest = spdx_or(tokens[1:])
        if rest[:1] != [")"]:
            raise ValueError("unclosed parenthesis")
        return tree, rest[1:]
    if tokens[0] in SPDX_OPERATORS or not SPDX_LICENCE.fullmatch(tokens[0]):
        raise ValueError("not a licence: %s" % tokens[0])
    if tokens[1:2] == ["WITH"]:
        if tokens[2] in SPDX_OPERATORS or not SPDX_EXCEPTION.fullmatch(tokens[2]):
            raise ValueError("not an exception: %s" % tokens[2])
        return ("WITH", tokens[0], tokens[2]), tokens[3:]
    return tokens[0], tokens[1:]


def spdx_text(tree):
    if tree is None:
        return "nothing"
    if isinstance(tree, str):
        return tree
    if tree[0] == "WITH":
        return "%s WITH %s" % tree[1:]
    return (" %s " % tree[0]).join(sorted("(%s)" % spdx_text(t) if isinstance(t, tuple) and
                                          t[0] != "WITH" else spdx_text(t) for t in tree[1]))


def spdx_time(date_time):
    return "%04d-%02d-%02dT%02d:%02d:%02dZ" % date_time


def check_bill(folder, carried, sections, compiler, zip_time):
    """The bill of materials against the programs, their sums, the notices and the compiler."""
    try:
        with open(os.path.join(folder, BILL), "rb") as f:
            bill = json.loads(f.read().decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return ["%s is not JSON: %s" % (BILL, error)]
    problems = []
    for key, wanted in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                        ("SPDXID", "SPDXRef-DOCUMENT")):
        if bill.get(key) != wanted:
            problems.append("%s: %s is %r, not %r" % (BILL, key, bill.get(key), wanted))
    namespace = bill.get("documentNamespace", "")
    if not re.fullmatch(r"https://[^\s#]+", namespace) or not bill.get("name"):
        problems.append("%s: no name, or a namespace %r that is no URI" % (BILL, namespace))
    created = bill.get("creationInfo", {}).get("created", "")
    # A zip entry's time counts seconds by twos.
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", created) or \
            spdx_time(time.gmtime(calendar.timegm(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ"))
                                  // 2 * 2)[:6]) != spdx_time(zip_time):
        problems.append("%s: created %r, and the zip's entries are of %s" % (
            BILL, created, spdx_time(zip_time)))
    if not bill.get("creationInfo", {}).get("creators"):
        problems.append("%s names no creator" % BILL)
    packages = {p.get("SPDXID"): p for p in bill.get("packages", [])}
    relations = {(r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement"))
                 for r in bill.get("relationships", [])}
    ids = set(packages) | {"SPDXRef-DOCUMENT"}
    for element, kind, related in sorted(relations):
        if element not in ids or related not in ids:
            problems.append("%s: %s %s %s names what the bill does not hold" % (
                BILL, element, kind, related))
    problems += check_bill_fields(bill)
    problems += check_bill_programs(folder, packages, relations)
    problems += check_bill_libraries(packages, relations, carried, sections)
    problems += check_bill_compiler(packages, relations, compiler)
    problems += check_bill_licences(bill)
    return problems


# What SPDX 2.3 asks of every package, and the fields that hold a licence expression.
PACKAGE_FIELDS = ("SPDXID", "name", "downloadLocation")
LICENCE_FIELDS = ("licenseConcluded", "licenseDeclared")
NO_VALUE = ("NONE", "NOASSERTION")


def check_bill_fields(bill):
    """Every package has the fields SPDX requires; every licence is NONE, NOASSERTION or an
    SPDX licence expression."""
    problems = []
    for entry in bill.get("packages", []):
        name = entry.get("name") or entry.get("SPDXID") or "a package"
        missing = [key for key in PACKAGE_FIELDS if not entry.get(key)]
        if missing:
            problems.append("%s: %s has no %s, which SPDX 2.3 requires" % (
                BILL, name, ", ".join(missing)))
        location = entry.get("downloadLocation")
        if location and location not in NO_VALUE and "://" not in location:
            problems.append("%s: the downloadLocation of %s, %r, is no location" % (
                BILL, name, location))
        for key in LICENCE_FIELDS:
            value = entry.get(key, "NOASSERTION")
            if value not in NO_VALUE and spdx_expression(value) is None:
                problems.append("%s: the %s of %s, %r, is not an SPDX licence expression" % (
                    BILL, key, name, value))
    return problems


def by_purpose(packages, purpose):
    return {p.get("name"): (ref, p) for ref, p in packages.items()
            if p.get("primaryPackagePurpose") == purpose}


def check_bill_programs(folder, packages, relations):
    sums = {}
    with open(os.path.join(folder, SUMS)) as f:
        for line in f:
            match = SUM_LINE.fullmatch(line.rstrip("\n"))
            if match:
                sums[match.group(2)] = match.group(1)
    programs = by_purpose(packages, "APPLICATION")
    described = {packages[ref].get("name") for element, kind, ref in relations
                 if element == "SPDXRef-DOCUMENT" and kind == "DESCRIBES" and ref in packages}
    problems = ["%s names the program %s, which the zip does not hold" % (BILL, name)
                for name in sorted(set(programs) - set(PROGRAMS), key=str)]
    problems += ["%s describes %s, which is not a program of the zip" % (BILL, name)
                 for name in sorted(described - set(PROGRAMS), key=str)]
    for name in PROGRAMS:
        if name not in programs:
            problems.append("%s does not name %s" % (BILL, name))
            continue
        ref, entry = programs[name]
        digests = [c.get("checksumValue") for c in entry.get("checksums", [])
                   if c.get("algorithm") == "SHA256"]
        actual = sha256(os.path.join(folder, name))
        if digests != [actual] or sums.get(name) != actual:
            problems.append("%s gives %s the sum %s; the program's is %s, %s gives %s" % (
                BILL, name, digests, actual, SUMS, sums.get(name)))
        if ("SPDXRef-DOCUMENT", "DESCRIBES", ref) not in relations:
            problems.append("%s does not say it describes %s" % (BILL, name))
    return problems


def check_bill_libraries(packages, relations, carried, sections):
    libraries = by_purpose(packages, "LIBRARY")
    programs = {name: ref for name, (ref, _) in by_purpose(packages, "APPLICATION").items()}
    problems = []
    for name in sorted(set(libraries) - set(sections)):
        problems.append("%s names the library %s, which %s has no notice for" % (
            BILL, name, NOTICES))
    for library, section in sorted(sections.items()):
        if library not in libraries:
            problems.append("%s does not name %s, which %s gives a notice for" % (
                BILL, library, NOTICES))
            continue
        ref, entry = libraries[library]
        if entry.get("versionInfo") != section["packages"][0][1]:
            problems.append("%s gives %s the version %s, %s gives %s" % (
                BILL, library, entry.get("versionInfo"), NOTICES, section["packages"][0][1]))
        for key in ("licenseDeclared", "licenseConcluded"):
            if entry.get(key) != section["licence"]:
                problems.append("%s gives %s the %s %r, %s gives %r" % (
                    BILL, library, key, entry.get(key), NOTICES, section["licence"]))
        expected = section.get("expected")
        if expected:
            given = set(entry.get("copyrightText", "").split("\n")) - {""}
            if given != expected["copyright"]:
                problems.append("%s gives %s the copyrightText %r; the paragraphs of its "
                                "notice give %r" % (BILL, library,
                                                   shorten(entry.get("copyrightText", "")),
                                                   shorten(sorted(expected["copyright"]))))
        for program in PROGRAMS:
            linked = (programs.get(program), "STATIC_LINK", ref) in relations
            if linked != (program in carried.get((library, library), set())):
                problems.append("%s says %s %s %s" % (
                    BILL, program, "links" if linked else "does not link", library))
    return problems


def check_bill_compiler(packages, relations, compiler):
    """COMPILER: the Debian package the build's compiler came from, and its version."""
    tools = [(ref, p) for ref, p in packages.items()
             if any(k == "BUILD_TOOL_OF" for e, k, _ in relations if e == ref)]
    programs = {name: ref for name, (ref, _) in by_purpose(packages, "APPLICATION").items()}
    name, version = compiler
    if not any(p.get("name") == name and p.get("versionInfo") == version for _, p in tools):
        return ["%s does not name the compiler %s %s as a build tool" % (BILL, name, version)]
    ref = next(ref for ref, p in tools if p.get("name") == name)
    return ["%s does not say %s built %s" % (BILL, name, program) for program in PROGRAMS
            if (ref, "BUILD_TOOL_OF", programs.get(program)) not in relations]


def check_bill_licences(bill):
    """Every LicenseRef the bill uses has its text in the bill."""
    defined = {e.get("licenseId") for e in bill.get("hasExtractedLicensingInfos", [])
               if e.get("extractedText")}
    used = set()
    for entry in bill.get("packages", []):
        for key in ("licenseConcluded", "licenseDeclared"):
            used |= set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", entry.get(key, "")))
    return ["%s uses %s and gives no text for it" % (BILL, ref) for ref in sorted(used - defined)]


def check_outside_sum(package):
    """The zip's own sum beside it: one line '<sha256>  <zip name>', LF-ended, that matches the
    zip and that sha256sum -c accepts in the zip's folder."""
    path = package + ".sha256"
    name = os.path.basename(package)
    if not os.path.isfile(path):
        return ["no %s beside the zip" % os.path.basename(path)]
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    problems = []
    if "\r" in text or not text.endswith("\n") or text.count("\n") != 1:
        problems.append("%s is not one LF-ended line" % os.path.basename(path))
    match = SUM_LINE.fullmatch(text.rstrip("\n"))
    if not match or match.group(2) != name:
        problems.append("%s: %r is not '<sha256>  %s'" % (os.path.basename(path), text, name))
    elif match.group(1) != sha256(package):
        problems.append("%s does not match the zip" % os.path.basename(path))
    run = subprocess.run(["sha256sum", "-c", "--strict", os.path.basename(path)],
                         cwd=os.path.dirname(package) or ".", stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        problems.append("sha256sum -c %s fails: %s" % (os.path.basename(path), run.stdout.strip()))
    return problems


def compiler_of(build_dir):
    """The Debian package of the build's C++ compiler, and its version, from what CMake found
    of the compiler (a toolchain file's compiler is not in the cache)."""
    found = glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    with open(sorted(found)[-1]) as f:
        path = re.search(r'^set\(CMAKE_CXX_COMPILER "(.*)"\)$', f.read(), re.M).group(1)
    path = shutil.which(path) or path
    owner = subprocess.run(["dpkg-query", "-S", path], stdout=subprocess.PIPE, text=True)
    package = owner.stdout.partition(": ")[0].split(", ")[0].split(":")[0]
    return package, installed_version(package)


def check(build_dir, arch, version, built):
    package = os.path.join(build_dir, "KvxUpdate-%s-%s.zip" % (version, SUFFIXES[arch]))
    return check_zip(package, arch, version, built, compiler_of(build_dir))


def check_zip(package, arch, version, built, compiler):
    if not os.path.isfile(package):
        return ["no package %s" % package]
    outside = check_outside_sum(package)
    with zipfile.ZipFile(package) as archive:
        names = set(archive.namelist())
        if names != CONTENTS:
            return ["%s holds %s, not %s" % (package, sorted(names), sorted(CONTENTS))]
        bad = archive.testzip()
        if bad:
            return ["%s: %s fails its CRC" % (package, bad)]
        zip_time = archive.infolist()[0].date_time
        with tempfile.TemporaryDirectory() as folder:
            archive.extractall(folder)
            problems = check_deliverable(folder, arch) + check_versions(folder, version)
            problems += check_built_programs(folder, built) + check_sums(folder)
            for guide in GUIDES:
                problems += check_guide(folder, guide, version)
            carried, unseen = carried_code(folder)
            sources, unread = program_sources(folder, arch)
            unseen += unread
            notice_problems, sections = check_notices(folder, carried, sources)
            problems += unseen + notice_problems
            problems += check_bill(folder, carried, sections, compiler, zip_time)
            return outside + problems


# Copies of the package broken one way each, and what the check must say of each.

def edit_notices(folder, change):
    path = os.path.join(folder, NOTICES)
    with open(path, encoding="utf-8-sig") as f:
        text = f.read().replace("\r\n", "\n")
    with open(path, "wb") as f:
        f.write(("\ufeff" + change(text)).replace("\n", "\r\n").encode("utf-8"))


def edit_bill(folder, change):
    path = os.path.join(folder, BILL)
    with open(path, encoding="utf-8") as f:
        bill = json.load(f)
    change(bill)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(bill, f, indent=2)


def without_notice(library):
    def change(text):
        blocks = text.split(SECTION_RULE)
        return SECTION_RULE.join(b for b in blocks if b.split("\n")[0] != library)
    return lambda folder: edit_notices(folder, change)


def without_paragraph(words):
    """Takes out of the notices the copyright paragraphs (Files: ...) that hold WORDS."""
    def change(text):
        chunks = text.split("\n\n\n")
        return "\n\n\n".join(c for c in chunks if not (c.startswith("Files: ") and words in c))
    return lambda folder: edit_notices(folder, change)


def reworded(words, new_words):
    return lambda folder: edit_notices(folder, lambda text: text.replace(words, new_words, 1))


def with_notice_for(library, like):
    """Adds a notice for LIBRARY, copied from that of LIKE."""
    def change(text):
        block = next(b for b in text.split(SECTION_RULE) if b.split("\n")[0] == like)
        return text.rstrip("\n") + "\n\n" + SECTION_RULE + library + block[len(like):]
    return lambda folder: edit_notices(folder, change)


def bill_sum_changed(program):
    def change(bill):
        entry = next(p for p in bill["packages"] if p.get("name") == program)
        digest = entry["checksums"][0]["checksumValue"]
        entry["checksums"][0]["checksumValue"] = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    return lambda folder: edit_bill(folder, change)


def program_changed(program):
    """One letter of the program's DOS stub changed, and its line in SHA256SUMS.txt with it."""
    def change(folder):
        path = os.path.join(folder, program)
        with open(path, "r+b") as f:
            f.seek(0x4E)
            letter = f.read(1)
            f.seek(0x4E)
            f.write(bytes([letter[0] ^ 0x20]))
        with open(os.path.join(folder, SUMS)) as f:
            lines = [line if not line.rstrip("\n").endswith("  " + program)
                     else "%s  %s\n" % (sha256(path), program) for line in f]
        with open(os.path.join(folder, SUMS), "w", newline="\n") as f:
            f.writelines(lines)
    return change


def bill_without(library):
    def change(bill):
        ref = next(p["SPDXID"] for p in bill["packages"] if p.get("name") == library)
        bill["packages"] = [p for p in bill["packages"] if p["SPDXID"] != ref]
        bill["relationships"] = [r for r in bill["relationships"]
                                 if ref not in (r["spdxElementId"], r["relatedSpdxElement"])]
    return lambda folder: edit_bill(folder, change)


def without_line(line):
    """Takes the first line that reads LINE out of the notices."""
    return lambda folder: edit_notices(folder, lambda text: text.replace("\n" + line + "\n",
                                                                         "\n", 1))


def cut_to_title(title):
    """Keeps the title of the notices' first text headed TITLE and cuts the text after it, up to
    the end of that library's notice."""
    def change(text):
        start = text.index("\n" + title + "\n") + len(title) + 2
        end = text.find(SECTION_RULE, start)
        return text[:start] + "\n" + (text[end:] if end >= 0 else "")
    return lambda folder: edit_notices(folder, change)


def licence_everywhere(library, expression):
    """LIBRARY given the licence EXPRESSION in its notice and in the bill, alike."""
    def notices(text):
        blocks = text.split(SECTION_RULE)
        return SECTION_RULE.join(
            re.sub(r"(?m)^Licence \(SPDX\): .*$", "Licence (SPDX): " + expression, b, count=1)
            if b.split("\n")[0] == library else b for b in blocks)

    def bill(document):
        bill_entry(document, library).update(licenseDeclared=expression,
                                             licenseConcluded=expression)

    def change(folder):
        edit_notices(folder, notices)
        edit_bill(folder, bill)
    return change


def bill_entry(document, name):
    return next(p for p in document["packages"] if p.get("name") == name)


def bill_field(name, **fields):
    return lambda folder: edit_bill(folder, lambda document: bill_entry(document, name).update(
        fields))


def bill_without_field(key):
    def change(document):
        for entry in document["packages"]:
            entry.pop(key, None)
    return lambda folder: edit_bill(folder, change)


def bill_with_program(name, like):
    """A program NAME the zip does not hold, described by the bill like LIKE."""
    def change(document):
        ref = "SPDXRef-Program-" + name
        document["packages"].append(dict(bill_entry(document, like), SPDXID=ref, name=name,
                                         packageFileName=name))
        document["relationships"].append({"spdxElementId": "SPDXRef-DOCUMENT",
                                          "relationshipType": "DESCRIBES",
                                          "relatedSpdxElement": ref})
    return lambda folder: edit_bill(folder, change)


BROKEN = (
    ("winpthreads' notice taken out", without_notice("winpthreads"),
     " winpthreads, and %s has no notice for it" % NOTICES),
    ("gdtoa's notice taken out of the runtime's", without_paragraph("Lucent Technologies"),
     " gdtoa, and its notice in %s lacks" % NOTICES),
    ("winpthreads' notice reworded", reworded("Permission is hereby granted, free of charge",
                                               "Permission is granted"),
     "the notice of winpthreads says 'Permission is granted"),
    ("a notice for a library neither program carries", with_notice_for("libquadmath", "libgcc"),
     "gives a notice for libquadmath, which neither program carries"),
    ("winpthreads taken out of the bill", bill_without("winpthreads"),
     "%s does not name winpthreads" % BILL),
    ("a sum in the bill changed", bill_sum_changed("Salvadex.exe"),
     "%s gives Salvadex.exe the sum" % BILL),
    ("a program changed, with its line in SHA256SUMS.txt", program_changed("Devolvex.exe"),
     "%s gives Devolvex.exe the sum" % BILL),
    ("winpthreads' Lockless Inc. paragraph (pthread.h) taken out",
     without_paragraph("Lockless Inc."),
     "carry mingw-w64-libraries/winpthreads/include/pthread.h, and the notice of winpthreads"),
    ("winpthreads' copyright line taken out", without_line("Copyright: 2011-2016 mingw-w64 "
                                                           "project"),
     "the notice of winpthreads gives mingw-w64-libraries/winpthreads/src/cond.c, "
     "mingw-w64-libraries/winpthreads/src/cond.h the copyright ''"),
    ("the runtime's ZPL copyright line taken out",
     without_line("Copyright: 2009-2016 the mingw-w64 project"),
     "the notice of mingw-w64 runtime gives mingw-w64-crt/secapi/rand_s.c, "
     "mingw-w64-crt/stdio/acrt_iob_func.c the copyright ''"),
    ("the GCC Runtime Library Exception cut to its title",
     cut_to_title("GCC RUNTIME LIBRARY EXCEPTION"),
     "the notice of libstdc++ lacks the GCC Runtime Library Exception's text"),
    ("libstdc++ declared MIT in the notices and the bill", licence_everywhere("libstdc++", "MIT"),
     "%s gives libstdc++ the licence 'MIT'; what it gives of its copyright file says "
     "GPL-3.0-or-later WITH GCC-exception-3.1" % NOTICES),
    ("a licence that is no expression", licence_everywhere("winpthreads", "MIT AND AND ("),
     "the licenseDeclared of winpthreads, 'MIT AND AND (', is not an SPDX licence expression"),
    ("libgcc's concluded licence changed", bill_field("libgcc", licenseConcluded="GPL-3.0-only"),
     "%s gives libgcc the licenseConcluded 'GPL-3.0-only'" % BILL),
    ("winpthreads' copyright in the bill set to NONE",
     bill_field("winpthreads", copyrightText="NONE"),
     "%s gives winpthreads the copyrightText 'NONE'" % BILL),
    ("downloadLocation taken out of every package", bill_without_field("downloadLocation"),
     "%s: Salvadex.exe has no downloadLocation, which SPDX 2.3 requires" % BILL),
    ("a program in the bill that the zip does not hold",
     bill_with_program("Evil.exe", "Salvadex.exe"),
     "%s names the program Evil.exe, which the zip does not hold" % BILL),
)


def broken_copy(package, scratch, change):
    """A copy of the zip, its entries in the same order and of the same time, with CHANGE made
    to what it holds; and its own sum beside it, so that only the change is wrong."""
    unpacked = os.path.join(scratch, "unpacked")
    with zipfile.ZipFile(package) as archive:
        archive.extractall(unpacked)
        entries = archive.infolist()
    before = {e.filename: sha256(os.path.join(unpacked, e.filename)) for e in entries}
    change(unpacked)
    if before == {e.filename: sha256(os.path.join(unpacked, e.filename)) for e in entries}:
        return None
    copy = os.path.join(scratch, os.path.basename(package))
    with zipfile.ZipFile(copy, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            with open(os.path.join(unpacked, entry.filename), "rb") as f:
                archive.writestr(entry, f.read())
    with open(copy + ".sha256", "w", newline="\n") as f:
        f.write("%s  %s\n" % (sha256(copy), os.path.basename(copy)))
    return copy


def check_fails_on_broken(build_dir, arch, version, built):
    """Each broken copy of the package must fail the check, with the problem it was broken by."""
    package = os.path.join(build_dir, "KvxUpdate-%s-%s.zip" % (version, SUFFIXES[arch]))
    compiler = compiler_of(build_dir)
    problems = []
    for what, change, expected in BROKEN:
        with tempfile.TemporaryDirectory(prefix="kvx-broken-") as scratch:
            copy = broken_copy(package, scratch, change)
            if copy is None:
                problems.append("Breaking the package by %s changed nothing in it" % what)
                continue
            found = check_zip(copy, arch, version, built, compiler)
        if any(expected in p for p in found):
            print("A package with %s fails the check:\n  %s" % (what, "\n  ".join(found)))
        else:
            problems.append("A package with %s passes the check (it said: %s)" % (
                what, "; ".join(found) or "nothing"))
    return problems


def main():
    build_dir, arch, version = sys.argv[1:4]
    problems = check(build_dir, arch, version, sys.argv[4:])
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("KvxUpdate-%s-%s.zip: %s; version %s; sums match, its own beside it; guide in place; "
          "a notice for each library the programs carry, and the bill agrees"
          % (version, SUFFIXES[arch], ", ".join(sorted(CONTENTS)), version))
    problems = check_fails_on_broken(build_dir, arch, version, sys.argv[4:])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

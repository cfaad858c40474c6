"""Which libraries of the toolchain the programs carry, and where each came from on this machine.

The programs are linked statically, so what they carry is what the linker took: its map of each
program (ld -Map) names every archive member and object file it linked. A file of the project's
own build is the project's; every other one was installed by a Debian package, which dpkg names,
and whose copyright file holds its notice. For the mingw-w64 libraries, whose notices differ
from one source file to another, the members' own debug information names the source files they
were compiled from.
"""
import os
import re
import subprocess
from dataclasses import dataclass, field

import pefile  # Debian's python3-pefile, as the package's checks use


@dataclass(frozen=True)
class Rule:
    """What one library is: the linked files that hold its code, and how its notice is read."""

    library: str  # its name in the notices and the bill of materials
    source_package: str  # the Debian source package that builds those files
    files: tuple  # the linked files that hold its code, by name; empty: every other file
    notice: str  # "dep5": a machine-readable copyright file; "gcc-runtime": GCC's
    listed_as: str = ""  # in GCC's copyright file, its name among the runtime libraries


# A file no rule claims stops the package: a library newly linked needs its notice first.
RULES = (
    Rule("winpthreads", "mingw-w64", ("libpthread.a", "libwinpthread.a"), "dep5"),
    Rule("mingw-w64 runtime", "mingw-w64", (), "dep5"),
    Rule("libstdc++", "gcc-mingw-w64", ("libstdc++.a", "libsupc++.a"), "gcc-runtime",
         "libstdc++-v3"),
    Rule("libgcc", "gcc-mingw-w64",
         ("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o", "crtfastmath.o"), "gcc-runtime",
         "libgcc"),
)

MAP_MEMBERS = "Archive member included to satisfy reference by file (symbol)"
MAP_HEADINGS = ("Allocating common symbols", "Discarded input sections", "Memory Configuration",
                "Linker script and memory map")
MEMBER = re.compile(r"(?P<file>[^\s(][^(]*)\((?P<member>[^)]+)\)")
OUTPUT_SECTION = re.compile(r"^\.?[^\s]+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", re.M)


class Failure(Exception):
    pass


@dataclass(frozen=True)
class DebianPackage:
    name: str  # as dpkg-query -S names it, with its architecture where it is multi-arch
    version: str
    architecture: str
    source: str
    source_version: str

    @property
    def short_name(self):
        return self.name.split(":")[0]

    @property
    def copyright_file(self):
        return "/usr/share/doc/%s/copyright" % self.short_name


@dataclass
class Library:
    rule: Rule
    packages: list = field(default_factory=list)  # DebianPackage, one per package it came from
    programs: list = field(default_factory=list)  # names of the programs that carry it
    linked: dict = field(default_factory=dict)  # linked file -> names of its members linked
    sources: set = field(default_factory=set)  # source files its members were compiled from
    members_without_sources: int = 0

    @property
    def name(self):
        return self.rule.library


# objdump's headings and dpkg's answers are read as text: in the words they have untranslated.
C_LOCALE = dict(os.environ, LC_ALL="C")


def run(command):
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=C_LOCALE)
    except OSError as error:
        raise Failure("cannot run %s: %s" % (command[0], error)) from None
    if done.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def linked_files(map_text):
    """{file: set of members} that a link map says were linked, in the linker's own spelling:
    the members taken from archives, and each object file loaded whole (member None)."""
    linked = {}
    lines = map_text.splitlines()
    try:
        start = lines.index(MAP_MEMBERS) + 1
    except ValueError:
        raise Failure("the link map has no list of archive members") from None
    for line in lines[start:]:
        if line in MAP_HEADINGS:
            break
        match = MEMBER.match(line)
        if match:
            linked.setdefault(match.group("file").strip(), set()).add(match.group("member"))
    for line in lines:
        if line.startswith("LOAD ") and not line.endswith(".a") and line != "LOAD dll stuff":
            linked.setdefault(line[len("LOAD "):], set()).add(None)
    return linked


def check_map_describes(map_text, image, program):
    """The map is the one the linker wrote with this image: every section of the image lies where
    the map put an output section of its size. A map left from another link names other code."""
    placed = {(int(a, 16), int(s, 16)) for a, s in OUTPUT_SECTION.findall(map_text)}
    pe = pefile.PE(image, fast_load=True)
    for section in pe.sections:
        address = pe.OPTIONAL_HEADER.ImageBase + section.VirtualAddress
        size = section.SizeOfRawData or section.Misc_VirtualSize
        if (address, size) not in placed:
            raise Failure("the link map of %s describes another image: delete %s and build "
                          "again, so that its link writes its map" % (program, image))


def owning_packages(paths):
    """{path: the Debian package that installed it, as dpkg-query -S names it}, in one query:
    dpkg reads its whole list of files for each."""
    owners = {}
    for spelling in (os.path.normpath, os.path.realpath):
        asked = {spelling(p): p for p in paths if p not in owners}
        if not asked:
            break
        done = subprocess.run(["dpkg-query", "-S"] + sorted(asked), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=C_LOCALE)
        for line in done.stdout.splitlines():
            packages, _, owned = line.rpartition(": ")
            if owned in asked and not packages.startswith("diversion"):
                owners[asked[owned]] = sorted(packages.split(", "))[0]
    for path in paths:
        if path not in owners:
            raise Failure("%s is linked into the programs, and no Debian package installed "
                          "it: its notice cannot be found" % os.path.normpath(path))
    return owners


def package_facts(name):
    fields = run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${source:Package}\t"
                  "${source:Version}", name]).split("\t")
    return DebianPackage(name, *fields)


def rule_for(path, package):
    base = os.path.basename(path)
    for rule in RULES:
        if rule.source_package == package.source and (not rule.files or base in rule.files):
            return rule
    raise Failure("%s, from the Debian package %s %s, is linked into the programs and no rule "
                  "in packaging/linked_libraries.py says which library it is: add one, with "
                  "its notice" % (os.path.normpath(path), package.short_name, package.version))


def is_project_file(path, build_dir):
    """The linker names the build's own objects and archives relative to the build folder."""
    if not os.path.isabs(path):
        return True
    return os.path.realpath(path).startswith(os.path.realpath(build_dir) + os.sep)


def source_files(objdump, path):
    """{member: set of source files}: the files of the source tree that the line tables of each
    member of PATH (an archive, or an object: member None) name. Headers installed on this
    machine and the compiler's own entries name no place in the tree, and are left out."""
    header = re.compile(r"^(?P<member>.+?):\s+file format \S+$")
    entry = re.compile(r"^\s+(\d+)\t(?:(\d+)\t)?(?:\d+\t\d+\t)?(?:\(indirect[^)]*\): )?(.*)$")
    sources, member, dirs, table = {}, None, {}, None
    for line in run([objdump, "--dwarf=rawline", path]).splitlines():
        match = header.match(line)
        if match:
            member = None if match.group("member") == path else match.group("member")
            sources.setdefault(member, set())
        elif line.startswith(" The Directory Table"):
            table, dirs = "dirs", {}
        elif line.startswith(" The File Name Table"):
            table = "files"
        elif not line.strip():
            table = None
        elif table and entry.match(line):
            index, dir_index, name = entry.match(line).groups()
            if table == "dirs":
                dirs[int(index)] = name
            elif dir_index is not None:
                tree_path = in_source_tree(dirs, int(dir_index), name)
                if tree_path:
                    sources[member].add(tree_path)
    return sources


def in_source_tree(dirs, dir_index, name):
    if name.startswith("<"):
        return None
    compile_dir = dirs.get(0, "")
    path = os.path.normpath(os.path.join(dirs.get(dir_index, ""), name))
    if compile_dir.startswith("/") and path.startswith(compile_dir.rstrip("/") + "/"):
        path = path[len(compile_dir.rstrip("/")) + 1:]
    if os.path.isabs(path) or path.startswith(".."):
        return None
    return path


def find(programs, maps, build_dir, objdump):
    """The libraries PROGRAMS carry, in the order of RULES, from their link MAPS."""
    linked = []
    for program, map_path in zip(programs, maps):
        if not os.path.isfile(map_path):
            # Each link makes the maps' folder before it writes its map: a link is all it takes.
            raise Failure("no link map %s: delete %s and build again, so that its link "
                          "writes one" % (map_path, program))
        with open(map_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        check_map_describes(text, program, os.path.basename(program))
        linked += [(os.path.basename(program), path, members)
                   for path, members in sorted(linked_files(text).items())
                   if not is_project_file(path, build_dir)]
    owners = owning_packages(sorted({path for _, path, _ in linked}))
    facts = {name: package_facts(name) for name in sorted(set(owners.values()))}
    libraries = {}
    for program, path, members in linked:
        package = facts[owners[path]]
        rule = rule_for(path, package)
        library = libraries.setdefault(rule.library, Library(rule))
        if package not in library.packages:
            library.packages.append(package)
        if program not in library.programs:
            library.programs.append(program)
        library.linked.setdefault(os.path.normpath(path), set()).update(members)
    for library in libraries.values():
        if library.rule.notice == "dep5":
            add_sources(library, objdump)
    return [libraries[rule.library] for rule in RULES if rule.library in libraries]


def add_sources(library, objdump):
    for path, members in sorted(library.linked.items()):
        by_member = source_files(objdump, path)
        for member in members:
            found = by_member.get(member, set())
            if found:
                library.sources.update(found)
            else:
                library.members_without_sources += 1

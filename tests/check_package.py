#!/usr/bin/env python3
"""Checks the release package of a build from its zip: the two programs and the guide, nothing
else; programs that pass the deliverable checks, carry the project's version and are the ones
the build made (signed or not); a checksum file that sha256sum accepts; a guide Notepad shows right;
and beside the zip, its own sum, which sha256sum -c accepts there and which matches the zip.

usage: check_package.py BUILD_DIR i686|x86_64 VERSION BUILT_PROGRAM...
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIXES = {"i686": "win32", "x86_64": "win64"}
PROGRAMS = ("Salvadex.exe", "Devolvex.exe")
SUMS = "SHA256SUMS.txt"
GUIDES = ("LEIA-ME.txt", "README.txt")
CONTENTS = set(PROGRAMS) | {SUMS} | set(GUIDES)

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
    "-03:00", "New-EventLog -LogName Application -Source Salvadex", "Get-WinEvent")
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


def check_guide(folder, name, version):
    with open(os.path.join(folder, name), "rb") as f:
        raw = f.read()
    problems = []
    if not raw.startswith(b"\xef\xbb\xbf"):
        problems.append("%s has no UTF-8 byte-order mark" % name)
    if raw.count(b"\n") == 0 or raw.count(b"\n") != raw.count(b"\r\n") or \
            raw.count(b"\r") != raw.count(b"\r\n"):
        problems.append("%s does not end every line with CRLF" % name)
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        return problems + ["%s is not UTF-8: %s" % (name, error)]
    for term in (version,) + GUIDE_TERMS + LANGUAGE_TERMS[name]:
        if term not in text:
            problems.append("%s does not say %r" % (name, term))
    for term in GUIDE_ABSENT:
        if term in text:
            problems.append("%s names %r" % (name, term))
    return problems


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


def check(build_dir, arch, version, built):
    package = os.path.join(build_dir, "KvxUpdate-%s-%s.zip" % (version, SUFFIXES[arch]))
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
        with tempfile.TemporaryDirectory() as folder:
            archive.extractall(folder)
            problems = check_deliverable(folder, arch) + check_versions(folder, version)
            problems += check_built_programs(folder, built) + check_sums(folder)
            for guide in GUIDES:
                problems += check_guide(folder, guide, version)
            return outside + problems


def main():
    build_dir, arch, version = sys.argv[1:4]
    problems = check(build_dir, arch, version, sys.argv[4:])
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("KvxUpdate-%s-%s.zip: %s; version %s; sums match, its own beside it; guide in place"
          % (version, SUFFIXES[arch], ", ".join(sorted(CONTENTS)), version))
    return 0


if __name__ == "__main__":
    sys.exit(main())

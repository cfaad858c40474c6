#!/usr/bin/env python3
"""Checks a built tool from its file: a GUI program for the expected machine, with an icon, a
version resource and the message table of its events, no application manifest, importing system DLLs only; nothing in its name
or version strings that makes Windows take it for an installer; made for Windows 7 or later;
relocatable, with ASLR, DEP and terminal-server awareness on.

usage: check_deliverable.py PROGRAM.exe i686|x86_64
"""
import os
import struct
import sys

import pefile

LOOKED_UP_CALLS = ("SetDefaultDllDirectories", "SetProcessMitigationPolicy")
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll",
               "shell32.dll", "comctl32.dll", "ntdll.dll", "ole32.dll"}
# The events a run leaves (common/event_log.h): each message is its first insertion string.
EVENT_MESSAGES = {1: "%1%0", 10: "%1%0", 11: "%1%0", 12: "%1%0"}
MACHINES = {"i686": (0x14C, 0x10B), "x86_64": (0x8664, 0x20B)}  # machine, optional header magic
# UAC's installer detection looks for these in the file name and in every version string of a
# program without a manifest.
INSTALLER_WORDS = ("install", "setup", "update", "upgrad", "patch")
WINDOWS_7 = (6, 1)
DLL_FLAGS = {"i686": ("DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"),
             "x86_64": ("DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE", "HIGH_ENTROPY_VA")}


def message_table(pe):
    """The messages of the image's message table, {id: text}, from its first language; or None."""
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    kind = pefile.RESOURCE_TYPE["RT_MESSAGETABLE"]
    for entry in resources.entries if resources else []:
        if entry.id != kind:
            continue
        data = entry.directory.entries[0].directory.entries[0].data.struct
        table = pe.get_data(data.OffsetToData, data.Size)
        messages = {}
        (blocks,) = struct.unpack_from("<I", table, 0)
        for block in range(blocks):
            low, high, offset = struct.unpack_from("<III", table, 4 + 12 * block)
            for message_id in range(low, high + 1):
                length, flags = struct.unpack_from("<HH", table, offset)
                text = table[offset + 4:offset + length]
                text = text.decode("utf-16-le" if flags & 1 else "latin-1")
                messages[message_id] = text.rstrip("\0").rstrip("\r\n")
                offset += length
        return messages
    return None


def main():
    path, arch = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    problems = []
    machine, magic = MACHINES[arch]
    if pe.FILE_HEADER.Machine != machine or pe.OPTIONAL_HEADER.Magic != magic:
        problems.append("machine %#x, header %#x" % (pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic))
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
        problems.append("subsystem %d is not GUI" % pe.OPTIONAL_HEADER.Subsystem)

    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    types = {entry.id for entry in resources.entries} if resources else set()
    for name in ("RT_ICON", "RT_GROUP_ICON", "RT_VERSION"):
        if pefile.RESOURCE_TYPE[name] not in types:
            problems.append("no %s resource" % name)
    if pefile.RESOURCE_TYPE["RT_MANIFEST"] in types:
        problems.append("has an application manifest")
    messages = message_table(pe)
    if messages is None:
        problems.append("no RT_MESSAGETABLE resource: the Event Viewer could not show its events")
    elif any(messages.get(key) != text for key, text in EVENT_MESSAGES.items()):
        problems.append("message table %r, not %r" % (messages, EVENT_MESSAGES))

    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    name = os.path.basename(path)
    for key in ("FileDescription", "ProductName", "FileVersion", "ProductVersion"):
        if not strings.get(key):
            problems.append("version resource lacks %s" % key)
    if strings.get("OriginalFilename") != name:
        problems.append("OriginalFilename is %r, not %r" % (strings.get("OriginalFilename"), name))

    for key, value in sorted(strings.items()) + [("file name", name)]:
        words = [word for word in INSTALLER_WORDS if word in value.lower()]
        if words:
            problems.append("%s %r says %s: Windows would take it for an installer"
                            % (key, value, "/".join(words)))

    header = pe.OPTIONAL_HEADER
    for kind in ("OperatingSystem", "Subsystem"):
        version = (getattr(header, "Major%sVersion" % kind),
                   getattr(header, "Minor%sVersion" % kind))
        if version != WINDOWS_7:
            problems.append("%s version %d.%d, not %d.%d" % ((kind,) + version + WINDOWS_7))
    for flag in DLL_FLAGS[arch]:
        bit = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + flag]
        if not header.DllCharacteristics & bit:
            problems.append("DllCharacteristics %#06x lacks %s" % (header.DllCharacteristics, flag))
    relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if not relocations.VirtualAddress or not relocations.Size:
        problems.append("no relocation directory: ASLR cannot move the image")

    imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    if not imports or not imports <= SYSTEM_DLLS:
        problems.append("imports beyond system DLLs: %s" % sorted(imports - SYSTEM_DLLS))

    # Windows 7 lacks SetProcessMitigationPolicy, and SetDefaultDllDirectories without its 2011
    # update: imported, either would keep the program from starting there. So both are looked up
    # by name at run time, and their names stand in the image as plain text.
    imported = {imported.name.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
                for imported in entry.imports if imported.name}
    image = bytes(pe.__data__)
    for call in LOOKED_UP_CALLS:
        if call in imported:
            problems.append("imports %s, which Windows 7 may lack" % call)
        elif call.encode() + b"\0" not in image:
            problems.append("never looks up %s" % call)

    if problems:
        print("%s: %s" % (name, "; ".join(problems)))
        return 1
    print("%s: PE %s GUI for Windows %d.%d, DllCharacteristics %#06x, %d bytes of relocations, "
          "icon, version (no installer words) and message table resources, no manifest, imports %s"
          % ((name, arch) + WINDOWS_7 + (header.DllCharacteristics, relocations.Size,
                                          ", ".join(sorted(imports)))))
    return 0


if __name__ == "__main__":
    sys.exit(main())

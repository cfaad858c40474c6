#!/usr/bin/python3
"""Each run of a tool leaves one event in the Windows event log: information when it ended with no
problem (a run that had nothing to do too), a warning when it counted problems, an error when it
could not do its job; its first insertion string is the run's closing account in the user's
language, the next ones the account's counts in a fixed order.

Under Wine the event log is a stub that writes each event to Wine's own debug output: the call
with its type and identifier on the channel "advapi", then each insertion string on the channel
"eventlog", at the level of the event's type (trace for information, warn for a warning, err for
an error). Both reach the standard error of the Unix process, which is where this check reads
them (a test program cannot: Wine hands every program it starts the test program's own output).

Usage: check_run_events.py <loader> <Salvadex.exe> <Devolvex.exe> <7za.exe>
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from wine_tools import Installation  # noqa: E402

DEBUG = "fixme+advapi,+eventlog"
CALL = re.compile(r"fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x[0-9a-f]{4},"
                  r"0x([0-9a-f]{8}),[0-9A-Fa-f]+,0x([0-9a-f]{4}),")
# Wine's debug output cuts a long string short, ending it with "...: what it printed is checked.
STRING = re.compile(r"(trace|warn|err):eventlog:ReportEventW L\"(.*)\"(\.\.\.)?$")
LEVELS = {0x0004: ("information", "trace", 10), 0x0002: ("warning", "warn", 11),
          0x0001: ("error", "err", 12)}


def events_of(output):
    """The events in Wine's output: (level, id, [(channel level, string)])."""
    events = []
    for line in output.splitlines():
        call = CALL.search(line)
        if call:
            events.append((int(call.group(1), 16), int(call.group(2), 16), int(call.group(3), 16),
                           []))
            continue
        string = STRING.search(line)
        if string and events:
            events[-1][3].append((string.group(1), string.group(2), bool(string.group(3))))
    return events


# Each case: the tool, what it meets, how the installation is made ready, the user's language,
# the event's level, the pieces of its text in their order (the first at its start; a restore's
# account names the installation's folder, which differs from run to run), and its counts.
def plugins_with_files(inst, loader):
    inst.write("a/x.kvx", "x")
    inst.write("y.kvx", "y")
    inst.write("notes.txt", "not a KVX file")


def nothing_to_back_up(inst, loader):
    inst.write("notes.txt", "not a KVX file")


def names_differing_in_case(inst, loader):
    inst.write("y.kvx", "y")
    inst.write("Y.KVX", "Y")


def no_archiver(inst, loader):
    plugins_with_files(inst, loader)
    os.remove(os.path.join(inst.utils, "7za.exe"))


def backed_up(inst, loader):
    plugins_with_files(inst, loader)
    code, output = inst.run(loader, "Salvadex", "-all")
    if code != 0 or not os.path.isfile(os.path.join(inst.utils, "salvadex.zip")):
        raise RuntimeError("the backup to restore from failed (exit code %d)" % code)


def backed_up_then_changed(inst, loader):
    backed_up(inst, loader)
    inst.write("y.kvx", "changed since the backup")


def backed_up_then_damaged(inst, loader):
    backed_up(inst, loader)
    # One byte of the first member's data flipped, as a failing disk does: the archive's test
    # fails, its listing still reads.
    path = os.path.join(inst.utils, "salvadex.zip")
    with open(path, "r+b") as archive:
        zip_bytes = bytearray(archive.read())
        at = zip_bytes.find(b"PK\x03\x04")
        name_length = int.from_bytes(zip_bytes[at + 26:at + 28], "little")
        extra_length = int.from_bytes(zip_bytes[at + 28:at + 30], "little")
        zip_bytes[at + 30 + name_length + extra_length + 2] ^= 0x40
        archive.seek(0)
        archive.write(zip_bytes)


def backed_up_then_file_made_folder(inst, loader):
    backed_up(inst, loader)
    # A folder with something in it where a file is to be put back: no rename replaces it.
    os.remove(os.path.join(inst.plugins, "y.kvx"))
    inst.write("y.kvx/inside.txt", "in the way")


def backed_up_then_round_place_made_folder(inst, loader):
    # More than a run re-reads whole, so that the proof keeps where its round stands; then a folder
    # where it keeps it: the round moves on under a second name, and the run counts the problems.
    for index in range(5):
        inst.write("big/f%d.kvx" % index, "%d" % index * (1 << 20))
    code, _ = inst.run(loader, "Salvadex", "-all")
    if code != 0 or not os.path.isfile(os.path.join(inst.utils, "salvadex.zip")):
        raise RuntimeError("the backup before it failed (exit code %d)" % code)
    os.mkdir(os.path.join(inst.utils, "salvadex.proof"))


def backed_up_then_archive_unreadable_beside_kept(inst, loader):
    backed_up(inst, loader)
    # An update cut short kept the archive it had; the archive itself can no longer be read.
    archive = os.path.join(inst.utils, "salvadex.zip")
    shutil.copyfile(archive, os.path.join(inst.utils, "salvadex.kept.zip"))
    with open(archive, "wb") as damaged:
        damaged.write(b"no zip any more")
    inst.write("y.kvx", "changed since the backup")


CASES = [
    ("Salvadex", "a clean run", plugins_with_files, "en_US", 0x0004,
     ["walk: 2 folders listed, 2 files selected, 2 copied, 0 already in the backup, 0 problems"],
     ["2", "2", "2", "0", "0"]),
    ("Salvadex", "a clean run in Portuguese", plugins_with_files, "pt_BR", 0x0004,
     ["varredura: 2 pastas listadas, 2 arquivos selecionados, 2 copiados, 0 j\\00e1 no backup, "
      "0 problemas"], ["2", "2", "2", "0", "0"]),
    ("Salvadex", "a run that had nothing to back up", nothing_to_back_up, "en_US", 0x0004,
     ["walk: 1 folders listed, 0 files selected, 0 copied"], ["1", "0", "0", "0", "0"]),
    ("Salvadex", "a run with a problem", names_differing_in_case, "en_US", 0x0002,
     ["walk: 1 folders listed, 2 files selected, 1 copied, 0 already in the backup, 1 problems"],
     ["1", "2", "1", "0", "1"]),
    ("Salvadex", "a run whose round of re-reading cannot keep its place",
     backed_up_then_round_place_made_folder, "en_US", 0x0002,
     ["walk: 2 folders listed, 5 files selected, 0 copied, 5 already in the backup, 2 problems"],
     ["2", "5", "0", "5", "2"]),
    ("Salvadex", "a run without its archiver", no_archiver, "en_US", 0x0001,
     ["walk: 2 folders listed, 2 files selected, 2 copied, 0 already in the backup, 1 problems"],
     ["2", "2", "2", "0", "1"]),
    ("Salvadex", "a run that finds the archive damaged and rebuilds it", backed_up_then_damaged,
     "en_US", 0x0001,
     ["the backup archive was found damaged this run: it failed its test",
      "walk: 2 folders listed, 2 files selected, 0 copied, 2 already in the backup, 0 problems"],
     ["2", "2", "0", "2", "0"]),
    ("Devolvex", "a clean run", backed_up_then_changed, "en_US", 0x0004,
     ["restored 2 files into ", "Plugins, 0 could not be put back"], ["2", "0"]),
    ("Devolvex", "a run that had nothing to put back", backed_up, "en_US", 0x0004,
     ["restored 2 files into ", "Plugins, 0 could not be put back"], ["2", "0"]),
    ("Devolvex", "a run with a problem", backed_up_then_file_made_folder, "en_US", 0x0002,
     ["restored 1 file into ", "Plugins, 1 could not be put back"], ["1", "1"]),
    ("Devolvex", "a run that read the kept archive", backed_up_then_archive_unreadable_beside_kept,
     "en_US", 0x0002,
     ["restored 2 files into ", "Plugins, 0 could not be put back", "salvadex.zip could not be "
      "listed: the restore read ", "salvadex.kept.zip, the archive kept through an update"], ["2", "0"]),
    ("Devolvex", "a run with no backup folder", plugins_with_files, "en_US", 0x0001,
     ["no backup folder ", "salvadex: nothing is restored"], []),
]


def in_order(text, pieces):
    """True when `text` starts with the first of `pieces` and holds the others after it."""
    at = 0
    for index, piece in enumerate(pieces):
        found = text.find(piece, at)
        if found < 0 or (index == 0 and found != 0):
            return False
        at = found + len(piece)
    return True


def problems_of(case, code, output):
    tool, _, _, locale, level, text, counts = case
    name, channel, event_id = LEVELS[level]
    problems = []
    if code != 0:
        problems.append("exit code %d" % code)
    events = events_of(output)
    if len(events) != 1:
        return problems + ["%d events, not one" % len(events)]
    got_level, got_id, got_count, strings = events[0]
    if got_level != level:
        problems.append("level 0x%04x, not %s" % (got_level, name))
    if got_id != event_id:
        problems.append("event %d, not %d" % (got_id, event_id))
    if got_count != len(strings) or got_count != 1 + len(counts):
        problems.append("%d insertion strings (%d printed), not %d" %
                        (got_count, len(strings), 1 + len(counts)))
    if any(level_of != channel for level_of, _, _ in strings):
        problems.append("strings printed as %s, not %s" % ({c for c, _, _ in strings}, channel))
    # Then the run's end, as its log says it, unless Wine cut the text short before it.
    ending = ("==== %s ended after " if locale == "en_US" else "==== %s terminado ap\\00f3s ") % tool
    if strings and not in_order(strings[0][1], text + ([] if strings[0][2] else [ending])):
        problems.append("text %r does not hold %r in order" % (strings[0][1], text))
    if [value for _, value, _ in strings[1:]] != counts:
        problems.append("counts %r, not %r" % ([value for _, value, _ in strings[1:]], counts))
    return problems


def main():
    loader, salvadex, devolvex, archiver = sys.argv[1:5]
    failed = False
    for case in CASES:
        tool, meets, prepare, locale = case[:4]
        inst = Installation([salvadex, devolvex], archiver)
        try:
            prepare(inst, loader)
            code, output = inst.run(loader, tool, DEBUG, locale=locale)
            problems = problems_of(case, code, output)
        except (RuntimeError, OSError) as error:
            problems, output = [str(error)], ""
        finally:
            log = os.path.join(inst.utils, tool.lower() + ".log")
            log_text = open(log, encoding="utf-8", errors="replace").read() if os.path.isfile(
                log) else ""
            inst.remove()
        print("%s, %s: %s" % (tool, meets, "; ".join(problems) or "ok"))
        if problems:
            failed = True
            print("".join("    " + line + "\n" for line in output.splitlines()
                          if "ReportEventW" in line))
            print("".join("    | " + line + "\n" for line in log_text.splitlines()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

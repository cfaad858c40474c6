#!/usr/bin/python3
"""The benchmark's runs, started by bench/run.sh under a virtual display with the Wine prefix
and the persistent wineserver already up.

Every command is a Windows program started from Linux through the Wine loader and timed from
Linux: wall time from just before the start to the reaped exit, so it includes Wine's cost of
starting one program, which the "start-up" row shows on its own. Peak memory is the kernel's
high-water mark of resident memory (ru_maxrss, read by /usr/bin/time) of that same process,
which under Wine is the Windows program itself, its Wine DLLs included. Wine cannot report a
finished process's peak working set through GetProcessMemoryInfo: the figure is read from the
live process, and a launcher that waits for the end gets zero or nothing.

Commands alternate within each round and every figure is the median of the rounds.
"""
import argparse
import datetime
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "bench", "work")
LOADER = os.environ["WINELOADER"]
PRESET = os.environ["KVX_BENCH_PRESET"]
ARCH = os.environ["KVX_BENCH_ARCH"]
BIN = os.path.join(ROOT, "build", PRESET, "bin")
BENCH_BIN = os.path.join(ROOT, "build", PRESET, "bench")
# The same tools built to put nothing on the disk before a rename: what the flushes cost.
NOFLUSH_BIN = os.path.join(ROOT, "build", PRESET + "-noflush", "bin")
ARCHIVER = os.path.join(ROOT, "node_modules", "7zip-bin", "win", ARCH, "7za.exe")
# --against: another commit's tools (run.sh builds them), timed beside this build's.
AGAINST = os.environ.get("KVX_BENCH_AGAINST")
AGAINST_BIN = os.environ.get("KVX_BENCH_AGAINST_BIN")
# The rows of the tools themselves, which --against times for both builds; the other commit's
# are kept under the same name with this mark.
TOOL_KEYS = ("salvadex-first", "salvadex-rerun", "full-backup", "rerun-archiver",
             "restore-twentieth", "restore-all")
AGAINST_MARK = "@against"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run(argv, cwd, console=False):
    """Runs one program to its end; returns (wall seconds, peak resident KiB, its output).
    With `console`, the program writes to a terminal, so Wine gives it a console."""
    # /usr/bin/time reaps the program and reports its peak: a child forked from this
    # interpreter would inherit the interpreter's own high-water mark.
    peak_file = os.path.join(WORK, "last-peak.txt")
    with open(os.path.join(WORK, "last-output.txt"), "w+b") as output:
        start = time.perf_counter()
        command = [LOADER] + argv
        if console:
            command = ["/usr/bin/script", "-qec", shlex.join(command), "/dev/null"]
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                               cwd=cwd, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
    if code != 0:
        raise SystemExit("%s ended with %d:\n%s" % (" ".join(argv), code, text))
    with open(peak_file) as peak:
        return seconds, int(peak.read().split()[-1]), text


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


class Installation:
    """A generated host installation: App/Plugins with the tree, App/Utils with the tools."""

    def __init__(self, size, seed):
        self.root = os.path.join(WORK, size)
        self.shape = generate.generate(self.root, generate.SIZES[size], seed)
        self.utils = os.path.join(self.root, "App", "Utils")
        self.plugins = os.path.join(self.root, "App", "Plugins")
        self.mirror = os.path.join(self.utils, "salvadex")
        self.archive = os.path.join(self.utils, "salvadex.zip")
        shutil.copy(os.path.join(BIN, "Salvadex.exe"), self.utils)
        shutil.copy(os.path.join(BIN, "Devolvex.exe"), self.utils)
        for tool in ("Salvadex", "Devolvex"):
            shutil.copy(os.path.join(NOFLUSH_BIN, tool + ".exe"),
                        os.path.join(self.utils, tool + "-noflush.exe"))
            if AGAINST_BIN:
                shutil.copy(os.path.join(AGAINST_BIN, tool + ".exe"),
                            os.path.join(self.utils, tool + "-against.exe"))
        self.selected = sorted(
            os.path.join(folder, name)
            for folder, _, names in os.walk(self.plugins) for name in names
            if ".KVX" in os.path.join(folder, name).upper())
        self.use_standin()

    def use_standin(self):
        shutil.copy(os.path.join(BENCH_BIN, "bench_standin.exe"),
                    os.path.join(self.utils, "7za.exe"))

    def use_archiver(self):
        shutil.copy(ARCHIVER, os.path.join(self.utils, "7za.exe"))

    def clear_backup(self):
        """Everything a backup leaves in the tool folder, so each round starts alike."""
        shutil.rmtree(self.mirror, ignore_errors=True)
        for name in ("salvadex.zip", "salvadex.log", "salvadex.old.log", "salvadex.lock",
                     "salvadex.damaged.zip", "salvadex.new.zip", "salvadex.partial",
                     "devolvex.log", "devolvex.old.log"):
            path = os.path.join(self.utils, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)

    def change_selected(self, every):
        """Changes every `every`-th selected plug-in file as an update would (same size, other
        bytes); returns the changed files with their contents before."""
        before = {}
        for path in self.selected[::every]:
            with open(path, "r+b") as plugin:
                content = plugin.read()
                before[path] = content
                plugin.seek(0)
                plugin.write(bytes(b ^ 0xFF for b in content[:16]))
        return before

    def check_restored(self, before, who):
        for path, content in before.items():
            with open(path, "rb") as plugin:
                if plugin.read() != content:
                    raise SystemExit("%s did not restore %s" % (who, path))

    def check_mirror(self, who):
        copied = count_files(self.mirror)
        if copied != self.shape["selected"]:
            raise SystemExit("%s mirrored %d files, expected %d" %
                             (who, copied, self.shape["selected"]))


class Recorder:
    def __init__(self):
        self.samples = {}

    def add(self, key, sample):
        self.samples.setdefault(key, []).append(sample)

    def seconds(self, key):
        return statistics.median(s[0] for s in self.samples[key])

    def has(self, key):
        return key in self.samples

    def peak_mib(self, key):
        return statistics.median(s[1] for s in self.samples[key]) / 1024.0


def builds(number):
    """(mark, file name suffix) of each build timed, the order turned every other round."""
    both = [("", "")] + ([(AGAINST_MARK, "-against")] if AGAINST_BIN else [])
    return both if number % 2 == 0 else both[::-1]


def round_on(inst, rec, size, number, walk_only):
    utils, plugins, mirror = inst.utils, windows_path(inst.plugins), windows_path(inst.mirror)
    xcopy = ["xcopy.exe", plugins + "\\*.kvx", mirror + "\\", "/S", "/Q", "/Y"]

    rec.add((size, "start-up"), run([os.path.join(BENCH_BIN, "bench_standin.exe")], utils))

    sample = run([os.path.join(BENCH_BIN, "bench_enumerate.exe"), plugins], utils)
    expected = "files %d folders %d" % (inst.shape["files"], inst.shape["folders"])
    if sample[2].strip() != expected:
        raise SystemExit("enumeration listed %r, expected %r" % (sample[2].strip(), expected))
    rec.add((size, "enumerate"), sample)

    inst.use_standin()
    for mark, suffix in builds(number):
        inst.clear_backup()
        rec.add((size, "salvadex-first" + mark), run(["Salvadex%s.exe" % suffix], utils))
        inst.check_mirror("Salvadex" + suffix)
        rec.add((size, "salvadex-rerun" + mark), run(["Salvadex%s.exe" % suffix], utils))

    inst.clear_backup()
    rec.add((size, "salvadex-first-noflush"), run(["Salvadex-noflush.exe"], utils))
    inst.check_mirror("Salvadex without flushes")

    inst.clear_backup()
    staging = windows_path(os.path.join(utils, "floor.partial"))
    sample = run([os.path.join(BENCH_BIN, "bench_floor.exe"), plugins, mirror, staging], utils)
    if sample[2].strip() != "copied %d" % inst.shape["selected"]:
        raise SystemExit("the floor %r, expected %d copies" % (sample[2].strip(),
                                                               inst.shape["selected"]))
    rec.add((size, "floor-first"), sample)

    inst.clear_backup()
    rec.add((size, "xcopy-first"), run(xcopy, utils))
    inst.check_mirror("xcopy")
    rec.add((size, "xcopy-rerun"), run(xcopy + ["/D"], utils))
    if walk_only:
        return

    inst.use_archiver()
    for mark, suffix in builds(number):
        inst.clear_backup()
        rec.add((size, "full-backup" + mark), run(["Salvadex%s.exe" % suffix], utils))
        if not os.path.exists(inst.archive):
            raise SystemExit("the full backup of Salvadex%s wrote no archive" % suffix)
    # Re-runs with every copy there and the real archiver: the proof of the backup folder against
    # the archive's listing (its share re-read), the update that changes nothing, and the test.
    for mark, suffix in builds(number):
        rec.add((size, "rerun-archiver" + mark), run(["Salvadex%s.exe" % suffix], utils))
    os.remove(inst.archive)
    archiver = [windows_path(os.path.join(utils, "7za.exe")), "u", "-tzip",
                windows_path(inst.archive), mirror + "\\*"]
    rec.add((size, "archiver-alone"), run(archiver, utils))
    test = [windows_path(os.path.join(utils, "7za.exe")), "t", windows_path(inst.archive)]
    rec.add((size, "archiver-test"), run(test, utils))
    os.remove(inst.archive)
    rec.add((size, "archiver-console"), run(archiver, utils, console=True))

    # Restores after an update that changed one selected file in twenty, then every one: each
    # puts the tree back as generated.
    for every, case in ((20, "restore-twentieth"), (1, "restore-all")):
        tools = [("Devolvex%s.exe" % suffix, case + mark) for mark, suffix in builds(number)]
        for tool, key in tools + [("Devolvex-noflush.exe", case + "-noflush")]:
            before = inst.change_selected(every)
            rec.add((size, key), run([tool], utils))
            inst.check_restored(before, tool)
            for leftover in ("salvadex.restore", "salvadex.restore.list"):
                if os.path.exists(os.path.join(utils, leftover)):
                    raise SystemExit("the restore left %s behind" % leftover)
    extracted = os.path.join(inst.root, "extracted")
    shutil.rmtree(extracted, ignore_errors=True)
    extract = [windows_path(os.path.join(utils, "7za.exe")), "x", "-r", "-y",
               windows_path(inst.archive), "-o" + windows_path(extracted)]
    rec.add((size, "archiver-extract"), run(extract, utils))
    if count_files(extracted) != inst.shape["selected"]:
        raise SystemExit("the archiver extracted %d files" % count_files(extracted))
    shutil.rmtree(extracted)
    inst.use_standin()


def fixed_costs(rec, runs):
    """Salvadex with no plug-in folder: the program's own cost with no walk, with unmanaged
    windows (as the runs use) and with Wine's default managed windows."""
    root = os.path.join(WORK, "empty")
    shutil.rmtree(root, ignore_errors=True)
    utils = os.path.join(root, "App", "Utils")
    os.makedirs(utils)
    shutil.copy(os.path.join(BIN, "Salvadex.exe"), utils)
    for _ in range(runs):
        rec.add(("none", "salvadex-empty"), run(["Salvadex.exe"], utils))
    set_managed("Y")
    try:
        for _ in range(min(runs, 3)):
            rec.add(("none", "salvadex-empty-managed"), run(["Salvadex.exe"], utils))
    finally:
        set_managed("N")


def set_managed(value):
    run(["reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", value, "/f"],
        WORK)


LABELS = [
    ("start-up", "start-up: the stand-in, a program that does nothing"),
    ("enumerate", "bare enumeration of the tree (the floor)"),
    ("salvadex-first", "Salvadex, first backup (stand-in archiver)"),
    ("floor-first", "the floor: the same copies, one flush and one rename each, nothing more"),
    ("salvadex-first-noflush", "Salvadex without flushes, first backup (stand-in)"),
    ("xcopy-first", "xcopy *.kvx /S /Q /Y, first backup"),
    ("salvadex-rerun", "Salvadex, re-run with every copy there (stand-in)"),
    ("xcopy-rerun", "xcopy *.kvx /S /Q /Y /D, re-run"),
    ("full-backup", "Salvadex, full backup with the real 7za.exe"),
    ("rerun-archiver", "Salvadex, re-run with the real 7za.exe (proof with its share, update, test)"),
    ("archiver-alone", "7za.exe u -tzip alone on the finished mirror, output to a file"),
    ("archiver-test", "7za.exe t alone on the archive it made, output to a file"),
    ("archiver-console", "7za.exe u -tzip alone, writing to a console"),
    ("restore-twentieth", "Devolvex, restore after one selected file in 20 changed (real 7za.exe)"),
    ("restore-twentieth-noflush", "Devolvex without flushes, the same restore"),
    ("restore-all", "Devolvex, restore after every selected file changed (real 7za.exe)"),
    ("restore-all-noflush", "Devolvex without flushes, the same restore"),
    ("archiver-extract", "7za.exe x -r -y alone into an empty folder, output to a file"),
]


class Figures:
    """The medians of one tree for the ratios, with the tools' rows of this build or, marked, of
    the other commit's (--against); a quotient of a row this run did not make is None."""

    def __init__(self, rec, size, mark=""):
        self.rec, self.size, self.mark = rec, size, mark

    def __call__(self, *names):
        total = 0.0
        for name in names:
            key = (self.size, name + self.mark if name in TOOL_KEYS else name)
            if name == "salvadex-empty":
                key = ("none", name)
            if not self.rec.has(key):
                return None
            total += self.rec.seconds(key)
        return total

    @staticmethod
    def quotient(work, against, shortest=0.0):
        if work is None or against is None or against < shortest:
            return None
        return work / against


def ratios(rec, size, mark=""):
    s, q = Figures(rec, size, mark), Figures.quotient
    return [
        ("first backup / xcopy", q(s("salvadex-first"), s("xcopy-first")), 1.10),
        ("first backup / the flush floor", q(s("salvadex-first"), s("floor-first")), 1.10),
        ("re-run / xcopy /D", q(s("salvadex-rerun"), s("xcopy-rerun")), 0.5),
        ("re-run / bare enumeration", q(s("salvadex-rerun"), s("enumerate")), 1.3),
        ("full backup / (walk + 7za update and test alone)",
         q(s("full-backup"), s("salvadex-first", "archiver-alone", "archiver-test")), 1.10),
        ("restore, 1 file in 20 changed / 7za extraction alone",
         q(s("restore-twentieth"), s("archiver-extract")), 0.5),
        ("restore, every file changed / 7za extraction alone",
         q(s("restore-all"), s("archiver-extract")), 1.6),
    ]


def less(first, second):
    return None if first is None or second is None else first - second


def reference_ratios(rec, size):
    """Ratios a reader needs to tell fixed costs from work; None where the work is too short
    against the costs taken out to give a meaningful figure, or was not run."""
    s, q = Figures(rec, size), Figures.quotient
    return [
        ("full backup / (walk + 7za update with a console + 7za test)",
         q(s("full-backup"), s("salvadex-first", "archiver-console", "archiver-test"), 0.1)),
        ("first backup, less start-up, / xcopy, less start-up",
         q(less(s("salvadex-first"), s("start-up")), less(s("xcopy-first"), s("start-up")), 0.1)),
        # Salvadex's own cost with nothing to walk and the stand-in's start taken out of the
        # re-run, one program's start taken out of the enumeration: walk against walk.
        ("first backup / the same build without flushes",
         q(s("salvadex-first"), s("salvadex-first-noflush"), 0.1)),
        ("restore, 1 in 20 changed / the same build without flushes",
         q(s("restore-twentieth"), s("restore-twentieth-noflush"), 0.1)),
        ("restore, every file changed / the same build without flushes",
         q(s("restore-all"), s("restore-all-noflush"), 0.1)),
        ("xcopy / the flush floor", q(s("xcopy-first"), s("floor-first"), 0.1)),
        ("re-run walk / enumeration walk, fixed costs taken out",
         q(less(less(s("salvadex-rerun"), s("salvadex-empty")), s("start-up")),
           less(s("enumerate"), s("start-up")), 0.1)),
    ]


def shown(value, digits=2):
    return "not run" if value is None else "%.*f" % (digits, value)


# The targets of the speed work, each judged on the tree it is set for: (the label of a ratio of
# ratios(), that tree, the limit, the aim where it is stricter than the limit).
TARGETS = [
    ("restore, every file changed / 7za extraction alone", "medium", 1.6, 1.3),
    ("restore, 1 file in 20 changed / 7za extraction alone", "medium", 0.5, None),
    # Every copy flushed; the copies' pool, which was to bring it to 0.9, was taken out.
    ("first backup / xcopy", "medium", 1.10, None),
    ("re-run / bare enumeration", "large", 1.3, None),
    ("re-run / xcopy /D", "large", 0.5, None),
    ("full backup / (walk + 7za update and test alone)", "medium", 1.10, None),
]
MEMORY_LIMIT = 1.10  # peak memory with 100,000 files against 1,000


def met(value, limit):
    return "" if value is None else "yes" if value <= limit else "NO"


def targets_table(rec, sizes, memory):
    """Each target beside its measure, on the tree it is set for; "not run" where this run did
    not make that tree (--quick: no large tree, no restore of 100,000 entries)."""
    against = " %s |" % AGAINST_MARK[1:] if AGAINST_BIN else ""
    lines = ["## Targets", ""]
    if AGAINST_BIN:
        lines += ["Column against: the same ratio with the tools of %s, timed in the same run." %
                  AGAINST, ""]
    lines += ["| ratio | tree | measured | target | met |%s" % against,
              "|---|---|---:|---:|---|%s" % ("---:|" if AGAINST_BIN else "")]
    for label, size, limit, aim in TARGETS:
        target = "<= %.2f%s" % (limit, " (aim %.2f)" % aim if aim else "")
        if size not in sizes:
            lines.append("| %s | %s | not run | %s | |%s" % (label, size, target,
                                                            " |" if AGAINST_BIN else ""))
            continue
        value = dict((r[0], r[1]) for r in ratios(rec, size))[label]
        other = ""
        if AGAINST_BIN:
            other = " %s |" % shown(dict((r[0], r[1])
                                         for r in ratios(rec, size, AGAINST_MARK))[label])
        lines.append("| %s | %s | %s | %s | %s |%s" % (label, size, shown(value), target,
                                                       met(value, limit), other))
    # The re-run with the real archiver against the other commit's, timed in the same rounds.
    label = "re-run with the real 7za.exe / the same with the tools of --against"
    if AGAINST_BIN and "large" in sizes and rec.has(("large", "rerun-archiver" + AGAINST_MARK)):
        value = rec.seconds(("large", "rerun-archiver")) / rec.seconds(
            ("large", "rerun-archiver" + AGAINST_MARK))
        lines.append("| %s | large | %.2f | <= 1.15 | %s | |" % (label, value, met(value, 1.15)))
    else:
        lines.append("| %s | large | not run | <= 1.15 | |%s" % (label, " |" if AGAINST_BIN
                                                                  else ""))
    target = "<= %.2f" % MEMORY_LIMIT
    for key, what in (("salvadex-first", "first backup"), ("salvadex-rerun", "re-run")):
        label = "peak memory, %s: 100,000 files / 1,000" % what
        if "small" in sizes and "large" in sizes:
            value = rec.peak_mib(("large", key)) / rec.peak_mib(("small", key))
            lines.append("| %s | large / small | %.3f | %s | %s |" % (label, value, target,
                                                                     met(value, MEMORY_LIMIT)))
        else:
            lines.append("| %s | large / small | not run | %s | |" % (label, target))
    label = "peak memory, restore of every entry: 100,000 entries / 1,000"
    if memory:
        value = memory[100_000][1] / memory[1_000][1]
        lines.append("| %s | generated | %.3f | %s | %s |" % (label, value, target,
                                                            met(value, MEMORY_LIMIT)))
    else:
        lines.append("| %s | generated | not run | %s | |" % (label, target))
    return lines


def report(rec, sizes, shapes, runs, started, memory):
    lines = []
    out = lines.append
    out("# Benchmark results")
    out("")
    out("- Date: %s (run took %.0f s)" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                                          time.time() - started))
    out("- Machine: `%s`, nproc %d" % (" ".join(platform.uname()), os.cpu_count()))
    out("- Build: %s (%s), loader %s, archiver win/%s/7za.exe%s" % (
        PRESET, "32-bit deliverable" if PRESET == "win32-release" else "64-bit build",
        LOADER, ARCH,
        "" if PRESET == "win32-release" else
        " (this machine cannot run 32-bit code, so the 32-bit deliverable was not run)"))
    out("- %d runs per command, alternating; medians. Times are wall seconds from Linux, "
        "Wine's start of the program included; peak = the process's peak resident memory."
        % runs)
    out("")
    lines.extend(targets_table(rec, sizes, memory))
    out("")
    for size in sizes:
        shape = shapes[size]
        out("## %s tree: %d files in %d folders, %d selected" %
            (size, shape["files"], shape["folders"], shape["selected"]))
        out("")
        out("| command | median s | peak MiB |")
        out("|---|---:|---:|")
        for key, label in LABELS:
            if rec.has((size, key)):
                out("| %s | %.3f | %.1f |" % (label, rec.seconds((size, key)),
                                              rec.peak_mib((size, key))))
            if rec.has((size, key + AGAINST_MARK)):
                out("| the same, the tools of %s | %.3f | %.1f |" % (
                    AGAINST_MARK[1:], rec.seconds((size, key + AGAINST_MARK)),
                    rec.peak_mib((size, key + AGAINST_MARK))))
        out("")
        if AGAINST_BIN:
            out("This build against %s, alternating in each round:" % AGAINST)
            out("")
            out("| command | this build s | against s | this / against |")
            out("|---|---:|---:|---:|")
            for key, label in LABELS:
                if rec.has((size, key)) and rec.has((size, key + AGAINST_MARK)):
                    mine, other = rec.seconds((size, key)), rec.seconds((size, key + AGAINST_MARK))
                    out("| %s | %.3f | %.3f | %.2f |" % (label, mine, other, mine / other))
            out("")
        head = " against |" if AGAINST_BIN else ""
        out("| ratio | measured | target | met |%s" % head)
        out("|---|---:|---:|---|%s" % ("---:|" if AGAINST_BIN else ""))
        others = dict((r[0], r[1]) for r in ratios(rec, size, AGAINST_MARK))
        for label, value, limit in ratios(rec, size):
            other = " %s |" % shown(others[label]) if AGAINST_BIN else ""
            out("| %s | %s | <= %.2f | %s |%s" % (label, shown(value), limit, met(value, limit),
                                                  other))
        for label, value in reference_ratios(rec, size):
            out("| %s (for reference) | %s | | |%s" % (
                label, shown(value) if value is not None else "n/a: too short or not run",
                " |" if AGAINST_BIN else ""))
        out("")
    out("## Fixed costs: Salvadex with no plug-in folder (no walk, no archiver)")
    out("")
    out("| windows | median s | peak MiB |")
    out("|---|---:|---:|")
    out("| unmanaged (as in every run above) | %.3f | %.1f |" %
        (rec.seconds(("none", "salvadex-empty")), rec.peak_mib(("none", "salvadex-empty"))))
    out("| managed (Wine's default; no window manager on the display) | %.3f | %.1f |" %
        (rec.seconds(("none", "salvadex-empty-managed")),
         rec.peak_mib(("none", "salvadex-empty-managed"))))
    out("")
    if "small" in sizes and "large" in sizes:
        out("## Peak memory, small against large tree")
        out("")
        out("| Salvadex run | small MiB | large MiB | large / small | target | met |")
        out("|---|---:|---:|---:|---:|---|")
        for key in ("salvadex-first", "salvadex-rerun"):
            small, large = rec.peak_mib(("small", key)), rec.peak_mib(("large", key))
            out("| %s | %.1f | %.1f | %.3f | <= %.2f | %s |" % (
                key, small, large, large / small, MEMORY_LIMIT, met(large / small, MEMORY_LIMIT)))
        out("")
    if memory:
        lines.extend(restore_memory_report(memory))
    with open(os.path.join(ROOT, "bench", "findings.md")) as findings:
        out(findings.read().rstrip("\n"))
    return "\n".join(lines)


def restore_memory(entries, seed):
    """Backs up a tree of `entries` small KVX files with the real archiver, changes every one,
    and restores it once: (restore seconds, peak MiB). Memory, not time, is the point: each entry
    is chosen, named in the extraction list, extracted and put back."""
    root = os.path.join(WORK, "restore-memory")
    app = os.path.join(root, "App")
    if os.path.exists(app):
        shutil.rmtree(app)
    utils, plugins = os.path.join(app, "Utils"), os.path.join(app, "Plugins")
    os.makedirs(utils)
    for index in range(entries):
        folder = os.path.join(plugins, "pkg%03d" % (index % 100), "sub%03d" % (index // 100 % 50))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "plugin-file-%07d.kvx" % index), "wb") as out:
            out.write(b"backed up %d" % (index * seed % 1000003))
    shutil.copy(os.path.join(BIN, "Salvadex.exe"), utils)
    shutil.copy(os.path.join(BIN, "Devolvex.exe"), utils)
    shutil.copy(ARCHIVER, os.path.join(utils, "7za.exe"))
    run(["Salvadex.exe"], utils)
    for folder, _, names in os.walk(plugins):
        for name in names:
            with open(os.path.join(folder, name), "wb") as out:
                out.write(b"as the update left it")
    seconds, peak, _ = run(["Devolvex.exe"], utils)
    with open(os.path.join(utils, "devolvex.log"), encoding="utf-8-sig") as log:
        if ("restored %d files into " % entries) not in log.read():
            raise SystemExit("the restore of %d entries did not restore them all" % entries)
    shutil.rmtree(app)
    return seconds, peak / 1024.0


def restore_memory_runs(seed):
    """{entries: (restore seconds, peak MiB)} for 1,000, 10,000 and 100,000 changed entries."""
    memory = {}
    for entries in (1_000, 10_000, 100_000):
        memory[entries] = restore_memory(entries, seed)
        print("   restore of %d entries: %.1f s, %.1f MiB" % ((entries,) + memory[entries]),
              flush=True)
    return memory


def restore_memory_report(memory):
    lines = ["## Peak memory of a restore, every entry changed (real 7za.exe, one run each)", "",
             "| entries changed | restore s | peak MiB | / 1,000 entries |",
             "|---:|---:|---:|---:|"]
    for entries, (seconds, peak) in sorted(memory.items()):
        lines.append("| %d | %.1f | %.1f | %.3f |" % (entries, seconds, peak,
                                                     peak / memory[1_000][1]))
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="small and medium trees only")
    parser.add_argument("--sizes", help="only these trees, comma-separated (small,medium,large)")
    parser.add_argument("--walk-only", action="store_true",
                        help="only the walk's rows: no archiver, no restore")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--output", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    parser.add_argument("--restore-memory", action="store_true",
                        help="only the restore's peak memory with 10,000 and 100,000 entries, "
                             "printed (the full run puts it in its results)")
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    if args.restore_memory:
        print("\n".join(restore_memory_report(restore_memory_runs(args.seed))))
        return
    sizes = ["small", "medium"] if args.quick else ["small", "medium", "large"]
    if args.sizes:
        sizes = [size for size in args.sizes.split(",") if size]
    started = time.time()
    os.makedirs(WORK, exist_ok=True)
    rec = Recorder()
    fixed_costs(rec, args.runs)
    shapes = {}
    for size in sizes:
        inst = Installation(size, args.seed)
        shapes[size] = inst.shape
        print("== %s: %s" % (size, inst.shape), flush=True)
        for number in range(args.runs):
            round_on(inst, rec, size, number, args.walk_only)
            print("   round %d done" % (number + 1), flush=True)
    partial = args.quick or args.sizes or args.walk_only
    memory = None if partial else restore_memory_runs(args.seed)
    text = report(rec, sizes, shapes, args.runs, started, memory)
    print(text)
    with open(args.output, "w") as out:
        out.write(text + "\n")


if __name__ == "__main__":
    main()

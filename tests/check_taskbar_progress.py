#!/usr/bin/python3
"""Each tool shows its progress on its window's taskbar button: paused while it waits for another
run or for a file another program holds, a marquee while the total is unknown, the put-back's
value of N files, cleared at the end; every call from the window's own thread, naming the window
that carries the button, while it exists; a button made again gets the state again.

Wine's own taskbar list (explorerframe.dll) takes these calls and shows nothing. This check
registers, for the taskbar list's class in the test prefix, a server of its own
(taskbar_recorder.dll) that records each call with the window it names, and puts Wine's back
afterwards. Wine reads the class only from the machine's half of the registry (a registration
for the user is not seen), so every program of the prefix meanwhile gets the recorder, which
records only for a process whose environment names a record file.

Usage: check_taskbar_progress.py <loader> <Salvadex.exe> <Devolvex.exe> <7za.exe> <probe.exe>
                                 <taskbar_recorder.dll>
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from wine_tools import Installation, windows_path  # noqa: E402

SERVER_KEY = r"HKLM\Software\Classes\CLSID\{56FDF344-FD6D-11D0-958A-006097C9A090}\InprocServer32"
CAPTION = "Update de KVXs"
NOPROGRESS, INDETERMINATE, NORMAL, PAUSED = 0, 1, 2, 8
FILES_TO_RESTORE = 200


def reg(loader, *arguments):
    return subprocess.run([loader, "reg"] + list(arguments), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=120)


def registered_server(loader):
    answer = reg(loader, "query", SERVER_KEY, "/ve")
    for line in answer.stdout.splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


def parse(record_path):
    """The recorded calls: (method, {field: value}), in order."""
    if not os.path.isfile(record_path):
        return []
    with open(record_path, encoding="utf-8", errors="replace") as record:
        return parse_text(record.read())


def parse_text(text):
    calls = []
    for line in text.splitlines():
        method, _, rest = line.partition(" ")
        fields = {}
        for part in rest.split(" "):
            key, _, value = part.partition("=")
            if key == "caption":
                value = rest.split("caption=", 1)[1].split(" state=")[0].split(" done=")[0]
            fields[key] = value
        calls.append((method, fields))
    return calls


class HeldBy:
    """A file held open without sharing by another Wine process (the probe) until let go."""

    def __init__(self, loader, probe, path, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        shutil.copy(probe, folder)
        open(os.path.join(folder, "probe-hold"), "w").close()
        env = dict(os.environ, PROBE_HOLD_FILE=windows_path(path), WINEDEBUG="-all")
        self.process = subprocess.Popen([loader, windows_path(os.path.join(folder, "probe.exe"))],
                                        cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        record = os.path.join(folder, "probe-record.txt")
        deadline = time.time() + 120
        while not os.path.isfile(record) and time.time() < deadline:
            time.sleep(0.05)
        if not os.path.isfile(record):
            self.let_go()
            raise RuntimeError("the probe did not hold %s" % path)

    def let_go(self):
        try:
            os.remove(os.path.join(self.folder, "probe-hold"))
        except FileNotFoundError:
            pass
        self.process.wait(timeout=120)


def common_problems(calls):
    """What holds for every run: calls on the window that carries the button, from its thread,
    while it exists, the last one clearing it."""
    problems = []
    windowed = [(method, fields) for method, fields in calls if "window" in fields]
    if not windowed:
        return ["no call names a window"]
    if len({fields["window"] for _, fields in windowed}) != 1:
        problems.append("calls name %d windows" % len({f["window"] for _, f in windowed}))
    for method, fields in windowed:
        if fields.get("owner") != "1":
            problems.append("%s from a thread that does not own the window" % method)
        if fields.get("alive") != "1":
            problems.append("%s after the window is gone" % method)
        if fields.get("caption") != CAPTION:
            problems.append("%s on a window captioned %r" % (method, fields.get("caption")))
    last = windowed[-1]
    if last != ("SetProgressState", dict(last[1], state=str(NOPROGRESS))):
        problems.append("the last call is %s %r, not the state cleared" % last)
    if calls[0][0] != "HrInit":
        problems.append("the first call is %s, not HrInit" % calls[0][0])
    return problems


def summary(calls):
    """The calls in short: S<state> for a state, V<done>/<total> for a value."""
    shown = []
    for method, fields in calls:
        if method == "SetProgressState":
            shown.append("S%s" % fields["state"])
        elif method == "SetProgressValue":
            shown.append("V%s/%s" % (fields["done"], fields["total"]))
        else:
            shown.append(method)
    return " ".join(shown)


def states(calls):
    return [int(fields["state"]) for method, fields in calls if method == "SetProgressState"]


def backup_behind_another_run(loader, programs, inst, record):
    """Salvadex started while another run holds the installation's lock, the shell telling it once
    that its button exists."""
    lock = os.path.join(inst.utils, "salvadex.lock")
    open(lock, "w").close()
    inst.write("a/x.kvx", "x")
    holder = HeldBy(loader, programs["probe"], lock, os.path.join(inst.root, "holder"))
    try:
        process, errors = inst.start(loader, "Salvadex", "-all", {
            "KVX_TASKBAR_RECORD": windows_path(record), "KVX_TASKBAR_BUTTON_MADE": "1"})
        time.sleep(3)
    finally:
        holder.let_go()
    process.wait(timeout=300)
    errors.close()
    calls = parse(record)
    problems = common_problems(calls)
    shown = states(calls)
    if PAUSED not in shown or INDETERMINATE not in shown:
        return problems + ["states %r: no pause, or no marquee" % shown]
    if shown.index(PAUSED) > shown.index(INDETERMINATE):
        problems.append("states %r: the marquee before the pause" % shown)
    # The shell's message came after the first call: the state then shown is sent again.
    if shown[:shown.index(INDETERMINATE)].count(PAUSED) < 2:
        problems.append("states %r: the pause not sent again once the button was made" % shown)
    paused_values = [fields for method, fields in calls if method == "SetProgressValue"]
    if any(fields.get("done") != fields.get("total") for fields in paused_values):
        problems.append("a pause with no total shows a bar that is not full: %r" % paused_values)
    return problems


def restore_with_a_file_held(loader, programs, inst, record):
    """Devolvex putting back FILES_TO_RESTORE files, one of them held by another program."""
    for number in range(FILES_TO_RESTORE):
        inst.write("f%03d.kvx" % number, "backed up %d" % number)
    code, _ = inst.run(loader, "Salvadex", "-all")
    if code != 0:
        raise RuntimeError("the backup to restore from failed")
    for number in range(FILES_TO_RESTORE):
        inst.write("f%03d.kvx" % number, "changed since the backup %d" % number)
    held = os.path.join(inst.plugins, "f%03d.kvx" % (FILES_TO_RESTORE - 1))
    holder = HeldBy(loader, programs["probe"], held, os.path.join(inst.root, "holder"))
    try:
        code, _ = inst.run(loader, "Devolvex", "-all", {"KVX_TASKBAR_RECORD": windows_path(record)})
    finally:
        holder.let_go()
    calls = parse(record)
    problems = common_problems(calls)
    values = [(int(fields["done"]), int(fields["total"])) for method, fields in calls
              if method == "SetProgressValue"]
    if not values or any(total != FILES_TO_RESTORE for _, total in values):
        return problems + ["values %r: not of %d files" % (values, FILES_TO_RESTORE)]
    done = [value for value, _ in values]
    if done != sorted(done) or done[-1] > FILES_TO_RESTORE:
        problems.append("values %r go back or past the total" % done)
    # A value followed by the pause: the put-back waits for the held file, its count shown.
    paused = any(calls[at][0] == "SetProgressValue" and calls[at + 1][0] == "SetProgressState" and
                 calls[at + 1][1]["state"] == str(PAUSED) for at in range(len(calls) - 1))
    if not paused:
        problems.append("no value shown paused while the held file was waited for")
    shown = states(calls)
    if INDETERMINATE not in shown or shown.index(INDETERMINATE) > shown.index(PAUSED if paused
                                                                                else NOPROGRESS):
        problems.append("states %r: no marquee before the put-back" % shown)
    return problems


CASES = [
    ("Salvadex", "waits for another run", backup_behind_another_run),
    ("Devolvex", "puts back files, one held by another program", restore_with_a_file_held),
]


def main():
    loader = sys.argv[1]
    programs = dict(zip(["Salvadex", "Devolvex", "archiver", "probe", "recorder"],
                        [os.path.abspath(path) for path in sys.argv[2:7]]))
    wines_own = registered_server(loader)
    if wines_own is None:
        print("the taskbar list's class is not registered in this prefix")
        return 1
    failed = False
    try:
        answer = reg(loader, "add", SERVER_KEY, "/ve", "/d", windows_path(programs["recorder"]),
                     "/f")
        if answer.returncode != 0:
            print("could not register the recorder: %s" % answer.stdout)
            return 1
        for tool, meets, check in CASES:
            inst = Installation([programs["Salvadex"], programs["Devolvex"]], programs["archiver"])
            record = os.path.join(inst.root, "taskbar-record.txt")
            try:
                problems = check(loader, programs, inst, record)
            except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                problems = [str(error)]
            calls = open(record).read() if os.path.isfile(record) else ""
            inst.remove()
            print("%s %s: %s" % (tool, meets, "; ".join(problems) or "ok"))
            print("    calls: " + summary(parse_text(calls)))
            if problems:
                failed = True
                print("".join("    " + line + "\n" for line in calls.splitlines()) or
                      "    (no record)")
    finally:
        reg(loader, "add", SERVER_KEY, "/ve", "/d", wines_own, "/f")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

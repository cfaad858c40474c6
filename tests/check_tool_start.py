#!/usr/bin/python3
"""Each tool, started where it can write neither its lock nor its log, says so in the Windows
event log, in the user's language, having first asked for RedirectionGuard.

Under Wine the event log is a stub that writes each reported error to Wine's own debug output
(channel "eventlog"), and SetProcessMitigationPolicy is a stub that names the policy asked for
(channel "process"): both reach the standard error of the Unix process, which is where this check
reads them. A test program cannot: Wine hands every program it starts the test program's own
Unix error output.

Usage: check_tool_start.py <loader> <Salvadex.exe> <Devolvex.exe>
"""
import os
import shutil
import subprocess
import sys
import tempfile

# What Wine prints of the event's text (debugstr_w: ASCII as is, the rest as \\xxxx escapes).
SAYS = {
    "en_US": "{tool} could not write its lock or its log in ",
    "pt_BR": "{tool} n\\00e3o p\\00f4de gravar sua trava ou seu log em ",
}
REDIRECTION_TRUST = "fixme:process:SetProcessMitigationPolicy (16,"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_tool(loader, program, locale):
    tool = os.path.splitext(os.path.basename(program))[0]
    with tempfile.TemporaryDirectory(prefix="kvx start ") as app:
        utils = os.path.join(app, "Utils")
        os.makedirs(os.path.join(app, "Plugins"))
        # The lock and the log cannot be made where folders of their names stand.
        os.makedirs(os.path.join(utils, "salvadex.lock"))
        os.makedirs(os.path.join(utils, tool.lower() + ".log"))
        shutil.copy(program, utils)
        env = dict(os.environ, WINEDEBUG="err+eventlog,fixme+process", LC_ALL=locale + ".UTF-8")
        with tempfile.TemporaryFile() as errors:
            code = subprocess.run([loader, windows_path(os.path.join(utils, tool + ".exe"))],
                                  cwd=utils, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=errors, timeout=300).returncode
            errors.seek(0)
            output = errors.read().decode("utf-8", "replace")
        return tool, code, output


def problems_of(tool, code, output, locale):
    problems = []
    if code != 0:
        problems.append("exit code %d" % code)
    event = 'err:eventlog:ReportEventW L"' + SAYS[locale].format(tool=tool)
    at_event = output.find(event)
    at_policy = output.find(REDIRECTION_TRUST)
    if at_event < 0:
        problems.append("no event %r" % event)
    elif output.count(event) != 1:
        problems.append("the event reported %d times" % output.count(event))
    if at_policy < 0:
        problems.append("RedirectionGuard not asked for")
    elif at_event >= 0 and at_policy > at_event:
        problems.append("RedirectionGuard asked for only after the folder was written")
    return problems


def main():
    loader, programs = sys.argv[1], sys.argv[2:]
    failed = False
    for program in programs:
        for locale in SAYS:
            tool, code, output = run_tool(loader, program, locale)
            problems = problems_of(tool, code, output, locale)
            print("%s (%s): %s" % (tool, locale, "; ".join(problems) or "ok"))
            if problems:
                failed = True
                print("".join("    " + line + "\n" for line in output.splitlines()
                              if "eventlog" in line or "Mitigation" in line))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""What the checks that read Wine's own output share: a temporary installation of the tools
(App/Utils with the programs and the archiver, App/Plugins) and a run of one tool in it through
Wine's loader, its Unix error output (where Wine writes its debug channels) kept."""
import os
import shutil
import subprocess
import tempfile


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Installation:
    def __init__(self, programs, archiver=None):
        self.root = tempfile.mkdtemp(prefix="kvx outside ")
        self.utils = os.path.join(self.root, "App", "Utils")
        self.plugins = os.path.join(self.root, "App", "Plugins")
        os.makedirs(self.utils)
        os.makedirs(self.plugins)
        for program in programs:
            shutil.copy(program, self.utils)
        if archiver:
            shutil.copy(archiver, self.utils)

    def write(self, relative, text):
        path = os.path.join(self.plugins, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
        return path

    def start(self, loader, tool, debug, extra_env=None, locale="en_US"):
        """Starts `tool` ("Salvadex") with WINEDEBUG `debug`; its error output goes to a file."""
        env = dict(os.environ, WINEDEBUG=debug, LC_ALL=locale + ".UTF-8")
        env.update(extra_env or {})
        errors = tempfile.TemporaryFile()
        process = subprocess.Popen([loader, windows_path(os.path.join(self.utils, tool + ".exe"))],
                                   cwd=self.utils, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        return process, errors

    def run(self, loader, tool, debug, extra_env=None, locale="en_US"):
        """Runs `tool` to its end: its exit code and Wine's output."""
        process, errors = self.start(loader, tool, debug, extra_env, locale)
        code = process.wait(timeout=300)
        errors.seek(0)
        output = errors.read().decode("utf-8", "replace")
        errors.close()
        return code, output

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

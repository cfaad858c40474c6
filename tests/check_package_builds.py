#!/usr/bin/env python3
"""Builds the release package once more, from scratch in folders of its own, and checks it.

reproducible: a copy of the sources in another folder, built in another folder, gives the same
    programs, sums, notices, bill of materials and zip, byte for byte, as the build given, and
    no folder name of either build is in the programs.
signed: with a throwaway certificate, given as cache variables and then as environment
    variables, the zip holds the built programs with signatures that osslsigncode verifies
    against that certificate and no other, the sums are those of the signed files, and the
    certificate's password is nowhere in the build's output or files.
maps-gone: with the folder of the link maps removed from a built tree, the package builds
    again as it is (Ninja links again a program whose map is gone; with another generator, the
    package says which program to delete, and doing so mends it), and so it does after the
    folder is removed and a program deleted; each time the zip is the same, byte for byte.

usage: check_package_builds.py reproducible|signed|maps-gone BUILD_DIR SOURCE_DIR ARCH VERSION TOOLCHAIN
                               BUILD_TYPE GENERATOR
"""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import zipfile

import check_package

SKIP = 77  # ctest's SKIP_RETURN_CODE
PROGRAMS = check_package.PROGRAMS
SIGNING_VARIABLES = ("KVX_SIGN_PKCS12", "KVX_SIGN_PASSWORD_FILE", "KVX_SIGN_TIMESTAMP_URL")


class Build:
    """One build folder of the package, configured like the build under test."""

    def __init__(self, setup, source_dir, build_dir):
        self.setup, self.source_dir, self.build_dir = setup, source_dir, build_dir

    def zip(self):
        suffix = check_package.SUFFIXES[self.setup["arch"]]
        return os.path.join(self.build_dir,
                            "KvxUpdate-%s-%s.zip" % (self.setup["version"], suffix))

    def programs(self):
        return [os.path.join(self.build_dir, "bin", name) for name in PROGRAMS]

    def package(self):
        """Builds the package in the folder as configured; returns what the build printed."""
        run = subprocess.run(["cmake", "--build", self.build_dir, "--target", "package"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise BuildFailed(run.stdout)
        return run.stdout

    def run(self, cache=(), env=None):
        """Configures and builds the package; returns what CMake and the build printed."""
        toolchain = self.setup["toolchain"]
        if toolchain.startswith(self.setup["source_dir"] + os.sep):
            toolchain = os.path.join(self.source_dir,
                                     os.path.relpath(toolchain, self.setup["source_dir"]))
        configure = ["cmake", "-S", self.source_dir, "-B", self.build_dir,
                     "-G", self.setup["generator"], "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                     "-DCMAKE_BUILD_TYPE=" + self.setup["build_type"],
                     "-DKVX_BUILD_TESTS=OFF", "-DKVX_BUILD_BENCH=OFF"] + list(cache)
        build = ["cmake", "--build", self.build_dir, "--target", "package"]
        output = ""
        for command in (configure, build):
            run = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            output += run.stdout
            if run.returncode != 0:
                raise BuildFailed(output)
        return output


class BuildFailed(Exception):
    pass


def environment(**settings):
    """This process's environment without its signing settings, plus the given ones."""
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    env.update(settings)
    return env


def copy_sources(source_dir, copy_dir):
    """The files git would see in the working tree: tracked ones and new ones not ignored."""
    listing = subprocess.run(["git", "-C", source_dir, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], stdout=subprocess.PIPE, check=True)
    for name in sorted(set(listing.stdout.decode().split("\0")) - {""}):
        source = os.path.join(source_dir, name)
        if os.path.isfile(source):  # a tracked file may be deleted in the working tree
            os.makedirs(os.path.dirname(os.path.join(copy_dir, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(copy_dir, name))


def commit_time(source_dir):
    """What the package takes for its entries' time: the copy has no git history to ask."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    return subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def signed_in_zip(package):
    with zipfile.ZipFile(package) as archive, tempfile.TemporaryDirectory() as folder:
        return check_package.is_signed(archive.extract(PROGRAMS[0], folder))


def folder_names_in(path, folders):
    with open(path, "rb") as f:
        data = f.read()
    return [folder for folder in folders
            if folder.encode() in data or folder.encode("utf-16-le") in data]


def reproducible(setup):
    first = Build(setup, setup["source_dir"], setup["build_dir"])
    with tempfile.TemporaryDirectory(prefix="kvx-rebuild-") as scratch:
        second = Build(setup, os.path.join(scratch, "sources"), os.path.join(scratch, "out"))
        copy_sources(first.source_dir, second.source_dir)
        second.run(env=environment(SOURCE_DATE_EPOCH=commit_time(first.source_dir)))

        pairs = list(zip(first.programs(), second.programs()))
        first_signed = signed_in_zip(first.zip())
        if not first_signed:
            pairs += [(os.path.join(first.build_dir, "package", name),
                       os.path.join(second.build_dir, "package", name))
                      for name in (check_package.SUMS, check_package.NOTICES,
                                   check_package.BILL)]
            pairs.append((first.zip(), second.zip()))
        problems = []
        for mine, theirs in pairs:
            name = os.path.basename(mine)
            if check_package.sha256(mine) != check_package.sha256(theirs):
                problems.append("%s differs between %s and %s" % (name, mine, theirs))
            else:
                print("%s: sha256 %s in both builds" % (name, check_package.sha256(mine)))
        folders = [first.source_dir, first.build_dir, second.source_dir, second.build_dir]
        for program in second.programs():
            for folder in folder_names_in(program, folders):
                problems.append("%s holds the folder name %s" % (program, folder))
    if problems:
        return problems
    if first_signed:
        print("The first build's package is signed: only its programs, which stay unsigned, "
              "are compared")
        sys.exit(SKIP)
    return []


def make_certificate(folder, name, password_file=None):
    """A self-signed code-signing certificate: NAME.pem, and NAME.p12 locked with the password
    in PASSWORD_FILE when one is given."""
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=KVX package test signer", "-keyout", key, "-out", pem,
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=critical,digitalSignature"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    if password_file:
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem,
                        "-out", os.path.join(folder, name + ".p12"),
                        "-passout", "file:" + password_file], check=True)
    return pem, os.path.join(folder, name + ".p12")


def verifies(program, ca_file):
    run = subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file, "-in", program],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode == 0 and "Signature verification: ok" in run.stdout


def check_signatures(build, certificate, stranger, how):
    problems = check_package.check(build.build_dir, build.setup["arch"], build.setup["version"],
                                   build.programs())
    with zipfile.ZipFile(build.zip()) as archive, tempfile.TemporaryDirectory() as folder:
        archive.extractall(folder, PROGRAMS)
        for name in PROGRAMS:
            program = os.path.join(folder, name)
            if not verifies(program, certificate):
                problems.append("%s (%s): the signature does not verify" % (name, how))
            elif verifies(program, stranger):
                problems.append("%s (%s): verifies against another certificate" % (name, how))
            else:
                print("%s (%s): signature verified" % (name, how))
    return problems


def files_holding(folder, secret):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                if secret in f.read():
                    found.append(os.path.join(root, name))
    return found


def signed(setup):
    for tool in ("osslsigncode", "openssl"):
        if not shutil.which(tool):
            print("%s is not installed (scripts/setup.sh installs it)" % tool)
            sys.exit(SKIP)
    password = secrets.token_urlsafe(24)
    with tempfile.TemporaryDirectory(prefix="kvx-signed-") as scratch:
        password_file = os.path.join(scratch, "password.txt")
        with open(password_file, "w") as f:
            f.write(password + "\n")
        certificate, pkcs12 = make_certificate(scratch, "signer", password_file)
        stranger, _ = make_certificate(scratch, "stranger")
        build = Build(setup, setup["source_dir"], os.path.join(scratch, "out"))
        # First as cache variables, then, in the same folder, as environment variables.
        try:
            output = build.run(cache=["-DKVX_SIGN_PKCS12=" + pkcs12,
                                      "-DKVX_SIGN_PASSWORD_FILE=" + password_file],
                               env=environment())
            problems = check_signatures(build, certificate, stranger, "cache variables")
            output += build.run(cache=["-DKVX_SIGN_PKCS12=", "-DKVX_SIGN_PASSWORD_FILE="],
                                env=environment(KVX_SIGN_PKCS12=pkcs12,
                                                KVX_SIGN_PASSWORD_FILE=password_file))
            problems += check_signatures(build, certificate, stranger, "environment")
        except BuildFailed as failure:
            # Shown without the password, should the build have printed it.
            return ["the signed build failed:\n" + str(failure).replace(password, "<password>")]
        if password in output:
            problems.append("the build's output shows the password")
        for path in files_holding(build.build_dir, password.encode()):
            problems.append("%s holds the password" % path)
    return problems


def maps_gone(setup):
    with tempfile.TemporaryDirectory(prefix="kvx-maps-gone-") as scratch:
        build = Build(setup, setup["source_dir"], os.path.join(scratch, "out"))
        build.run()
        first = check_package.sha256(build.zip())
        maps = os.path.join(build.build_dir, "link-maps")
        problems = []
        for how, deleted in (("removed", []), ("removed and a program deleted", PROGRAMS[:1])):
            shutil.rmtree(maps, ignore_errors=True)
            for name in deleted:
                os.remove(os.path.join(build.build_dir, "bin", name))
            try:
                build.package()
            except BuildFailed as failure:
                if setup["generator"].startswith("Ninja"):
                    problems.append("with the maps' folder %s, the package fails:\n%s"
                                    % (how, failure))
                    continue
                problems += follow_advice(build, str(failure), how)
            if check_package.sha256(build.zip()) != first:
                problems.append("with the maps' folder %s, the package differs" % how)
            else:
                print("The maps' folder %s: the package builds again, the same zip" % how)
    return problems


def follow_advice(build, output, how):
    """What the package says to do when a map is missing: delete the program named and build
    again; the problems if that does not mend it."""
    # Each program's map is missing: the package names one program at a time.
    for _ in PROGRAMS:
        advice = re.search(r"delete (\S+) and build again", output)
        if not advice or not os.path.isfile(advice.group(1)):
            return ["with the maps' folder %s, the package fails and its advice cannot be "
                    "followed:\n%s" % (how, output)]
        os.remove(advice.group(1))
        try:
            build.package()
            return []
        except BuildFailed as failure:
            output = str(failure)
    return ["with the maps' folder %s, following its advice does not mend it:\n%s"
            % (how, output)]


def main():
    mode = sys.argv[1]
    keys = ("build_dir", "source_dir", "arch", "version", "toolchain", "build_type", "generator")
    setup = dict(zip(keys, sys.argv[2:]))
    setup["source_dir"] = os.path.realpath(setup["source_dir"])
    try:
        problems = {"reproducible": reproducible, "signed": signed,
                    "maps-gone": maps_gone}[mode](setup)
    except BuildFailed as failure:
        problems = ["the build failed:\n%s" % failure]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

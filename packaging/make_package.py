#!/usr/bin/env python3
"""Writes the release zip: the two programs (signed when a certificate is given), their SHA-256
sums, the notices of the libraries linked into them, the package's bill of materials and the
guides, at the zip's top level; and beside it, to be published with it, the zip's own SHA-256 in
ZIP.sha256, which `sha256sum -c` reads where the zip lies.

The notices (THIRD-PARTY-NOTICES.txt) and the bill (SBOM.spdx.json, SPDX 2.3) name what the
linker put into the programs, as its map of each program (LINK_MAPS/<program>.map) says, and
take each library's notice from the copyright file of the Debian package it came from: see
linked_libraries.py and copyright_notices.py beside this script.

The zip is reproducible: its entries come in name order, with fixed attributes and one time for
all, SOURCE_DATE_EPOCH when set, else the time of the source tree's last commit. The same
commit, built anywhere, gives the same bytes, unless it is signed: a signature carries its own
time.

Signing takes a PKCS#12 file and a file holding its password, from the options or, when these
are empty, from the environment variables KVX_SIGN_PKCS12 and KVX_SIGN_PASSWORD_FILE;
KVX_SIGN_TIMESTAMP_URL names a time-stamp server. The password is only ever read by
osslsigncode, from its file.

usage: make_package.py --zip ZIP --staging DIR --source-dir DIR --build-dir DIR --version V
                       --link-maps DIR --objdump OBJDUMP --compiler CXX [--pkcs12 FILE]
                       [--password-file FILE] [--timestamp-url URL] [--guide FILE]... PROGRAM...
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile

import bill_of_materials
import copyright_notices
import linked_libraries

SUMS = "SHA256SUMS.txt"
NOTICES = "THIRD-PARTY-NOTICES.txt"
BILL = "SBOM.spdx.json"
DOS_EPOCH = 315532800  # 1980-01-01, the earliest time a zip entry can hold
FILE_ATTRIBUTE_ARCHIVE = 0x20


def package_time(source_dir):
    """Seconds since 1970 for every entry of the zip, and the bill's time of creation."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return max(int(os.environ["SOURCE_DATE_EPOCH"]), DOS_EPOCH)
    # Only the source tree's own history: not that of a repository it may be unpacked into.
    env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(os.path.abspath(source_dir)))
    run = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if run.returncode == 0 and run.stdout.strip().isdigit():
        return max(int(run.stdout.strip()), DOS_EPOCH)
    return DOS_EPOCH


def signing_settings(options):
    pkcs12 = options.pkcs12 or os.environ.get("KVX_SIGN_PKCS12", "")
    password_file = options.password_file or os.environ.get("KVX_SIGN_PASSWORD_FILE", "")
    timestamp_url = options.timestamp_url or os.environ.get("KVX_SIGN_TIMESTAMP_URL", "")
    if not pkcs12:
        return None
    if not password_file:
        sys.exit("make_package: KVX_SIGN_PKCS12 is set but KVX_SIGN_PASSWORD_FILE is not")
    for path in (pkcs12, password_file):
        if not os.path.isfile(path):
            sys.exit("make_package: no file %s" % path)
    tool = shutil.which("osslsigncode")
    if not tool:
        sys.exit("make_package: signing needs osslsigncode (apt-get install osslsigncode)")
    return tool, pkcs12, password_file, timestamp_url


def sign(settings, program, signed):
    tool, pkcs12, password_file, timestamp_url = settings
    name = os.path.splitext(os.path.basename(program))[0]
    command = [tool, "sign", "-pkcs12", pkcs12, "-readpass", password_file, "-h", "sha256",
               "-n", name]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    command += ["-in", program, "-out", signed]
    # osslsigncode will not write over a file.
    if os.path.exists(signed):
        os.remove(signed)
    # Its output is shown only when it fails: it names files and errors, never the password.
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit("make_package: osslsigncode could not sign %s:\n%s" % (program, run.stdout))
    print("Signed %s" % os.path.basename(signed))


def stage_programs(programs, staging, settings):
    staged = []
    for program in programs:
        target = os.path.join(staging, os.path.basename(program))
        if settings:
            sign(settings, program, target)
        else:
            shutil.copyfile(program, target)
        staged.append(target)
    return staged


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_sums(programs, staging):
    """LF line ends and two blanks, the form sha256sum -c reads."""
    path = os.path.join(staging, SUMS)
    with open(path, "w", newline="\n") as f:
        for program in programs:
            f.write("%s  %s\n" % (sha256(program), os.path.basename(program)))
    return path


def write_notices(notices, programs, name, staging):
    """CRLF line ends and a UTF-8 byte-order mark, as the guides have, so that Notepad shows it."""
    text = copyright_notices.notices_file(notices, [os.path.basename(p) for p in programs],
                                          name, BILL)
    path = os.path.join(staging, NOTICES)
    with open(path, "wb") as f:
        f.write(("\ufeff" + text).replace("\n", "\r\n").encode("utf-8"))
    return path


def compiler_package(compiler):
    path = shutil.which(compiler) or compiler
    owner = linked_libraries.owning_packages([path])[path]
    return path, linked_libraries.package_facts(owner)


def write_bill(notices, programs, options, seconds):
    name = os.path.splitext(os.path.basename(options.zip))[0]
    bill = bill_of_materials.document(
        name, [(os.path.basename(p), sha256(p)) for p in programs], options.version, notices,
        compiler_package(options.compiler), seconds)
    path = os.path.join(options.staging, BILL)
    with open(path, "wb") as f:
        f.write(bill_of_materials.serialise(bill))
    return path


def write_third_party(options, programs, seconds):
    """The notices and the bill, of what the linker put into the built programs; the bill gives
    the sums of the packaged ones, signed where they are."""
    maps = [os.path.join(options.link_maps, os.path.splitext(os.path.basename(p))[0] + ".map")
            for p in options.programs]
    try:
        libraries = linked_libraries.find(options.programs, maps, options.build_dir,
                                          options.objdump)
        notices = copyright_notices.notices_of(libraries)
        name = os.path.splitext(os.path.basename(options.zip))[0]
        return [write_notices(notices, programs, name, options.staging),
                write_bill(notices, programs, options, seconds)]
    except linked_libraries.Failure as failure:
        sys.exit("make_package: %s" % failure)


def write_zip(path, files, seconds):
    date_time = time.gmtime(seconds)[:6]
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, source in sorted((os.path.basename(f), f) for f in files):
            entry = zipfile.ZipInfo(name, date_time)
            entry.compress_type = zipfile.ZIP_DEFLATED
            # Made as on Windows, plain files with the archive attribute, as Explorer writes
            # them: nothing of this machine's owners or modes (and with no attribute at all,
            # Python would write a Unix mode).
            entry.create_system = 0
            entry.external_attr = FILE_ATTRIBUTE_ARCHIVE
            with open(source, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)
    os.replace(partial, path)


def write_zip_sum(path):
    """The sum that vouches for the zip from outside it: a sum inside cannot."""
    sum_path = path + ".sha256"
    partial = sum_path + ".partial"
    with open(partial, "w", newline="\n") as f:
        f.write("%s  %s\n" % (sha256(path), os.path.basename(path)))
    os.replace(partial, sum_path)
    return sum_path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zip", required=True)
    parser.add_argument("--staging", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--link-maps", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--pkcs12", default="")
    parser.add_argument("--password-file", default="")
    parser.add_argument("--timestamp-url", default="")
    parser.add_argument("--guide", action="append", default=[])
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()

    settings = signing_settings(options)
    os.makedirs(options.staging, exist_ok=True)
    programs = stage_programs(options.programs, options.staging, settings)
    sums = write_sums(programs, options.staging)
    seconds = package_time(options.source_dir)
    third_party = write_third_party(options, programs, seconds)
    write_zip(options.zip, programs + [sums] + third_party + options.guide, seconds)
    zip_sum = write_zip_sum(options.zip)
    print("Wrote %s (%s) and %s" % (options.zip, "signed" if settings else "unsigned",
                                    os.path.basename(zip_sum)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine (run as root):
# every command they use that a minimal Debian lacks (git for the test command's file list and
# the package's time, pgrep for its sweep), not only the compilers.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine wine32 wine64 xvfb xauth fonts-wine googletest python3-pefile nodejs npm unzip
  clang-format osslsigncode openssl qemu-user-static fuse3 python3-fusepy python3 git procps)

missing=()
for p in "${packages[@]}"; do
  case "$p" in wine32) q="wine32:i386" ;; *) q="$p" ;; esac
  dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian's packages
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]:-}"

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x node_modules/7zip-bin/win/x64/7za.exe ] && [ ! -f node_modules/7zip-bin/win/x64/7za.exe ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

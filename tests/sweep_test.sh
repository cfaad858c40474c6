#!/usr/bin/env bash
# The sweep of what a test run left (sweep_test_leftovers, scripts/wine-env.sh) ends every process
# still running from its checkout's build folder or a Wine prefix below it, and says which, but
# never a process of another checkout, nor a program that merely has the checkout's WINEPREFIX set.
#
# It runs on a checkout of its own (the scripts copied into a scratch folder), so that it never
# meets the processes of the run it may be part of. Its stand-ins for Wine programs are copies of
# sleep named as Wine's loader is, started with a Wine prefix below that checkout's build folder.
#   sweep_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d) || exit 1
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "---- the sweep said:"
  cat "$scratch/said" 2>/dev/null
  exit 1
}
checkout="$scratch/checkout" other="$scratch/other"
mkdir -p "$checkout/scripts" "$checkout/build/wineprefix" "$checkout/build/tests/prefix" \
  "$other/build/wineprefix" "$scratch/bin"
cp "$source_dir/scripts/wine-env.sh" "$checkout/scripts/"
cp /bin/sleep "$scratch/bin/wine64"
cp /bin/sleep "$scratch/bin/wineserver"
cp /bin/sleep "$checkout/build/helper"

start() {  # start <what> <command...>: in the background, remembered
  local what=$1
  shift
  "$@" </dev/null >/dev/null 2>&1 &
  disown
  started+=("$!")
  eval "$what=$!"
}
# This checkout's: a Wine program and a wineserver of its test prefix, a Wine program of a prefix a
# test keeps below its build folder, a program below its build folder, and a Wine program named by
# its Windows path below the build folder.
start program env WINEPREFIX="$checkout/build/wineprefix" "$scratch/bin/wine64" 300
start server env WINEPREFIX="$checkout/build/wineprefix" "$scratch/bin/wineserver" 301
start deeper env WINEPREFIX="$checkout/build/tests/prefix" "$scratch/bin/wine64" 302
start helper "$checkout/build/helper" 303
windows_path="Z:${checkout//\//\\}\\build\\Tool.exe"
start named env WINEPREFIX=/nowhere bash -c "exec -a '$windows_path' '$scratch/bin/wine64' 304"
# Not this checkout's: another checkout's Wine program, and a plain program with this checkout's
# WINEPREFIX set (a shell that sourced wine-env.sh).
start others env WINEPREFIX="$other/build/wineprefix" "$scratch/bin/wine64" 305
start plain env WINEPREFIX="$checkout/build/wineprefix" sleep 306
sleep 0.5

(source "$checkout/scripts/wine-env.sh" && sweep_test_leftovers) >"$scratch/said" 2>&1 ||
  fail "the sweep failed"
sleep 0.3
gone() {
  local state
  state=$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}
for what in program server deeper helper named; do
  pid=${!what}
  gone "$pid" || fail "this checkout's $what (process $pid) is still running"
  grep -q "== Ending a process a test run left (process $pid):" "$scratch/said" ||
    fail "the sweep did not name this checkout's $what (process $pid)"
done
for what in others plain; do
  pid=${!what}
  gone "$pid" && fail "the sweep ended $what (process $pid), which is not the checkout's"
  grep -q "(process $pid)" "$scratch/said" && fail "the sweep named $what (process $pid)"
done
# With nothing left, it says nothing.
(source "$checkout/scripts/wine-env.sh" && sweep_test_leftovers) >"$scratch/said" 2>&1
[ -s "$scratch/said" ] && fail "a sweep with nothing to end said something"
echo "ok: the sweep ended and named this checkout's five leftovers, and left the others running"

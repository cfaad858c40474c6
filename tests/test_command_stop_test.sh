#!/usr/bin/env bash
# The test command stopped as at a terminal: an interrupt sent to its process group while a suite
# runs ends the whole command at once, with a status that is not zero, nothing after the suite
# that ran, and nothing left behind: no mount below its build folder, no FUSE server, no
# wineserver, no other process of its own. The same when its output goes into a pipe whose reader
# a Ctrl+C ended first (`| tee test.log`), and when its terminal closes (a hangup).
#
# The command runs as it is (its scripts copied into a checkout of their own, so that its sweep
# and its wineserver are not those of the run this test may be part of), on a stand-in project
# with the same presets whose one suite does what the real ones do: it mounts a small tmpfs and a
# power-cut file system below the build folder, starts a Wine program, and runs on.
#
#   test_command_stop_test.sh SOURCE_DIR WORK_DIR
# WORK_DIR is kept from one run to the next for its Wine prefix (a new one takes a minute).
set -uo pipefail
source_dir=$1
work=$2
checkout="$work/checkout"
fail() {
  echo "FAIL: $*"
  echo "---- the command's output:"
  cat "$work/output" "$work/errors" 2>/dev/null
  exit 1
}
[ "$(id -u)" = 0 ] || { echo "SKIP: the suites' tmpfs is mounted by root only"; exit 77; }

# The checkout: the command's own scripts and the archiver's package (so that the setup has
# nothing to fetch), a file for the formatting check, and the stand-in project.
mkdir -p "$checkout/scripts" "$checkout/suite"
cp "$source_dir"/scripts/{test.sh,wine-env.sh,emulation.sh,setup.sh} "$checkout/scripts/"
ln -sfn "$source_dir/node_modules" "$checkout/node_modules"
cp "$source_dir/CMakePresets.json" "$source_dir/.clang-format" "$checkout/"
printf '#pragma once\n' >"$checkout/suite/empty.h"
cat >"$checkout/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(stand_in NONE)
option(KVX_WINE_TESTS "" ON)
enable_testing()
add_test(NAME suite COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/suite/suite.sh ${CMAKE_SOURCE_DIR})
EOF
cat >"$checkout/suite/suite.sh" <<EOF
#!/bin/bash
# A suite half-way: a tmpfs and a power-cut file system mounted, a Wine program running.
build="\$1/build/\$(basename "\$PWD")"
mkdir -p "\$build/small" "\$build/cut" "\$build/cut.state/backing"
mount -t tmpfs -o size=1m kvx-test "\$build/small" || exit 1
if [ -c /dev/fuse ]; then
  /usr/bin/python3 '$source_dir/tests/support/power_cut_fs.py' mount "\$build/cut.state/backing" \\
    "\$build/cut" --pid-file "\$build/cut.state/pid" --log "\$build/cut.state/log" || exit 1
fi
"\$WINELOADER" cmd.exe /c "ping -n 600 127.0.0.1 >nul" </dev/null >/dev/null 2>&1 &
sleep 2
echo running >"\$1/build/suite-running"
sleep 600
EOF
# The presets name toolchains this project does not have: the stand-in needs none.
sed -i '/toolchainFile/d' "$checkout/CMakePresets.json"
(cd "$checkout" && { [ -d .git ] || git init -q; } && git add -A suite CMakeLists.txt) ||
  fail "no git checkout could be made"

# Whatever the command leaves, this test takes away after its checks.
command_pid=""
# The processes of the command: of its group, started with its Wine prefix (the wineserver, and
# whatever its stages run, in groups of their own), or with its build folder on their command
# line (the FUSE servers).
command_processes() {
  [ -n "$command_pid" ] && pgrep -g "$command_pid"
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    if grep -qzF "WINEPREFIX=$checkout/build/wineprefix" "/proc/$pid/environ" 2>/dev/null ||
        tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$checkout/build/"; then
      echo "$pid"
    fi
  done
}
checkout_mounts() {
  grep -F " $checkout/build/" /proc/self/mountinfo | cut -d' ' -f5 | sort -r
}
leftovers() {
  checkout_mounts | sed 's/^/mount /'
  local pid
  for pid in $(command_processes | sort -u); do
    echo "process $pid: $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
  done
}
clean_up() {
  local pid
  for pid in $(command_processes | sort -u); do kill -KILL "$pid" 2>/dev/null; done
  local entry="/proc/sys/fs/binfmt_misc/kvx-i386-$command_pid"
  [ -n "$command_pid" ] && [ -e "$entry" ] && echo -1 >"$entry"
  checkout_mounts | while read -r mount; do umount -l "$mount"; done
}
# Stopped itself (the run it is part of interrupted), it ends the command it started too: that
# command is in a process group of its own, which no interrupt of that run reaches.
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The moments of an interrupt: while the first Wine program of the width starts (it takes the
# interrupt for a console's Ctrl+C and ends as if nothing happened; under an emulator it takes
# minutes), and while the suite runs with its mounts. Each: true once the moment has come.
first_program_starts() {
  local pid
  for pid in $(pgrep -f 'cmd[.]exe /c ver'); do
    grep -qzF "WINEPREFIX=$checkout/build/wineprefix" "/proc/$pid/environ" 2>/dev/null &&
      return 0
  done
  return 1
}
suite_runs() {
  [ -f "$checkout/build/suite-running" ] || return 1
  grep -qF " $checkout/build/win64-release/small " /proc/self/mountinfo ||
    fail "the suite's tmpfs is not mounted: nothing to sweep, no proof"
}

# Starts the command as a terminal starts it (a process group of its own), sends the signal at
# the moment given, and checks how the command ended. Text the command's output must not hold
# after that moment follows the moment. `signal` is the signal (INT, a Ctrl+C, by default; HUP,
# a terminal closed); with `reader=gone` the command's output goes into a pipe whose reader
# ends just before the signal, as `tee` does at a Ctrl+C.
interrupt_at() {
  local moment=$1 signal=${signal:-INT} reader_pid=""
  shift
  rm -rf "$checkout/build/win32-release" "$checkout/build/win64-release" \
    "$checkout/build/suite-running" "$work/output" "$work/errors" "$work/pipe"
  local output="$work/output"
  if [ "${reader:-}" = gone ]; then
    mkfifo "$work/pipe"
    cat "$work/pipe" >"$work/output" &
    reader_pid=$!
    output="$work/pipe"
  fi
  set -m
  (cd "$checkout" && exec bash scripts/test.sh) </dev/null >"$output" 2>"$work/errors" &
  command_pid=$!
  set +m
  local tenths=0
  until $moment; do
    kill -0 "$command_pid" 2>/dev/null || fail "the command ended before the moment ($moment)"
    ((tenths++ < 6000)) || fail "the moment ($moment) did not come within ten minutes"
    sleep 0.1
  done

  if [ -n "$reader_pid" ]; then
    kill "$reader_pid"
    wait "$reader_pid"
  fi
  kill "-$signal" -- "-$command_pid"
  local stopped=$SECONDS
  while kill -0 "$command_pid" 2>/dev/null && ((SECONDS - stopped < 60)); do sleep 0.2; done
  kill -0 "$command_pid" 2>/dev/null && fail "($moment) the command still runs a minute after the interrupt"
  local took=$((SECONDS - stopped)) status=0
  wait "$command_pid" || status=$?
  # Its sweep had a moment to finish.
  sleep 1

  ((status != 0)) || fail "($moment) the interrupted command exited with 0"
  ((took <= 20)) || fail "($moment) the command took $took s to end after the interrupt"
  local left after
  left=$(leftovers)
  [ -z "$left" ] || fail "($moment) the interrupted command left: $left"
  grep -qF "== Stopped by SIG$signal" "$work/errors" ||
    fail "($moment) the command did not say on its standard error that it stopped"
  for after in "$@" "== ctest: win32-release" "round trip" "== Summary"; do
    ! grep -qF "$after" "$work/output" "$work/errors" ||
      fail "($moment) the command went on after the interrupt ($after)"
  done
  echo "ok ($moment, SIG$signal${reader:+, the reader of its output $reader}): the command ended" \
    "$took s after the signal, status $status, nothing left, nothing after"
  command_pid=""
}

interrupt_at first_program_starts "== ctest: win64-release"
interrupt_at suite_runs
reader=gone interrupt_at suite_runs
signal=HUP interrupt_at suite_runs

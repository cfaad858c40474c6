#!/usr/bin/env bash
# The test command: installs what is missing, checks the sources' formatting, builds both widths,
# and runs every suite through Wine under a virtual display: on the 64-bit build always, on the
# 32-bit deliverable too where this machine can run 32-bit code. The deliverable and package
# checks always run on the 32-bit build. Where 32-bit code cannot run, the 32-bit programs still
# make one backup and one restore, started under an emulator (qemu-user) for that run alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh
source scripts/emulation.sh
# What an interrupted run left (a killed CI job, a machine that went down) goes first.
sweep_test_leftovers
trap end_i386_emulation EXIT

# The suites and the round trip each run as a stage: a process group of its own, which this
# script waits for. An interrupt (a terminal's Ctrl+C goes to the foreground group: this script)
# or a TERM then reaches this script at once, whatever ctest inside does with it, and the stop
# below ends the stage's every process before anything is swept. Waited for in the foreground
# instead, a ctest that ends on an interrupt looks like a failed suite, and the script went on.
stage_pid=""
run_stage() {
  set -m
  "$@" </dev/null &
  stage_pid=$!
  set +m
  local status=0
  wait "$stage_pid" || status=$?
  stage_pid=""
  return "$status"
}

# Ends the running stage: TERM to its group, then KILL to whatever is still there after ten
# seconds, so that no test mounts anything after the sweep.
stop_stage() {
  [ -n "$stage_pid" ] || return 0
  kill -TERM -- "-$stage_pid" 2>/dev/null || true
  local tenths=0
  while kill -0 -- "-$stage_pid" 2>/dev/null && ((tenths < 100)); do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  kill -KILL -- "-$stage_pid" 2>/dev/null || true
  stage_pid=""
}

# Stopped, the command ends where it is: nothing after the stage that ran, what it left swept
# (its mounts below the build folder and their FUSE servers, the wineserver, the emulator's
# entry), and it dies of the same signal, so that whatever started it stops too. The stop does
# not depend on its output being read: run through a pipe (`| tee test.log`), a Ctrl+C ends the
# reader too, and a line written into the closed pipe would end this script by SIGPIPE before
# anything was swept. So SIGPIPE is ignored from here on, no write that fails stops the stop, and
# its lines go to standard error (to standard output too where that is another file).
stop_command() {
  trap '' INT TERM HUP PIPE
  set +e
  local line="== Stopped by SIG$1: ending the running suites and sweeping what they left"
  echo "$line" >&2
  [[ /dev/stdout -ef /dev/stderr ]] || echo "$line" 2>/dev/null
  exec 1>&2
  stop_stage
  stop_wineserver
  sweep_test_leftovers
  end_i386_emulation
  trap - "$1" EXIT
  kill -"$1" $$
  exit $((128 + $(kill -l "$1")))
}
trap 'stop_command INT' INT
trap 'stop_command TERM' TERM
# A terminal closed (or a session ended) under the command stops it the same way.
trap 'stop_command HUP' HUP

# Formatting is checked first so a slip shows at once, but the build and the suites still run:
# one badly placed brace should not hide ten minutes of results. The exit status tells.
format_status=0
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
unformatted=()
for source in "${sources[@]}"; do
  clang-format --dry-run --Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
done
if ((${#sources[@]} == 0)); then
  echo "== Formatting: no tracked C/C++ sources found (is this a git checkout?)"
  format_status=1
elif ((${#unformatted[@]})); then
  echo "== Formatting: not as .clang-format says (clang-format -i fixes them):"
  printf '   %s\n' "${unformatted[@]}"
  format_status=1
else
  echo "== Formatting: ${#sources[@]} sources as .clang-format says"
fi

if can_run_32bit; then
  runs=(win64-release win32-release)
  wine32_tests=ON
else
  runs=(win64-release)
  wine32_tests=OFF
fi
cmake --preset win32-release -DKVX_WINE_TESTS=$wine32_tests >/dev/null
cmake --preset win64-release -DKVX_WINE_TESTS=ON >/dev/null
cmake --build --preset win32-release
cmake --build --preset win64-release

if [ $wine32_tests = ON ]; then
  echo "== Running the suites on win64-release and win32-release"
else
  echo "== Running the suites on win64-release only: this machine cannot run 32-bit code" \
       "(/usr/lib/wine/wine does not start), so win32-release gets the deliverable and" \
       "package checks only"
fi

export KVX_RUNS="${runs[*]}" KVX_WINE32_TESTS=$wine32_tests
rm -f build/ctest-*.log
suites_status=0
run_stage xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  source scripts/wine-env.sh
  trap stop_wineserver EXIT
  if [ "$KVX_WINE32_TESTS" = ON ]; then start_wineserver 32-bit; else start_wineserver; fi
  status=0
  for preset in $KVX_RUNS; do
    case "$preset" in
      win32-release) export WINELOADER=/usr/lib/wine/wine ;;
      *) export WINELOADER=/usr/lib/wine/wine64 ;;
    esac
    # The first program of a width may start helpers that outlive it: start them here, away
    # from the pipes through which ctest reads its test programs.
    "$WINELOADER" cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
    echo "== ctest: $preset"
    ctest --preset "$preset" -j2 -LE emulated 2>&1 | tee "build/ctest-$preset.log" || status=1
  done
  case " $KVX_RUNS " in
    *" win32-release "*) ;;
    *) echo "== ctest: win32-release (deliverable and package checks)"
       ctest --preset win32-release -L "deliverable|package" 2>&1 |
         tee build/ctest-win32-release.log || status=1 ;;
  esac
  exit $status
' || suites_status=1

# Where 32-bit code cannot run, the 32-bit programs make one backup and one restore under an
# emulator registered for this alone: each of their starts costs a minute or two there, so the
# full suites would take hours. A prefix made where 32-bit code could not run lacks its 32-bit
# half and is made again the first time (about three minutes).
round_trip=""
if [ $wine32_tests = OFF ]; then
  if begin_i386_emulation; then
    echo "== ctest: win32-release's Salvadex and Devolvex, a round trip under emulation" \
         "($KVX_EMULATOR, binfmt_misc entry ${KVX_EMULATION_ENTRY##*/})"
    deliverables="Z:$PWD/build/win32-release/bin"
    export KVX_DELIVERABLE_DIR="${deliverables//\//\\}"
    started=$SECONDS
    round_trip_status=0
    run_stage xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
      set -euo pipefail
      source scripts/wine-env.sh
      trap stop_wineserver EXIT
      start_wineserver 32-bit
      export WINELOADER=/usr/lib/wine/wine64
      ctest --preset win64-release -L emulated -V 2>&1 | tee build/ctest-emulated.log
    ' || round_trip_status=$?
    took="$(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
    if ((round_trip_status == 0)) && grep -q "tests passed, 0 tests failed out of 1$" \
        build/ctest-emulated.log && ! grep -q "did not run" build/ctest-emulated.log; then
      round_trip="passed ($took)"
    else
      round_trip="FAILED ($took; build/ctest-emulated.log says what differed)"
      suites_status=1
    fi
  else
    round_trip="skipped: $KVX_EMULATION_WHY"
  fi
  end_i386_emulation
fi

# Whatever the suites or the round trip left running (a Wine program whose server has gone, a
# test's helper) is ended here and named, so that a green run leaves nothing behind.
sweep_test_leftovers

# What ran, build by build.
echo "== Summary"
for preset in win64-release win32-release; do
  result=$(grep -h "tests passed, .* tests failed out of" "build/ctest-$preset.log" 2>/dev/null |
           tail -n 1 || true)
  case " ${runs[*]} " in
    *" $preset "*) what="every suite" ;;
    *) what="deliverable and package checks only" ;;
  esac
  echo "   $preset ($what): ${result:-did not run}"
done
if [ -n "$round_trip" ]; then
  echo "   win32-release (round trip under emulation): $round_trip"
fi
if ((format_status)); then
  echo "== FAILED: formatting (the files are listed at the start of this run)"
fi
exit $((format_status || suites_status))

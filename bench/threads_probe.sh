#!/usr/bin/env bash
# Copies on several threads in a plain program (bench/threads_probe.cpp), run as the 32-bit
# deliverable runs: natively where this machine can, otherwise under the emulator the test
# command uses (scripts/emulation.sh), in a Wine prefix of its own (build/threads-probe). Each
# count of threads is run in turn; the 64-bit build of the probe runs beside it natively.
#   bash bench/threads_probe.sh [files] [threads...]     (defaults: 400 files; 0 1 4 threads)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
source scripts/emulation.sh
files=${1:-400}
shift || true
counts=("${@:-0 1 4}")
read -r -a counts <<<"${counts[*]}"
export WINEPREFIX="$KVX_ROOT/build/threads-probe/wineprefix"
work="$KVX_ROOT/build/threads-probe/work"
trap 'stop_wineserver; end_i386_emulation' EXIT
if ! can_run_32bit; then
  begin_i386_emulation || { echo "no emulation: $KVX_EMULATION_WHY"; exit 2; }
  echo "== 32-bit code runs under $KVX_EMULATOR here (binfmt_misc entry ${KVX_EMULATION_ENTRY##*/})"
fi
start_wineserver 32-bit
status=0
for build in win32-release win64-release; do
  probe="$KVX_ROOT/build/$build/bench/bench_threads_probe.exe"
  [ -f "$probe" ] || { echo "== $build: no $probe (build the target bench_threads_probe)"; continue; }
  case $build in
    win32-release) loader=/usr/lib/wine/wine ;;
    *) loader=/usr/lib/wine/wine64 ;;
  esac
  for threads in "${counts[@]}"; do
    rm -rf "$work"
    mkdir -p "$work"
    started=$SECONDS
    code=0
    WINEDEBUG=err+all "$loader" "$probe" "Z:${work//\//\\}" "$threads" "$files" \
      >"$work.out" 2>&1 </dev/null || code=$?
    echo "== $build, $threads threads: exit $code, $((SECONDS - started)) s"
    sed 's/^/   /' "$work.out" | tail -n 25
    ((code == 0)) || status=1
  done
done
exit $status

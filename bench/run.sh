#!/usr/bin/env bash
# The benchmark: builds the tools (also without their flushes) and the benchmark's own programs,
# then times the backup walk against xcopy, a bare enumeration, the floor of a durable copy and
# the archiver, and restores after an update, on generated plug-in trees, all under one
# Wine prefix (bench/work/wineprefix) with one persistent wineserver. Writes bench/RESULTS.md.
#   bash bench/run.sh            small, medium and large trees, 5 runs each
#   bash bench/run.sh --quick    small and medium only
#   bash bench/run.sh --restore-memory   only the peak memory of restores of 10,000 and 100,000
#                                        changed entries
#   bash bench/run.sh --against <commit> ...   also times that commit's Salvadex and Devolvex,
#                                        built apart, alternating with this build's in each round
#   bash bench/run.sh --walk-only ...    only the walk's rows (no archiver, no restore)
#   bash bench/run.sh --sizes medium ... only the trees named
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null  # reports each run's peak memory
source scripts/wine-env.sh

# --against <commit>: that commit's tools, built from its files alone below build/against/.
args=()
against=""
while (($#)); do
  case $1 in
    --against) against=${2:?--against needs a commit}; shift 2 ;;
    --against=*) against=${1#*=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]}"

# The 32-bit deliverable where the machine can run it, otherwise the 64-bit build.
if can_run_32bit; then
  export KVX_BENCH_PRESET=win32-release KVX_BENCH_ARCH=ia32 WINELOADER=/usr/lib/wine/wine
else
  export KVX_BENCH_PRESET=win64-release KVX_BENCH_ARCH=x64 WINELOADER=/usr/lib/wine/wine64
fi
cmake --preset "$KVX_BENCH_PRESET" >/dev/null
cmake --build --preset "$KVX_BENCH_PRESET" >/dev/null
# The same tools without their flushes, to show what putting bytes on the disk costs.
cmake --preset "$KVX_BENCH_PRESET" -B "build/$KVX_BENCH_PRESET-noflush" -DKVX_WITHOUT_FLUSHES=ON \
  -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_BENCH=OFF >/dev/null
cmake --build "build/$KVX_BENCH_PRESET-noflush" --target Salvadex Devolvex >/dev/null
if [ -n "$against" ]; then
  commit=$(git rev-parse --verify "$against^{commit}")
  tree="$KVX_ROOT/build/against/$commit"
  if [ ! -f "$tree/CMakeLists.txt" ]; then
    mkdir -p "$tree"
    git archive "$commit" | tar -x -C "$tree"
  fi
  echo "== Building $against ($commit) in $tree"
  (cd "$tree" && cmake --preset "$KVX_BENCH_PRESET" -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_BENCH=OFF \
     >/dev/null && cmake --build --preset "$KVX_BENCH_PRESET" --target Salvadex Devolvex >/dev/null)
  export KVX_BENCH_AGAINST="$against ($(git log -1 --format='%h %s' "$commit" | cut -c 1-70))"
  export KVX_BENCH_AGAINST_BIN="$tree/build/$KVX_BENCH_PRESET/bin"
fi

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  source scripts/wine-env.sh
  export WINEPREFIX="$KVX_ROOT/bench/work/wineprefix"
  trap stop_wineserver EXIT
  start_wineserver
  # With no window manager on the virtual display, Wine waits two seconds for one whenever a
  # managed window is hidden; unmanaged windows skip that wait, so timings show the program.
  "$WINELOADER" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null 2>&1
  /usr/bin/python3 bench/bench.py "$@"
' bench "$@"

#!/usr/bin/env bash
# The test command: installs what is missing, checks the sources' formatting, builds both widths,
# and runs every suite through Wine under a virtual display: on the 64-bit build always, on the
# 32-bit deliverable too where this machine can run 32-bit code. The deliverable and package
# checks always run on the 32-bit build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh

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

export KVX_RUNS="${runs[*]}"
rm -f build/ctest-*.log
suites_status=0
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  source scripts/wine-env.sh
  trap stop_wineserver EXIT
  start_wineserver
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
    ctest --preset "$preset" -j2 2>&1 | tee "build/ctest-$preset.log" || status=1
  done
  case " $KVX_RUNS " in
    *" win32-release "*) ;;
    *) echo "== ctest: win32-release (deliverable and package checks)"
       ctest --preset win32-release -L "deliverable|package" 2>&1 |
         tee build/ctest-win32-release.log || status=1 ;;
  esac
  exit $status
' || suites_status=1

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
if ((format_status)); then
  echo "== FAILED: formatting (the files are listed at the start of this run)"
fi
exit $((format_status || suites_status))

#!/bin/sh
# The runner of the test programs: a program's status and whole output come through it, and a
# program it leaves running does not keep the runner's reader waiting, as it would ctest.
runner="$(dirname "$0")/run_apart.sh"
scratch=$(mktemp -d) || exit 1
trap '[ -f "$scratch/left" ] && kill "$(cat "$scratch/left")" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

output=$("$runner" sh -c 'echo first; sleep 0.3; echo second >&2; exit 3')
status=$?
[ "$status" -eq 3 ] || fail "the program's exit code 3 came through as $status"
[ "$output" = "first
second" ] || fail "the program's output came through as: $output"

# One that ends without a word has its status said, and keeps it.
"$runner" sh -c 'exit 5' 2>"$scratch/said"
status=$?
[ "$status" -eq 5 ] || fail "a silent program's exit code 5 came through as $status"
grep -q "run_apart: the test program wrote nothing and ended with status 5" "$scratch/said" ||
  fail "a silent failure was not told: $(cat "$scratch/said")"

# A command substitution, like ctest, reads until every writer of its pipe has closed it. The
# program left running is named and ended, and the test fails, whatever its own status.
started=$(date +%s)
output=$("$runner" sh -c "sleep 120 & echo \$! > '$scratch/left'; echo done" 2>"$scratch/said")
status=$?
waited=$(($(date +%s) - started))
left=$(cat "$scratch/left")
[ "$output" = done ] || fail "the program's output came through as: $output"
[ "$waited" -lt 60 ] || fail "the reader waited $waited s for the program left running"
[ "$status" -ne 0 ] || fail "a test that left a process running passed"
grep -q "run_apart: the test left process $left running, ending it: sleep 120" "$scratch/said" ||
  fail "the process left was not named: $(cat "$scratch/said")"
sleep 0.2
state=$(cut -d " " -f 3 "/proc/$left/stat" 2>/dev/null)
case "$state" in "" | Z) ;; *) fail "the process left running ($left) is still there ($state)" ;; esac

# One that ends everything it started passes, and a process this test started itself, outside the
# runner, is not the runner's to end.
sleep 120 &
own=$!
echo "$own" >"$scratch/left"
"$runner" sh -c 'sleep 0.2 & wait; exit 0' 2>"$scratch/said" || fail "a clean test failed: $(cat "$scratch/said")"
[ -s "$scratch/said" ] && fail "a clean test said: $(cat "$scratch/said")"
kill -0 "$own" 2>/dev/null || fail "the runner ended a process it did not start"
echo "ok: status and output come through; a program left running held no reader ($waited s)," \
  "was named and ended, and failed its test"

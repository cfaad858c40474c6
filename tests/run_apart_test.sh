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

# A command substitution, like ctest, reads until every writer of its pipe has closed it.
started=$(date +%s)
output=$("$runner" sh -c "sleep 120 & echo \$! > '$scratch/left'; echo done")
waited=$(($(date +%s) - started))
[ "$output" = done ] || fail "the program's output came through as: $output"
kill -0 "$(cat "$scratch/left")" 2>/dev/null || fail "the program left running had ended: no proof"
[ "$waited" -lt 60 ] || fail "the reader waited $waited s for the program left running"
echo "ok: status and output come through; a program left running held no reader ($waited s)"

#!/bin/sh
# Runs a test program (the command line given, its Wine loader first) with its output in a file
# of its own, copied to ours as it grows. Under Wine every program a test starts, and every
# program that one starts, inherits the test's Unix output, whatever handles it is given: one
# left running would hold the pipe that ctest reads, and ctest would wait for it until its
# timeout, long after the test itself had ended. Here such a program holds only the file.
#
# Every program the test starts, and every one those start, inherits a mark of this run in its
# environment (Wine hands a program's environment on to the programs it starts): one still
# running once the test program has ended, after a few seconds to end, was left by this test. It
# is named, ended, and the test fails.
output=$(mktemp "${TMPDIR:-/tmp}/kvx-test.XXXXXX") || exit 1
mark="kvx-test-$$-$(date +%s%N)"
KVX_TEST_RUN=$mark "$@" >"$output" 2>&1 &
program=$!
# Copies what the program writes, and the rest once it has ended.
tail -s 0.1 -n +1 -f --pid="$program" "$output" &
copier=$!
trap 'kill "$program" 2>/dev/null' HUP INT TERM
while :; do
  wait "$program"
  status=$?
  kill -0 "$program" 2>/dev/null || break
done
wait "$copier"
# A program that ends before it writes a line (Wine's loader refused, a signal from outside) would
# fail its test without a word: its status is said.
if [ "$status" -ne 0 ] && [ ! -s "$output" ]; then
  if [ "$status" -gt 128 ]; then
    echo "run_apart: the test program wrote nothing and ended by signal $((status - 128))" \
      "($(kill -l $((status - 128)) 2>/dev/null || echo unknown))" >&2
  else
    echo "run_apart: the test program wrote nothing and ended with status $status" >&2
  fi
fi
rm -f "$output"

# The processes bearing this run's mark, but the Wine server and the services it starts, which a
# test that starts a server of its own also ends with it.
left_by_test() {
  grep -lsxzF "KVX_TEST_RUN=$mark" /proc/[0-9]*/environ 2>/dev/null | while read -r found; do
    pid=${found#/proc/}
    pid=${pid%/environ}
    program=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1)
    case "${program##*[\\/]}" in
      wineserver* | services.exe | winedevice.exe | plugplay.exe | svchost.exe | rpcss.exe | \
        explorer.exe) continue ;;
    esac
    echo "$pid"
  done
}
left=$(left_by_test)
deadline=$(($(date +%s) + 5))
while [ -n "$left" ] && [ "$(date +%s)" -lt "$deadline" ]; do
  sleep 0.2
  left=$(left_by_test)
done
for pid in $left; do
  echo "run_apart: the test left process $pid running, ending it:" \
    "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c 1-300)" >&2
  kill -KILL "$pid" 2>/dev/null
  [ "$status" -ne 0 ] || status=1
done
exit "$status"

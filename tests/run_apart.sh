#!/bin/sh
# Runs a test program (the command line given, its Wine loader first) with its output in a file
# of its own, copied to ours as it grows. Under Wine every program a test starts, and every
# program that one starts, inherits the test's Unix output, whatever handles it is given: one
# left running would hold the pipe that ctest reads, and ctest would wait for it until its
# timeout, long after the test itself had ended. Here such a program holds only the file.
output=$(mktemp "${TMPDIR:-/tmp}/kvx-test.XXXXXX") || exit 1
"$@" >"$output" 2>&1 &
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
rm -f "$output"
exit "$status"

#!/bin/sh
# A benchmark's smoke run in the test suite: the benchmark, run at a tiny
# size, must end with status 0 and print a line matching PATTERN (one of its
# figures). It checks that the benchmark still builds, runs and reports, not
# how fast anything is.
# Usage: bench/smoke.sh PATTERN COMMAND [ARGS...]
pattern=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  echo "smoke run failed: status $status" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q -- "$pattern"; then
  echo "smoke run printed no line matching: $pattern" >&2
  exit 1
fi

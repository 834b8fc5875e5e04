#!/usr/bin/env bash
# Ctrl+C on the autopilot sandbox's start-engine: the autopilot stops first
# (its cycle finishes against a simulator that still answers), then the rows
# the run wrote are printed, then the simulator ends.
# Usage: sandbox_autopilot_interrupt_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin="$1"
source="$2"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# In a process group of its own, as a terminal's foreground job is (Ctrl+C
# sends SIGINT to the whole group), and with SIGINT not ignored, which a
# shell's background job would be.
SANDBOX_DIR="$work/sandbox" SANDBOX_EVENT_SECONDS="4 6" setsid python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$source/scripts/sandbox-autopilot.sh" "$bin" start-engine > "$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Preparing Brevane event" "$work/out.txt" && break
  sleep 0.1
done
kill -INT -- "-$pid"
status=0
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  cat "$work/out.txt"
  echo "FAIL: the sandbox did not end within 60 s of Ctrl+C"
  exit 1
fi
wait "$pid" || status=$?
pid=""
fail=0
expect() {
  if ! grep -qF -- "$1" "$work/out.txt"; then
    echo "FAIL: missing line: $1"
    fail=1
  fi
}
[ "$status" = 130 ] || { echo "FAIL: status $status, not 130"; fail=1; }
expect "✅ Autopilot engine stopped successfully"
expect "── node_event ──"
expect "  id=9101  status=\"completed\""
expect "  state_bit=1  description=\"Launch\"  status=\"completed\""
stopped=$(grep -n "Autopilot engine stopped" "$work/out.txt" | head -1 | cut -d: -f1)
rows=$(grep -n "── node_event ──" "$work/out.txt" | head -1 | cut -d: -f1)
if [ -n "$stopped" ] && [ -n "$rows" ] && [ "$rows" -lt "$stopped" ]; then
  echo "FAIL: the rows were printed before the autopilot stopped"
  fail=1
fi
if grep -q "Couldn't connect" "$work/out.txt"; then
  echo "FAIL: the autopilot met a simulator that had already ended"
  fail=1
fi
if [ "$fail" != 0 ]; then
  cat "$work/out.txt"
  exit 1
fi
echo "PASS"

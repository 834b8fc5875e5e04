#!/usr/bin/env bash
# The documented sandbox command runs a whole autopilot cycle offline: both
# task events are executed by the orchestrator on the simulator's model, and
# the rows it wrote are shown. Usage: sandbox_autopilot_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
SANDBOX_DIR="$work/sandbox" "$source/scripts/sandbox-autopilot.sh" "$bin" start-cycle > "$work/out.txt" 2> "$work/err.txt" || {
  cat "$work/out.txt" "$work/err.txt"
  echo "FAIL: the sandbox run ended with an error"
  exit 1
}
fail=0
expect() {
  if ! grep -qF -- "$1" "$work/out.txt"; then
    echo "FAIL: missing line: $1"
    fail=1
  fi
}
expect "Person ID:  sandbox-person-0001"
expect "✅ Loaded node IDs from database: NODE_ID=sandbox-orchestrator-node"
expect "✅ Autopilot cycle completed successfully!"
expect "  event_id=9101  task_id=910  note=\"Simulated answer to: Task: Summarise the inbox"
expect "── node_event ──"
expect "  id=9101  status=\"completed\""
expect "  id=9102  status=\"completed\""
expect "Simulated answer to:"
if [ "$fail" != 0 ]; then
  cat "$work/out.txt"
  tail -n 40 "$work/err.txt"
  exit 1
fi
echo "the sandbox autopilot ran a whole cycle and showed its rows"

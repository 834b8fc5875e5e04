# Sourced by the sandbox scripts: start_sim PROGRAM SEED LOG starts the
# simulator of the outside services on a free port, sets sim_pid and sim_url,
# and ends it when the calling script exits (or is interrupted).
# The simulator runs in a session of its own, so that Ctrl+C in the terminal
# reaches the programs that use it, not the simulator: it ends last, when the
# script does.
start_sim() {
  local program="$1" seed="$2" log="$3"
  setsid "$program" --port 0 --seed "$seed" > "$log" 2>&1 &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  sim_url=""
  for _ in $(seq 1 200); do
    sim_url="$(sed -n 's/^platform-sim listening on \(http:[^ ]*\)$/\1/p' "$log" | head -n1)"
    [ -n "$sim_url" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || { cat "$log" >&2; echo "❌ The simulator did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "❌ The simulator did not report its address" >&2
  exit 1
}

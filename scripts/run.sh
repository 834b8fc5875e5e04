#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds the programs it runs, and
# starts the node host on 127.0.0.1:5001 (arguments go to node-host, e.g.
# --port 5005). SANDBOX_DIR moves the sandbox's files (default build/sandbox).
#
# With your own settings (app_config.json or .env in the repository folder) the
# node host runs against the services they configure. Without them it starts in
# SANDBOX MODE: the local simulator of the outside services (platform-sim) runs
# beside it, the node host's service addresses point at the simulator, and a
# sandbox user name and access code are printed for the login page.
#
# `scripts/run.sh autopilot [COMMAND]` runs the autopilot instead, offline in
# its own sandbox (see scripts/sandbox-autopilot.sh): default start-cycle.
set -euo pipefail
case "${1:-}" in
  -h | --help)
    cat <<'EOF'
usage: scripts/run.sh [NODE-HOST OPTIONS]
       scripts/run.sh autopilot [COMMAND]

Installs what is missing, builds, and starts the node host on 127.0.0.1:5001.
Without app_config.json or .env in the repository folder it runs in sandbox
mode: the simulator of the outside services runs beside it and a sandbox user
name and access code are printed for the login page.

node-host options (passed on):
  --host HOST   address to listen on (default 127.0.0.1)
  --port PORT   port to listen on (default 5001)

scripts/run.sh autopilot [COMMAND] runs the autopilot offline in its own
sandbox instead (default start-cycle; "scripts/run.sh autopilot help" lists
the commands).
EOF
    exit 0
    ;;
esac
cd "$(dirname "$0")/.."
root="$PWD"
sandbox="${SANDBOX_DIR:-$root/build/sandbox}"
mode=sandbox
if [ "${1:-}" = autopilot ]; then
  mode=autopilot
elif [ -f app_config.json ] || [ -f .env ]; then
  mode=own
fi

# One sandbox at a time: a second one would rewrite the running one's access
# code and simulator address (and then fail to bind its port). The lock is held
# by this script and the programs it starts, so it ends with the sandbox.
if [ "$mode" = sandbox ]; then
  mkdir -p "$sandbox"
  exec 9> "$sandbox/run.lock"
  if ! flock -n 9; then
    echo "❌ A sandbox started by scripts/run.sh is already running (its files are in $sandbox)." >&2
    echo "   Stop it first (Ctrl+C where it runs), or give this one your own app_config.json or .env." >&2
    exit 1
  fi
fi

if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
# Only the programs that run here: the tests and benchmarks are for scripts/test.sh.
case "$mode" in
  autopilot) scripts/build.sh Release -- autopilot platform-sim ;;
  own) scripts/build.sh Release -- node-host ;;
  *) scripts/build.sh Release -- node-host platform-sim node-run ;;  # node-run: README's "Try each node"
esac

if [ "$mode" = autopilot ]; then
  shift
  exec scripts/sandbox-autopilot.sh build/bin "$@"
fi

if [ "$mode" = own ]; then
  echo "Using your settings from $root ($( [ -f app_config.json ] && echo app_config.json || echo .env ))"
  exec build/bin/node-host "$@"
fi

# ---- sandbox mode ----------------------------------------------------------
user="sandbox"
code="$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')"
code="${code: -6}"
# shellcheck source=scripts/sandbox-setup.sh
. "$root/scripts/sandbox-setup.sh"
sandbox_write_seed "$sandbox" "$user" "$code"

# shellcheck source=scripts/start-sim.sh
. "$root/scripts/start-sim.sh"
start_sim build/bin/platform-sim "$sandbox/seed.json" "$sandbox/platform-sim.log"

# The node host runs in the sandbox folder, whose settings file points every
# outside service at the simulator, and whose servers_config.json serves
# build/sandbox/files to the MCP node. Relative paths of the skills resolve there.
ln -sfn "$root/services" "$sandbox/services"
sandbox_write_settings "$sandbox" "$sim_url" "$root"
# claude (npm) for the Claude Code node.
export PATH="$root/node_modules/.bin:$PATH"

port=5001
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--port" ] && [ $((i + 1)) -lt ${#args[@]} ] && port="${args[$((i + 1))]}"
done
cat <<EOF

==================================================================
  SANDBOX MODE: no app_config.json or .env in $root
  Outside services are simulated locally at $sim_url
  Sign in at http://127.0.0.1:$port/login with
      user name:    $user
      access code:  $code
  Put your own app_config.json or .env in $root to use real services.
  Try each node: see "Try each node" in README.md (the MCP node serves
  $sandbox/files).
==================================================================

EOF
export NODE_HOST_SANDBOX=1 NODE_HOST_SANDBOX_USER="$user" NODE_HOST_APP_DIR="$root"
cd "$sandbox"
"$root/build/bin/node-host" "$@" &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true; exit 130' INT
trap 'kill "$host_pid" 2>/dev/null || true; exit 143' TERM
wait "$host_pid"

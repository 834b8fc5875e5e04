#!/usr/bin/env bash
# Runs the autopilot offline against the local simulator of the outside
# services (cloud events, Supabase tables, models), then shows the rows the
# run wrote. `scripts/run.sh autopilot [COMMAND]` builds first and calls this.
#
# Usage: scripts/sandbox-autopilot.sh BIN_DIR [COMMAND...]   (default: start-cycle)
#   BIN_DIR   the folder holding the built autopilot and platform-sim
#   COMMAND   any autopilot command: start-cycle, start-engine, status, ...
#
# The sandbox person has two task events, due 25 and 35 seconds after the
# start (SANDBOX_EVENT_SECONDS="25 35"), which the cycle waits for and hands
# to the orchestrator; its model is
# the simulator's. The person ID is typed in for the run's prompt (interactive
# mode: type it yourself). Everything lives in SANDBOX_DIR (default
# build/sandbox-autopilot), which is made afresh on every run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 BIN_DIR [COMMAND...]" >&2; exit 2; }
bin="$(cd "$1" && pwd)"
shift
[ $# -gt 0 ] || set -- start-cycle
sandbox="${SANDBOX_DIR:-$root/build/sandbox-autopilot}"
rm -rf "$sandbox"
mkdir -p "$sandbox"

person="sandbox-person-0001"
node="sandbox-orchestrator-node"
key="sandbox-anon-key"
at() { date -u -d "+$1 seconds" +%Y-%m-%dT%H:%M:%S; }
read -r first second _ <<< "${SANDBOX_EVENT_SECONDS:-25 35}"
first_at="$(at "$first")"
second_at="$(at "${second:-$first}")"

cat > "$sandbox/seed.json" <<EOF
{
  "supabase_api_key": "$key",
  "generated_task_events": {
    "$person": [
      {"id": 9101, "task_id": 910, "map_node_id": 9100, "status": "pending",
       "summary": "Summarise the inbox", "description": "Read today's mail and list what needs an answer.",
       "execution_time": "$first_at"},
      {"id": 9102, "task_id": 910, "map_node_id": 9100, "status": "pending",
       "summary": "Plan tomorrow", "description": "Draft a plan for tomorrow from the open tasks.",
       "execution_time": "$second_at"}
    ]
  },
  "supabase": {
    "node_host_autopilot": [
      {"id": 1, "person_id": "$person", "node_instance_id": "$node", "node_host_autopilot_id": "sandbox-autopilot-1"}
    ],
    "node_event": [
      {"id": 9101, "status": "pending"},
      {"id": 9102, "status": "pending"}
    ]
  },
  "node_instances": [
    {"node_instance_id": "$node", "person_id": "$person", "node_name": "Sandbox orchestrator",
     "node_ref_id": "$node", "container_host": "OpenAI", "model_name": "sandbox-model"}
  ],
  "node_credentials": {"$node": {"openai_key": "sandbox-openai-key"}}
}
EOF

# shellcheck source=scripts/start-sim.sh
. "$root/scripts/start-sim.sh"
start_sim "$bin/platform-sim" "$sandbox/seed.json" "$sandbox/platform-sim.log"

# The autopilot reads .env in its working folder: its settings, and the
# variables that the orchestrator and the state store read from the environment.
cat > "$sandbox/.env" <<EOF
BREVANE_BASE_URL=$sim_url/brevane
BREVANE_DEFAULT_BASE_URL=$sim_url/brevane
BREVANE_CREDENTIALS_BASE_URL=$sim_url/brevane-cred
BREVANE_TOKEN=sandbox-brevane-token
SUPABASE_URL=$sim_url/supabase
SUPABASE_ANON_KEY=$key
OPENAI_BASE_URL=$sim_url/openai/v1
OPENAI_API_KEY=sandbox-openai-key
AUTOPILOT_USER_TIMEZONE=UTC
AUTOPILOT_SERVER_TIMEZONE=UTC
AUTOPILOT_CYCLE_INTERVAL=10
AUTOPILOT_MAX_CYCLES=2
AUTOPILOT_SUPABASE_ENABLED=true
EOF

cat <<EOF

==================================================================
  AUTOPILOT SANDBOX: outside services simulated at $sim_url
  Person ID:  $person   (typed in for you unless the command is interactive)
  Task events due at $first_at and $second_at UTC
  Command:    autopilot $*
==================================================================

EOF

cd "$sandbox"
status=0
# Ctrl+C reaches the autopilot (which stops its engine and ends); the rows are
# shown after it, and the simulator ends last, with this script.
interrupted=0
trap 'interrupted=1' INT
if [ "$1" = interactive ]; then
  "$bin/autopilot" "$@" || status=$?
else
  printf '%s\n' "$person" | "$bin/autopilot" "$@" || status=$?
fi
trap 'exit 130' INT

# The rows the run wrote into the simulated Supabase tables.
show_table() {
  local table="$1" columns="$2"
  echo ""
  echo "── $table ──"
  curl -fsS "$sim_url/supabase/rest/v1/$table?select=$columns&order=id" \
      -H "apikey: $key" -H "Authorization: Bearer $key" |
    python3 -c '
import json, sys
rows = json.load(sys.stdin)
if not rows:
    print("  (no rows)")
for row in rows:
    print("  " + "  ".join("%s=%s" % (k, json.dumps(v, ensure_ascii=False)[:90]) for k, v in row.items()))
'
}
show_table autopilot_state "state_bit,description,status,log"
show_table node_event "id,status"
show_table node_note "event_id,task_id,note"
[ "$interrupted" = 1 ] && exit 130
exit "$status"

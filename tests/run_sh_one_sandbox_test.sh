#!/usr/bin/env bash
# scripts/run.sh started while its sandbox runs refuses at once, before it
# installs, builds or rewrites any of the running sandbox's files. Runs a copy
# of the script whose install and build steps are stubs that leave a mark.
# Usage: run_sh_one_sandbox_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/stubs" "$work/sandbox"
cp "$source/scripts/run.sh" "$source/scripts/start-sim.sh" "$work/root/scripts/"
for step in install-deps build; do
  printf '#!/bin/sh\necho %s >> "%s/steps"\n' "$step" "$work" > "$work/root/scripts/$step.sh"
done
printf '#!/bin/sh\nexec "$@"\n' > "$work/stubs/sudo"
chmod +x "$work/root/scripts/"*.sh "$work/stubs/sudo"
echo "the running sandbox's seed" > "$work/sandbox/seed.json"

run() { SANDBOX_DIR="$work/sandbox" PATH="$work/stubs:$PATH" "$work/root/scripts/run.sh" > "$work/out" 2>&1; }
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; cat "$work/out"; fail=1; fi; }

exec 8> "$work/sandbox/run.lock"
flock -n 8
status=0
run || status=$?
check '[ "$status" = 1 ]' "a second run should exit 1, not $status"
check 'grep -q "already running" "$work/out"' "the refusal should say a sandbox is already running"
check '[ ! -e "$work/steps" ]' "nothing should be installed or built before the refusal"
check 'grep -q "running sandbox" "$work/sandbox/seed.json"' "the running sandbox's files should be untouched"
exec 8>&-

# Once the first has ended, a run goes past the check (and stops at the missing simulator here).
run || true
check 'grep -q build "$work/steps"' "with no sandbox running, the run should go on to build"
[ "$fail" = 0 ] && echo "PASS"
exit "$fail"

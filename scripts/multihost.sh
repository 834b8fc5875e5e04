#!/usr/bin/env bash
# The multi-host world of the suite's multihost test, larger, on demand:
#   scripts/multihost.sh [HOSTS] [REQUESTS]      (defaults 20 and 2000; needs root)
# Pod node hosts, the simulator and an asker in network namespaces on one
# bridge, with packet loss, a partition, a SIGKILL and a SIGTERM during the
# load. Prints the faults, requests answered and delivered, silent losses and
# duplicates, latency percentiles, and each node host's CPU and RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
hosts="${1:-20}"
requests="${2:-2000}"
bin="${VELTRANE_BIN_DIR:-build/bin}"
[ -x "$bin/node-host" ] && [ -x "$bin/platform-sim" ] || scripts/build.sh Release
concurrency=$(( hosts * 4 < 200 ? hosts * 4 : 200 ))
spread=$(( requests / 100 > 14 ? requests / 100 : 14 ))
exec /usr/bin/python3 scripts/multihost.py --bin "$bin" --hosts "$hosts" --requests "$requests" \
  --concurrency "$concurrency" --spread "$spread" --settle 120

#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer (folder build-tsan) and runs the tests
# of the code that shares data between threads: the engine and the
# controller, the node API's background pool, the web server and its
# sessions, the process environment, the MCP client and node, the process
# launcher and the signal path, the node oracle, the clock and the HTTP client.
#   scripts/tsan.sh                 those tests
#   scripts/tsan.sh --all           the whole suite
#   scripts/tsan.sh FILTER          a gtest filter of your own
# Run it before each submission; it is not part of scripts/test.sh (the CI
# time limit). Suppressions: sanitizers/tsan.supp (uninstrumented libraries only).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FILTER='AutopilotEngineTest.*:AutopilotControllerTest.*:NodeApiTest.*:NodeApiStoreTest.*:AppTest.*:Env.*'
FILTER+=':McpClient.*:MCPNodeTest.*:Process.*:Shutdown.*:NodeOracleTest.*:Clock.*:HttpClientTest.*'
FILTER+=':NodeServiceTest.*:BrowserSessionTest.*:BackgroundPool.*:Files.*:ServerTest.*'
case "${1:-}" in
  --all) FILTER='*' ;;
  "") ;;
  *) FILTER=$1 ;;
esac
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_TSAN=ON >/dev/null
nice -n 19 ninja -j"${VELTRANE_TSAN_JOBS:-2}" -C build-tsan
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
export TSAN_OPTIONS="suppressions=$ROOT/sanitizers/tsan.supp halt_on_error=0 second_deadlock_stack=1 report_signal_unsafe=0 exitcode=66"
export VELTRANE_SOURCE_DIR="$ROOT" VELTRANE_BIN_DIR="$ROOT/build-tsan/bin"
cd build-tsan
log=tsan-report.txt
set +e
: > "$log"
status=0
# One test program per layer; each runs the tests of the filter it holds.
for program in platform_tests config_tests nodes_tests services_tests veltrane_tests; do
  bin/$program --gtest_filter="$FILTER" 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
set -e
reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
echo "tsan.sh: $reports ThreadSanitizer report(s), test status $status (full output: build-tsan/$log)"
[ "$status" = 0 ] && [ "$reports" = 0 ]

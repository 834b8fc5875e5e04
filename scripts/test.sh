#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite, built
# (Debug build with AddressSanitizer + UndefinedBehaviorSanitizer and warnings as
# errors; VELTRANE_TEST_SANITIZE=0 leaves the sanitizers out).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
VELTRANE_TEST_CMAKE_ARGS=(-DVELTRANE_WERROR=ON)
if [ "${VELTRANE_TEST_SANITIZE:-1}" = 1 ]; then VELTRANE_TEST_CMAKE_ARGS+=(-DVELTRANE_SANITIZE=ON); fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug "${VELTRANE_TEST_CMAKE_ARGS[@]}" >/dev/null
started=$SECONDS
ninja -C build-test
built=$SECONDS
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/sanitizers/lsan.supp:print_suppressions=0"
cd build-test
status=0
ctest --output-on-failure -j2 --timeout 300 "$@" || status=$?
echo "test.sh: build $((built - started)) s, tests $((SECONDS - built)) s"
exit "$status"

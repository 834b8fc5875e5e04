#!/bin/sh
# Builds bench-fernet optimised, with the normal build's own rules (so that it
# links whatever the sources need), into build-bench/, and runs it.
# Usage: bench/fernet_bench.sh [seconds-per-measurement]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-bench"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
ninja -C "$out" bench-fernet >/dev/null
exec "$out/bin/bench-fernet" "${1:-1}"

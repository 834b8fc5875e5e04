#!/usr/bin/env bash
# Configures and builds into build/ (programs in build/bin/).
# Usage: scripts/build.sh [Debug|Release|RelWithDebInfo] [extra cmake args...] [-- TARGET...]
# With targets after "--", only those are built (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-RelWithDebInfo}"; shift || true
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
[ $# -gt 0 ] && shift
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" "${cmake_args[@]}" >/dev/null
ninja -C build "$@"

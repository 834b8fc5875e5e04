#!/bin/sh
# Builds fernet-bench optimised (only the few sources it needs) and runs it.
# Usage: bench/fernet_bench.sh [seconds-per-measurement]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/bench"
mkdir -p "$out"
g++ -std=c++20 -O2 -DNDEBUG -I"$root" "$root/bench/fernet_bench.cc" "$root/platform/crypto/fernet.cc" \
  "$root/platform/process.cc" "$root/platform/env.cc" -o "$out/fernet-bench" -lssl -lcrypto -lfmt -lpthread
exec "$out/fernet-bench" "${1:-1}"

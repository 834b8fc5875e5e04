#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, AddressSanitizer + UBSan, folder
# build-fuzz, apart from the test build) and runs one of them.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]   run TARGET for SECONDS
#   scripts/fuzz.sh --build                                 build every target only
#   scripts/fuzz.sh --list                                  name the targets
# The seed corpus is fuzz/corpus/TARGET (read only); new inputs go to
# build-fuzz/corpus/TARGET, crashes to build-fuzz/crashes/TARGET/.
# A crash found there belongs in fuzz/corpus/TARGET as a seed, with a test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
CC_FUZZ=${CC_FUZZ:-clang-16}
JOBS=${VELTRANE_FUZZ_JOBS:-2}

targets() { ls fuzz/*_fuzz.cc | sed 's|fuzz/||; s|\.cc$||'; }

build() {
  command -v "$CXX_FUZZ" >/dev/null || { echo "fuzz.sh: $CXX_FUZZ is missing (scripts/install-deps.sh installs clang-16 and libclang-rt-16-dev)" >&2; exit 2; }
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER="$CC_FUZZ" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVELTRANE_FUZZ=ON -DVELTRANE_TESTS=OFF >/dev/null
  nice -n 19 ninja -j"$JOBS" -C build-fuzz "$@"
}

case "${1:-}" in
  --list) targets; exit 0 ;;
  --build) build fuzzers; exit 0 ;;
  ""|-h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

TARGET=$1
SECONDS_TO_RUN=${2:?seconds}
shift 2
[ -f "fuzz/$TARGET.cc" ] || { echo "fuzz.sh: no target $TARGET (try --list)" >&2; exit 2; }
build "$TARGET"
mkdir -p "build-fuzz/corpus/$TARGET" "build-fuzz/crashes/$TARGET"
SEEDS=()
[ -d "fuzz/corpus/$TARGET" ] && SEEDS+=("fuzz/corpus/$TARGET")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec nice -n 19 "build-fuzz/bin/$TARGET" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$TARGET/" "$@" \
  "build-fuzz/corpus/$TARGET" "${SEEDS[@]}"

#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a bounded
# time on a scratch copy of its seed corpus (FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-fuzz
SECONDS_EACH=${FUZZ_SECONDS:-30}

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DTESSARK_FUZZ=ON -DTESSARK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tessark_fuzz_vxl tessark_fuzz_server

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# run <target> <seed folder> <longest input> [extra libFuzzer flags]
run() {
  local target=$1 seeds=$2 max_len=$3
  shift 3
  mkdir -p "$WORK/$target"
  cp "$seeds"/* "$WORK/$target"/
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$@" "$WORK/$target"
}

run tessark_fuzz_vxl fuzz/corpus 8192
# The server's log and its ERROR lines are not wanted here; reports still show.
run tessark_fuzz_server fuzz/corpus-server 1024 -close_fd_mask=3

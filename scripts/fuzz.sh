#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a bounded
# time on a scratch copy of its seed corpus (FUZZ_SECONDS, default 60 in all).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-fuzz
SECONDS_TOTAL=${FUZZ_SECONDS:-60}

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DTESSARK_FUZZ=ON -DTESSARK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tessark_fuzz_vxl

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp fuzz/corpus/* "$WORK"/
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/fuzz/tessark_fuzz_vxl" -max_total_time="$SECONDS_TOTAL" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$WORK"

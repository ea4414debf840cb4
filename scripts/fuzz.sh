#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a bounded
# time on a scratch copy of its seed corpus (FUZZ_SECONDS each, default 20;
# JOBS build jobs, default the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-fuzz
SECONDS_EACH=${FUZZ_SECONDS:-20}
TARGETS="vxl config map_settings bans server replay"

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DTESSARK_FUZZ=ON -DTESSARK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  $(for t in $TARGETS; do echo --target "tessark_fuzz_$t"; done)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for t in $TARGETS; do
  case $t in
    vxl) seeds=fuzz/corpus; extra=(-max_len=8192) ;;
    map_settings) seeds=fuzz/corpus-map-settings; extra=(-max_len=4096 -dict=fuzz/json.dict) ;;
    server) seeds=fuzz/corpus-server; extra=(-max_len=1024) ;;
    replay) seeds=fuzz/corpus-replay; extra=(-max_len=8192) ;;
    *) seeds=fuzz/corpus-$t; extra=(-max_len=4096 -dict=fuzz/json.dict) ;;
  esac
  mkdir -p "$WORK/$t"
  cp "$seeds"/* "$WORK/$t"/
  echo "== tessark_fuzz_$t for ${SECONDS_EACH} s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/fuzz/tessark_fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${extra[@]}" "$WORK/$t"
done

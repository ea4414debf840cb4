#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

# One style for the whole tree, as .clang-format sets it.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
# Includes run downward only, by the levels in scripts/levels.txt.
python3 scripts/check-levels.py

(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

BUILD_DIR=build-san bash scripts/setup.sh -DTESSARK_SANITIZE=ON -DTESSARK_BENCH=OFF
(cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 600)

if [ -f fuzz/CMakeLists.txt ] && [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi

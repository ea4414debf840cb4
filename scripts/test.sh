#!/usr/bin/env bash
# Sets up, builds and runs every test: the style and level checks, the normal
# build's tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the bounded fuzz runs. Each stage's output
# goes to a log in TEST_LOG_DIR (default build/test-logs), printed whole when
# the stage fails; every stage runs, and the last lines sum them up. The
# status is non-zero when any stage failed.
#   JOBS  parallel build and test jobs (default: the number of processors)
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS
LOG_DIR=${TEST_LOG_DIR:-build/test-logs}

bash scripts/setup.sh --packages-only || exit 1
mkdir -p "$LOG_DIR" || exit 1

format_check() {
  # One style for the whole tree, as .clang-format sets it.
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror &&
    echo "summary: $(git ls-files '*.cpp' '*.h' | wc -l) files"
}

level_check() {
  # Includes run downward only, by the levels in scripts/levels.txt.
  python3 scripts/check-levels.py && echo "summary: $(git ls-files 'src/*.cpp' 'src/*.h' | wc -l) files"
}

unit_and_e2e_tests() {
  # Tests on explicitly: the folder is shared with scripts/run-server.sh.
  BUILD_DIR=build bash scripts/setup.sh -DTESSARK_TESTS=ON &&
    (cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

sanitizer_tests() {
  BUILD_DIR=build-san bash scripts/setup.sh -DTESSARK_SANITIZE=ON -DTESSARK_BENCH=OFF -DTESSARK_TESTS=ON &&
    (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j "$JOBS" --timeout 600)
}

fuzz_runs() {
  if [ -f fuzz/CMakeLists.txt ] && [ -f scripts/fuzz.sh ]; then
    bash scripts/fuzz.sh
  else
    echo "skipped: no fuzz targets"
  fi
}

# What the summary says of a stage beyond passed or failed: ctest's own
# count, the fuzz targets started, or the stage's own "summary:" line.
detail() {
  local log=$1 runs
  grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 | grep . && return
  runs=$(grep -c '^== tessark_fuzz_' "$log")
  if [ "$runs" -gt 0 ]; then echo "$runs fuzz targets run" && return; fi
  sed -n 's/^summary: //p' "$log" | tail -n 1
}

names=() results=() details=()
passed=0 failed=0
stage() {
  local name=$1 run=$2
  local log=$LOG_DIR/${name// /-}.log
  echo "test: $name ..."
  if "$run" >"$log" 2>&1; then
    results+=(passed)
    passed=$((passed + 1))
  else
    cat "$log"
    echo "test: $name failed (its output is above, and in $log)"
    results+=(FAILED)
    failed=$((failed + 1))
  fi
  names+=("$name")
  local said
  said=$(detail "$log")
  if [ -z "$said" ] && [ "${results[-1]}" = FAILED ]; then said="see $log"; fi
  details+=("$said")
}

stage "format check" format_check
stage "level check" level_check
stage "tests" unit_and_e2e_tests
stage "sanitizer tests" sanitizer_tests
stage "fuzz" fuzz_runs

echo
for i in "${!names[@]}"; do
  printf 'test: %-16s %-7s %s\n' "${names[i]}" "${results[i]}" "${details[i]}"
done
echo "test: $passed passed, $failed failed (logs in $LOG_DIR)"
((failed == 0))

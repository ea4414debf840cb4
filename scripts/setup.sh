#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures BUILD_DIR with the CMake options given and builds it. Safe to run
# again: it only does what is left to do.
#   scripts/setup.sh [CMAKE_OPTION...]   packages, then the build
#   scripts/setup.sh --packages-only     the packages alone
#   BUILD_DIR      build folder (default build)
#   BUILD_TARGETS  targets to build, blank-separated (default: all of them)
#   BUILD_QUIET=1  the configure and build output is shown only when one fails
#   JOBS           parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake pkg-config git libenet-dev zlib1g-dev libreadline-dev
          nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev clang clang-format libclang-rt-dev python3
          libsystemd-dev libpng-dev liblua5.4-dev libzstd-dev zstd libmicrohttpd-dev
          chromium chromium-driver prometheus)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = "--packages-only" ]; then exit 0; fi

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done

if [ "${BUILD_QUIET:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}"
  exit 0
fi
# Quiet: both steps write to one log, shown whole when either fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
       cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: the build in $BUILD_DIR failed (its output is above)" >&2
  exit 1
fi

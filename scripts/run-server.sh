#!/usr/bin/env bash
# Sets up, then starts the server in run/ (created on first use with a sample
# config.json holding a random password for each staff role, and a generated
# default world). End of input or Ctrl+C and an answer other than "n" stops it.
#   BUILD_DIR  build folder (default build)
#   RUN_DIR    folder the server runs in (default run)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-run}
export BUILD_DIR
bash scripts/setup.sh
case "$BUILD_DIR" in /*) BIN_DIR=$BUILD_DIR ;; *) BIN_DIR=$ROOT/$BUILD_DIR ;; esac
mkdir -p "$RUN_DIR"
if [ ! -e "$RUN_DIR/config.json" ]; then
  bash scripts/new-config.sh "$RUN_DIR/config.json"
fi
cd "$RUN_DIR"
if [ ! -f default.vxl ]; then
  if [ -x "$BIN_DIR/tools/tessark-mapgen" ]; then
    "$BIN_DIR/tools/tessark-mapgen" --output default
    echo "run: generated $RUN_DIR/default.vxl"
  else
    echo "run: no default.vxl and no map generator; put a map named in config.json here" >&2
  fi
fi
exec "$BIN_DIR/tessark"

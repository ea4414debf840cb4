#!/usr/bin/env bash
# Sets up, builds the server and its tools (not the tests), then starts the
# server in its run folder: run/ unless --dir names another. On first use the
# folder is created with a sample settings file holding a random password for
# each staff role, and a generated default world; the shipped scripts
# (dist/scripts) are copied into its scripts/ where missing. End of input or Ctrl+C and
# an answer other than "n" stops it.
#   scripts/run-server.sh [--service] [--dir DIR] [--config FILE]
# The arguments go to the server as they are (build/tessark --help lists them).
#   BUILD_DIR  build folder (default build, shared with scripts/test.sh)
#   RUN_DIR    run folder when no --dir is given (default run)
set -euo pipefail
CALLER_DIR=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
RUN_DIR=${RUN_DIR:-run}

# The run folder and settings file the arguments name. A command line the
# server would refuse goes to it untouched, and it answers with its usage.
dir="" config=config.json prepare=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --service) ;;
    --dir=*) dir=${args[i]#--dir=} && [ -n "$dir" ] || prepare=0 ;;
    --dir) dir=${args[i + 1]:-} && i=$((i + 1)) && [ -n "$dir" ] || prepare=0 ;;
    --config=*) config=${args[i]#--config=} && [ -n "$config" ] || prepare=0 ;;
    --config) config=${args[i + 1]:-} && i=$((i + 1)) && [ -n "$config" ] || prepare=0 ;;
    *) prepare=0 ;;  # --help, or an option the server does not know
  esac
done

# Only the programs: the tests and benchmarks are scripts/test.sh's to build.
# The folder is configured as the test command configures it, so the two
# share their objects instead of undoing each other's settings.
export BUILD_DIR
case "$BUILD_DIR" in /*) BIN_DIR=$BUILD_DIR ;; *) BIN_DIR=$ROOT/$BUILD_DIR ;; esac
if [ ! -x "$BIN_DIR/tessark" ]; then echo "run: building the server and its tools in $BUILD_DIR"; fi
BUILD_TARGETS=programs BUILD_QUIET=1 bash scripts/setup.sh

if [ "$prepare" = 0 ]; then exec "$BIN_DIR/tessark" "$@"; fi

if [ -n "$dir" ]; then
  case "$dir" in /*) run_dir=$dir ;; *) run_dir=$CALLER_DIR/$dir ;; esac
else
  run_dir=$RUN_DIR
fi
mkdir -p "$run_dir"
case "$config" in /*) config_path=$config ;; *) config_path=$run_dir/$config ;; esac
if [ ! -e "$config_path" ]; then
  bash scripts/new-config.sh "$config_path"
fi
if [ ! -f "$run_dir/default.vxl" ]; then
  if [ -x "$BIN_DIR/tools/tessark-mapgen" ]; then
    (cd "$run_dir" && "$BIN_DIR/tools/tessark-mapgen" --output default)
    echo "run: generated $run_dir/default.vxl"
  else
    echo "run: no default.vxl and no map generator; put a map named in $config here" >&2
  fi
fi
# The shipped scripts, copied where missing (enabled only by config.json).
bash scripts/install-scripts.sh "$run_dir"
# A --dir given is entered by the server, from where the script was started.
if [ -n "$dir" ]; then cd "$CALLER_DIR"; else cd "$run_dir"; fi
exec "$BIN_DIR/tessark" "$@"

#!/usr/bin/env bash
# Sets up, then starts the server in run/ (created on first use with a sample
# config.json and a generated default world).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ROOT=$(pwd)
mkdir -p run
cd run
if [ ! -f config.json ]; then
  cp "$ROOT/scripts/sample-config.json" config.json
  echo "run: created run/config.json"
fi
if [ -x "$ROOT/build/tools/tessark-mapgen" ] && [ ! -f default.vxl ]; then
  "$ROOT/build/tools/tessark-mapgen" --output default
fi
exec "$ROOT/build/tessark"

#!/usr/bin/env bash
# Copies the shipped scripts (dist/scripts/*.lua, or those of the folder
# given) into a run folder's scripts/, each only when the run folder has no
# file of that name: an operator's edited copy is never replaced. Copying
# does not enable a script; config.json's "scripts" does.
#   usage: scripts/install-scripts.sh RUN_DIR [SOURCE_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN_DIR=${1:?usage: scripts/install-scripts.sh RUN_DIR [SOURCE_DIR]}
SOURCE=${2:-$ROOT/dist/scripts}
[ -d "$SOURCE" ] || exit 0
mkdir -p "$RUN_DIR/scripts"
for file in "$SOURCE"/*.lua; do
  [ -f "$file" ] || continue
  dest=$RUN_DIR/scripts/$(basename "$file")
  if [ -e "$dest" ] || [ -L "$dest" ]; then continue; fi
  tmp=$(mktemp "$RUN_DIR/scripts/.install.XXXXXX")
  cp "$file" "$tmp"
  chmod 644 "$tmp"
  # A hard link never replaces a file that appeared in the meantime.
  ln "$tmp" "$dest" 2>/dev/null && echo "install-scripts: added $dest" || true
  rm -f "$tmp"
done

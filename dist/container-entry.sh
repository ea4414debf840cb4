#!/bin/sh
# The container's start: on first use of an empty run folder, a config.json
# with a random password for each staff role (readable in the volume only,
# never printed) and a generated default world; the shipped scripts where
# missing; then the server in service mode.
set -eu
cd /srv/tessark
if [ ! -e config.json ]; then
  bash /usr/local/share/tessark/scripts/new-config.sh /srv/tessark/config.json
fi
if [ ! -f default.vxl ]; then
  tessark-mapgen --output default
fi
# The shipped scripts, where the volume has none of that name yet.
bash /usr/local/share/tessark/scripts/install-scripts.sh /srv/tessark /usr/local/share/tessark/lua
exec tessark --service --dir /srv/tessark "$@"

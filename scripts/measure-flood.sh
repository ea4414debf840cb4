#!/usr/bin/env bash
# Measures what one flooding client does to a full server: 31 clients joined
# and kept answered, and a 32nd that sends one kind of packet at a time as
# fast as it can (the tessark-flood-measure target, tools/measure). For each
# kind: the world updates the 31 others received per second (lowest and
# median), how many of them lost their connection, and the server's CPU use
# and RSS growth.
# Loopback only. Uses a Release build in build-rel unless BUILD_DIR is given.
#
#   scripts/measure-flood.sh                  # every kind, 5 s each
#   FLOOD_SECONDS=10 scripts/measure-flood.sh join color
#   FLOOD_UNRELIABLE=1 scripts/measure-flood.sh   # the flood sent unreliably
#   FLOOD_RATE=900 scripts/measure-flood.sh       # paced below the cut-off for all packets
#   FLOOD_RECONNECT=1 scripts/measure-flood.sh    # back in whenever the server drops it
#   FLOOD_HELD=0 FLOOD_PORT=p FLOOD_PID=n ...     # flood a server that tessark-bot fills
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build-rel}
seconds=${FLOOD_SECONDS:-5}
map_size=${MAP_SIZE:-64}

flood=$build/tools/tessark-flood-measure

if [[ ! -x $build/tessark || ! -x $flood ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARK_BENCH=OFF >/dev/null
  cmake --build "$build" -j 8 --target tessark tessark-flood-measure >/dev/null
fi

. "$root/scripts/lib/server.sh"
server_work tessark-flood

if [[ -n ${FLOOD_PORT:-} ]]; then
  # A server already running (filled by tessark-bot, which reports what its players saw).
  "$flood" "$FLOOD_PORT" "$FLOOD_PID" "$seconds" "$@"
  exit
fi

port=$(free_port)

server_flat_world "$map_size"
cat >"$work/config.json" <<JSON
{"port": $port, "master": 0, "map": ["default"], "welcome_messages": [], "periodic_messages": []}
JSON

server_start "$build/tessark" || exit 1

echo "server RSS at start: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
"$flood" "$port" "$server_pid" "$seconds" "$@"
echo "server RSS at the end: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
echo "rate-limit lines: $(grep -c 'faster than allowed' "$work/out" || true)," \
  "backlog disconnects: $(grep -c 'cannot keep up' "$work/out" || true)"

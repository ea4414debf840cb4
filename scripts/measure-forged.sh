#!/usr/bin/env bash
# Measures the server against forged sources (tools/forged): connect requests
# from 64, 256 and 1024 loopback addresses at 1 MB/s in all, with newcomers
# joining meanwhile, then 1000 queries a second from 64 and from 1024
# sources, with server browsers refreshing meanwhile. A fresh server for each
# run. Loopback only. Uses a Release build in build-rel unless BUILD_DIR is given.
#
#   scripts/measure-forged.sh                     # every case
#   FORGED_NEWCOMERS=40 FORGED_REFRESHES=200 scripts/measure-forged.sh
#   scripts/measure-forged.sh connects 1024 2000000   # one case: addresses, bytes/s
#   scripts/measure-forged.sh queries 64 1000         # one case: sources, queries/s
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build-rel}
newcomers=${FORGED_NEWCOMERS:-20}
refreshes=${FORGED_REFRESHES:-100}

if [[ ! -x $build/tessark || ! -x $build/tools/tessark-forged ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARK_BENCH=OFF >/dev/null
  cmake --build "$build" -j 8 --target tessark tessark-forged >/dev/null
fi

. "$root/scripts/lib/server.sh"

run_case() {
  server_work tessark-forged
  local port
  port=$(free_port)
  server_flat_world 64
  cat >"$work/config.json" <<JSON
{"port": $port, "master": 0, "map": ["default"], "welcome_messages": [], "periodic_messages": []}
JSON
  server_start "$build/tessark" || exit 1
  local before
  before=$(server_cpu_ns)
  "$build/tools/tessark-forged" "$1" "$port" "$2" "$3" "$4"
  echo "  server CPU: $(( ($(server_cpu_ns) - before) / 1000000 )) ms"
  server_stop
  server_cleanup
  trap - EXIT
}

if [[ $# -ge 3 ]]; then
  times=$newcomers
  [[ $1 == queries ]] && times=$refreshes
  run_case "$1" "$2" "$3" "$times"
  exit
fi
for addresses in 64 256 1024; do run_case connects "$addresses" 1000000 "$newcomers"; done
for sources in 64 1024; do run_case queries "$sources" 1000 "$refreshes"; done

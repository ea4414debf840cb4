#!/usr/bin/env bash
# Measures the CPU the server uses between passes: first with no players,
# then with clients connected (8 by default) that have been through the join.
# Reads the CPU time of the running server's threads from
# /proc/<pid>/task/*/schedstat over a window of at least 10 seconds each.
# Loopback only.
#
#   scripts/measure-idle.sh            # uses build/ (BUILD_DIR to change)
#   MEASURE_SECONDS=20 MEASURE_CLIENTS=8 scripts/measure-idle.sh
#   MEASURE_MASTER=1 scripts/measure-idle.sh   # registration on, list server unreachable
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build}
window=${MEASURE_SECONDS:-10}
clients=${MEASURE_CLIENTS:-8}
map_size=${MAP_SIZE:-64}
((window >= 10)) || { echo "MEASURE_SECONDS must be at least 10" >&2; exit 2; }

bin=$build/tessark
hold=$build/tools/tessark-hold-clients
for program in "$bin" "$hold"; do
  [[ -x $program ]] || { echo "no $program; build first" >&2; exit 2; }
done

. "$root/scripts/lib/server.sh"
server_work tessark-measure
hold_pid=""
server_extra_cleanup() { [[ -z $hold_pid ]] || kill "$hold_pid" 2>/dev/null || true; }

port=$(free_port)
# Registration off, or on towards a loopback port where nothing answers.
master='"master": 0'
if [[ ${MEASURE_MASTER:-0} == 1 ]]; then
  master="\"master\": 1, \"master_address\": \"127.0.0.1:$(free_port)\""
fi

server_flat_world "$map_size"
cat >"$work/config.json" <<EOF
{"port": $port, $master, "map": ["default"], "welcome_messages": [], "periodic_messages": []}
EOF

server_start "$bin" || exit 1

measure() {
  local before after start end
  before=$(server_cpu_ns); start=$(date +%s%N)
  sleep "$window"
  after=$(server_cpu_ns); end=$(date +%s%N)
  python3 -c "print(f'{($after - $before) / ($end - $start) * 100:.2f}')"
}

idle=$(measure)
echo "no players:   ${idle} % of one core over ${window} s"

"$hold" "$port" "$clients" $((window + 20)) >"$work/hold" 2>&1 &
hold_pid=$!
for _ in $(seq 400); do
  grep -q "^ready" "$work/hold" 2>/dev/null && break
  sleep 0.05
done
read -r _ connected joined <"$work/hold" || { echo "clients did not get ready"; cat "$work/hold"; exit 1; }
sleep 1  # let the joins settle
loaded=$(measure)
echo "$connected clients (${joined} joined): ${loaded} % of one core over ${window} s"

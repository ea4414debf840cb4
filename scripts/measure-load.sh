#!/usr/bin/env bash
# Measures the server under the load of tessark-bot on the generated default
# world (512 x 512 x 64), loopback only: 31 bots playing (moving, building,
# digging, shooting) and, by the mode,
#   joins   one more bot joining every 2 s (the default)
#   steady  nobody else (32 bots, so the server is as full as with joins)
#   reset   a /reset from the console half way through the measured time
# Prints the server's CPU over the measured time (after the warm-up), the
# loop statistics lines of that time and the bot's summary.
#
#   scripts/measure-load.sh [joins|steady|reset]     # uses build/ (BUILD_DIR to change)
#   MEASURE_SECONDS=60 MEASURE_WARMUP=15 scripts/measure-load.sh joins
#   COMPRESS_DATAGRAMS=0 scripts/measure-load.sh       # the server's "compress_datagrams" setting
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build}
mode=${1:-joins}
seconds=${MEASURE_SECONDS:-45}
warmup=${MEASURE_WARMUP:-15}
mix=${MEASURE_MIX:-walk=4,turn=3,build=2,dig=2,shoot=2,grenade=1,chat=1}
case $mode in joins | steady | reset) ;; *) echo "mode must be joins, steady or reset" >&2; exit 2 ;; esac
((seconds > warmup + 5)) || { echo "MEASURE_SECONDS must exceed MEASURE_WARMUP by more than 5" >&2; exit 2; }
for bin in tessark tools/tessark-bot tools/tessark-mapgen; do
  [[ -x $build/$bin ]] || { echo "no $build/$bin; build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tessark-load-XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    exec 3>&- 2>/dev/null || true  # end of input stops the server
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && "$build/tools/tessark-mapgen" --output default >/dev/null)
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/config.json" <<EOF
{"port": $port, "master": 0, "map": ["default"], "welcome_messages": [], "periodic_messages": [],
 "loop_stats_interval": 5, "compress_datagrams": ${COMPRESS_DATAGRAMS:-1}}
EOF
mkfifo "$work/stdin"
(cd "$work" && exec "$build/tessark" <"$work/stdin" >"$work/out" 2>"$work/err") &
server_pid=$!
exec 3>"$work/stdin"  # held open: the console sees no end of input
for _ in $(seq 600); do
  grep -q "Server started" "$work/out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { echo "server ended early:"; cat "$work/out" "$work/err"; exit 1; }
  sleep 0.05
done
grep -q "Server started" "$work/out" || { echo "server did not start"; exit 1; }

# CPU time of all the server's threads in nanoseconds, from the scheduler's own count.
cpu_ns() {
  local total=0 t run
  for t in /proc/"$server_pid"/task/*/schedstat; do
    read -r run _ <"$t" || continue
    total=$((total + run))
  done
  echo "$total"
}

bots=31
[[ $mode == steady ]] && bots=32
args=(--port "$port" --bots "$bots" --seconds "$seconds" --warmup "$warmup" --mix "$mix" --quiet)
[[ $mode == joins ]] && args+=(--join-every 2)
"$build/tools/tessark-bot" "${args[@]}" >"$work/bot" 2>&1 &
bot_pid=$!
sleep "$warmup"
before=$(cpu_ns)
start=$(date +%s%N)
if [[ $mode == reset ]]; then
  sleep $(((seconds - warmup) / 2))
  echo "/reset" >&3
fi
wait "$bot_pid" || true
after=$(cpu_ns)
end=$(date +%s%N)
# End of input stops the server, which then has every line written.
exec 3>&-
for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done

python3 -c "print(f'server CPU: {($after - $before) / ($end - $start) * 100:.1f} % of one core over {($end - $start) / 1e9:.0f} s')"
# A line every 5 s from the first pass; those of the warm-up are left out.
echo "loop statistics after the warm-up:"
grep "Loop over" "$work/out" | tail -n +$(((warmup + 4) / 5 + 1)) | sed 's/\x1b\[[0-9;]*m//g; s/^.*INFO: /  /'
cat "$work/bot"

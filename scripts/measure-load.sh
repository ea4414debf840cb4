#!/usr/bin/env bash
# Measures the server under the load of tessark-bot on the generated default
# world (512 x 512 x 64), loopback only: 31 bots playing (moving, building,
# digging, shooting) and, by the mode,
#   joins   one more bot joining every 2 s (the default)
#   steady  nobody else (32 bots, so the server is as full as with joins)
#   reset   a /reset from the console half way through the measured time
# The bots report position and orientation 60 times a second, as clients do
# every frame (MEASURE_REPORT_RATE to change, 0 for the bot's own slower
# position reports). Prints the server's CPU over the measured time (after
# the warm-up, all its threads, from /proc), the datagrams a second one bot
# receives, the server's resident memory (VmRSS and VmHWM) after the warm-up, the
# loop statistics lines of that time and the bot's summary. The memory is
# also shown idle (before the bots) and at the end.
#
#   scripts/measure-load.sh [joins|steady|reset]     # uses build/ (BUILD_DIR to change)
#   MEASURE_SECONDS=60 MEASURE_WARMUP=15 scripts/measure-load.sh joins
#   COMPRESS_DATAGRAMS=0 scripts/measure-load.sh       # the server's "compress_datagrams" setting
#   MEASURE_SCRIPTS=1 scripts/measure-load.sh steady   # with the five shipped scripts enabled
#   MEASURE_RECORDING=1 scripts/measure-load.sh steady # with the match recorder on; prints the file's size
#   MEASURE_REPORT_RATE=0 scripts/measure-load.sh      # position reports every 250 ms only
#   taskset -c 0-4 scripts/measure-load.sh steady      # server and bots pinned to five cores
#   MEASURE_HTTP=1 scripts/measure-load.sh steady      # with the HTTP endpoint on and 20 requests a
#                                                      # second to each of /, /status.json, /metrics, /map.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build}
mode=${1:-joins}
seconds=${MEASURE_SECONDS:-45}
warmup=${MEASURE_WARMUP:-15}
mix=${MEASURE_MIX:-walk=4,turn=3,build=2,dig=2,shoot=2,grenade=1,chat=1}
report_rate=${MEASURE_REPORT_RATE:-60}
case $mode in joins | steady | reset) ;; *) echo "mode must be joins, steady or reset" >&2; exit 2 ;; esac
((seconds > warmup + 5)) || { echo "MEASURE_SECONDS must exceed MEASURE_WARMUP by more than 5" >&2; exit 2; }
for bin in tessark tools/tessark-bot tools/tessark-mapgen; do
  [[ -x $build/$bin ]] || { echo "no $build/$bin; build first" >&2; exit 2; }
done

. "$root/scripts/lib/server.sh"
server_work tessark-load
(cd "$work" && "$build/tools/tessark-mapgen" --output default >/dev/null)
port=$(free_port)
scripts='{}'
if [[ ${MEASURE_SCRIPTS:-0} == 1 ]]; then
  bash "$root/scripts/install-scripts.sh" "$work" >/dev/null
  scripts='{"votekick": {}, "votemap": {}, "balance": {}, "spawnprotect": {}, "tdm": {}}'
fi
http=""
if [[ ${MEASURE_HTTP:-0} == 1 ]]; then
  http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  http=", \"http\": \"127.0.0.1:$http_port\""
fi
cat >"$work/config.json" <<EOF
{"port": $port, "master": 0, "map": ["default"], "welcome_messages": [], "periodic_messages": [],
 "loop_stats_interval": 5, "compress_datagrams": ${COMPRESS_DATAGRAMS:-1}, "scripts": $scripts$http,
 "record_matches": ${MEASURE_RECORDING:-0}}
EOF
server_start "$build/tessark" || exit 1
# VmRSS and VmHWM of the server, in MiB.
server_memory() { awk '/^Vm(RSS|HWM)/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$server_pid/status"; }
sleep 3  # the worker's compression of the world and its preparation of the next
idle_memory=$(server_memory)

bots=31
[[ $mode == steady ]] && bots=32
args=(--port "$port" --bots "$bots" --seconds "$seconds" --warmup "$warmup" --mix "$mix" --quiet
  --report-rate "$report_rate" --json "$work/bot.json")
[[ $mode == joins ]] && args+=(--join-every 2)
"$build/tools/tessark-bot" "${args[@]}" >"$work/bot" 2>&1 &
bot_pid=$!
if [[ -n $http ]]; then
  # 20 requests a second to each path, for as long as the bots play; prints
  # the slowest answer and the count of failures at the end.
  python3 - "$http_port" "$seconds" >"$work/http" 2>&1 <<'PY' &
import http.client, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
paths = ["/", "/status.json", "/metrics", "/map.png"]
# One kept-alive connection per path, as a scraper or a page's refresh keeps one.
conns = {p: http.client.HTTPConnection("127.0.0.1", port, timeout=5) for p in paths}
start = time.monotonic()
slowest, failures, sent, tick = 0.0, 0, 0, 0
tags = {}
while time.monotonic() - start < seconds and tick < seconds * 20:
    for path in paths:
        t = time.monotonic()
        try:
            # The picture is asked for with the tag last received, as a
            # browser keeping it would: unchanged, it comes back as 304.
            headers = {"If-None-Match": tags[path]} if path in tags else {}
            conns[path].request("GET", path, headers=headers)
            r = conns[path].getresponse()
            r.read()
            if r.status == 200 and r.getheader("ETag"):
                tags[path] = r.getheader("ETag")
            if r.status not in (200, 304):
                failures += 1
        except Exception:
            failures += 1
            conns[path].close()
        slowest = max(slowest, time.monotonic() - t)
        sent += 1
    tick += 1
    time.sleep(max(0.0, start + tick / 20 - time.monotonic()))
print(f"http: {sent} requests, {failures} failed, slowest {slowest * 1000:.1f} ms")
PY
  http_pid=$!
fi
sleep "$warmup"
before=$(server_cpu_ns)
# With the bots in: read now, not once they have left.
memory=$(grep -E '^Vm(RSS|HWM):' "/proc/$server_pid/status" | awk '{printf "%s %.1f MiB  ", $1, $2 / 1024}')
server_thread_cpu >"$work/threads-before"
start=$(date +%s%N)
if [[ $mode == reset ]]; then
  sleep $(((seconds - warmup) / 2))
  echo "/reset" >&3
fi
wait "$bot_pid" || true
after=$(server_cpu_ns)
server_thread_cpu >"$work/threads-after"
end=$(date +%s%N)
# The recorder's thread, from the same two readings as the shares by thread.
recorder_cpu=$(awk '$3 == "tessark-record" { if (FILENAME == ARGV[1]) b[$1] = $2; else if ($1 in b) d += $2 - b[$1] }
                    END { print d + 0 }' "$work/threads-before" "$work/threads-after")
end_memory=$(server_memory)
if [[ -n $http ]]; then wait "$http_pid" || true; fi
# End of input stops the server, which then has every line written.
server_stop

python3 -c "print(f'server CPU: {($after - $before) / ($end - $start) * 100:.1f} % of one core over {($end - $start) / 1e9:.0f} s')"
echo "server memory idle: $idle_memory"
echo "server memory at the end: $end_memory"
echo "server memory after the warm-up: $memory"
python3 - "$work/bot.json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))["datagrams_received_per_second_per_bot"]
    print(f"datagrams received a second by one bot while playing: median {d['median']}, max {d['max']}")
except (OSError, ValueError, KeyError, TypeError):
    print("datagrams received a second by one bot: no summary")
PY
echo "bots report position and orientation: ${report_rate} a second (0: position every 250 ms)"
# Each thread's share, the threads that ran through the measured time only.
python3 - "$work/threads-before" "$work/threads-after" $((end - start)) <<'PY'
import sys
def read(path):
    out = {}
    for line in open(path):
        tid, ns, *name = line.split()
        out[tid] = (int(ns), " ".join(name))
    return out
before, after, span = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3])
print("by thread:", ", ".join(f"{name} #{tid} {(ns - before[tid][0]) / span * 100:.2f} %"
                              for tid, (ns, name) in sorted(after.items(), key=lambda kv: int(kv[0]))
                              if tid in before))
PY
# A line every 5 s from the first pass; those of the warm-up are left out.
echo "loop statistics after the warm-up:"
grep "Loop over" "$work/out" | tail -n +$(((warmup + 4) / 5 + 1)) | sed 's/\x1b\[[0-9;]*m//g; s/^.*INFO: /  /'
cat "$work/bot"
if [[ ${MEASURE_RECORDING:-0} == 1 ]]; then
  python3 -c "print(f'recording thread CPU: {$recorder_cpu / ($end - $start) * 100:.3f} % of one core')"
  for f in "$work"/recordings/*.tskrec; do
    [[ -e $f ]] || continue
    echo "recording: $(stat -c %s "$f") bytes for $seconds s: $(basename "$f")"
    # MEASURE_RECORDING_TO=DIR keeps the file there, to be looked at afterwards.
    if [[ -n ${MEASURE_RECORDING_TO:-} ]]; then cp "$f" "$MEASURE_RECORDING_TO/"; fi
  done
fi
if [[ -n $http ]]; then cat "$work/http"; fi

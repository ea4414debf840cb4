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
#   MEASURE_SCRIPTS=1 scripts/measure-load.sh steady   # with the five shipped scripts enabled
#   MEASURE_HTTP=1 scripts/measure-load.sh steady      # with the HTTP endpoint on and 20 requests a
#                                                      # second to each of /, /status.json, /metrics, /map.png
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
 "loop_stats_interval": 5, "compress_datagrams": ${COMPRESS_DATAGRAMS:-1}, "scripts": $scripts$http}
EOF
server_start "$build/tessark" || exit 1

bots=31
[[ $mode == steady ]] && bots=32
args=(--port "$port" --bots "$bots" --seconds "$seconds" --warmup "$warmup" --mix "$mix" --quiet)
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
if [[ -n $http ]]; then wait "$http_pid" || true; fi
# End of input stops the server, which then has every line written.
server_stop

python3 -c "print(f'server CPU: {($after - $before) / ($end - $start) * 100:.1f} % of one core over {($end - $start) / 1e9:.0f} s')"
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
if [[ -n $http ]]; then cat "$work/http"; fi

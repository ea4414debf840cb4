#!/usr/bin/env bash
# A long run of the server under the sanitizer build, loopback only: 32 bots of
# tessark-bot play on the generated default world for SOAK_MINUTES (default 30).
# Prints the server's resident memory every SOAK_SAMPLE seconds, then whether
# the sanitizers reported anything (the server is stopped by end of input, so
# the leak check runs too) and the bots' summary.
#
#   BUILD_DIR=build-san scripts/soak.sh            # the server, built with -DTESSARK_SANITIZE=ON
#   BOT_DIR=build SOAK_MINUTES=5 scripts/soak.sh   # the bots from another build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build-san}
bots_build=$root/${BOT_DIR:-${BUILD_DIR:-build-san}}
minutes=${SOAK_MINUTES:-30}
sample=${SOAK_SAMPLE:-60}
mix=${SOAK_MIX:-walk=4,turn=3,build=2,dig=2,shoot=2,grenade=1,chat=1,team=0.2,rejoin=0.1}
[[ -x $build/tessark && -x $bots_build/tools/tessark-bot && -x $bots_build/tools/tessark-mapgen ]] ||
  { echo "build the server in $build and the tools in $bots_build first" >&2; exit 2; }

. "$root/scripts/lib/server.sh"
server_work tessark-soak
(cd "$work" && "$bots_build/tools/tessark-mapgen" --output default >/dev/null)
port=$(free_port)
cat >"$work/config.json" <<EOF
{"port": $port, "master": 0, "map": ["default"], "welcome_messages": [], "periodic_messages": []}
EOF
server_start "$build/tessark" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 || exit 1

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status" 2>/dev/null || echo 0; }

"$bots_build/tools/tessark-bot" --port "$port" --bots 32 --seconds $((minutes * 60)) --mix "$mix" \
  --quiet --json "$work/bot.json" >"$work/bot" 2>&1 &
bot_pid=$!
echo "minute  RSS (MiB)"
t=0
while kill -0 "$bot_pid" 2>/dev/null; do
  printf '%6d  %8s\n' $((t / 60)) "$(rss_mib)"
  for _ in $(seq "$sample"); do kill -0 "$bot_pid" 2>/dev/null || break; sleep 1; done
  t=$((t + sample))
done
wait "$bot_pid" || true
printf '   end  %8s\n' "$(rss_mib)"

server_stop
wait "$server_pid" && status=0 || status=$?
echo "server exit status: $status"
if grep -E -q "ERROR: (Address|Leak)Sanitizer|runtime error:" "$work/err"; then
  echo "sanitizer reports:"
  cat "$work/err"
else
  echo "sanitizer reports: none"
fi
cat "$work/bot"

#!/usr/bin/env bash
# Measures how many password guesses one client gets from one address when it
# reconnects for every guess (the tessark-guess-logins target, tools/measure): first without
# joining the game, then joining it each time. Loopback only.
#
#   scripts/measure-login-guesses.sh             # 3 minutes each, build/ (BUILD_DIR to change)
#   GUESS_SECONDS=60 scripts/measure-login-guesses.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD_DIR:-build}
seconds=${GUESS_SECONDS:-180}

bin=$build/tessark
[[ -x $bin ]] || { echo "no server at $bin; build first" >&2; exit 2; }
guess=$build/tools/tessark-guess-logins
[[ -x $guess ]] || cmake --build "$build" -j 8 --target tessark-guess-logins >/dev/null

. "$root/scripts/lib/server.sh"
server_work tessark-guesses


for join in 0 1; do
  port=$(free_port)
  server_flat_world 64
  cat >"$work/config.json" <<CONF
{"port": $port, "master": 0, "map": ["default"], "admin_password": "Not-A-Guess-9",
 "welcome_messages": [], "periodic_messages": []}
CONF
  server_start "$bin" || exit 1
  if ((join)); then echo "joining the game for every guess:"; else echo "without joining:"; fi
  "$guess" "$port" "$seconds" "$join"
  grep -h "Logins from" "$work/out" | sed 's/^/  server: /' || true
  server_stop
  rm -f "$work/stdin" "$work/out" "$work/err"
done

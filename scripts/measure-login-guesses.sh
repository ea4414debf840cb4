#!/usr/bin/env bash
# Measures how many password guesses one client gets from one address when it
# reconnects for every guess (scripts/guess-logins.cpp): first without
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
for lib in "$build/libtessark_core.a" "$build/libtessark_client.a"; do
  [[ -f $lib ]] || { echo "missing $lib; build the tests first" >&2; exit 2; }
done

. "$root/scripts/lib/server.sh"
server_work tessark-guesses

${CXX:-c++} -std=c++20 -O2 -I"$root/src" -I"$root" "$root/scripts/guess-logins.cpp" \
  "$build/libtessark_client.a" "$build/libtessark_core.a" \
  $(pkg-config --libs libenet) -lz -lreadline -pthread -o "$work/guess-logins"

for join in 0 1; do
  port=$(free_port)
  server_flat_world 64
  cat >"$work/config.json" <<CONF
{"port": $port, "master": 0, "map": ["default"], "admin_password": "Not-A-Guess-9",
 "welcome_messages": [], "periodic_messages": []}
CONF
  server_start "$bin" || exit 1
  if ((join)); then echo "joining the game for every guess:"; else echo "without joining:"; fi
  "$work/guess-logins" "$port" "$seconds" "$join"
  grep -h "Logins from" "$work/out" | sed 's/^/  server: /' || true
  server_stop
  rm -f "$work/stdin" "$work/out" "$work/err"
done

# Sourced by the measuring scripts: a server in a scratch folder on a free
# loopback port, with its standard input held open on descriptor 3 (closing
# it is the end of input that stops the server).
#
#   server_work NAME      makes the scratch folder $work and the exit trap
#   free_port             a free loopback UDP port
#   server_flat_world N   a flat N x N x 64 world as $work/default.vxl and .json
#   server_start BIN [VAR=VALUE ...]
#                         runs BIN in $work (config.json there), with the
#                         variables in its environment, output in $work/out
#                         and $work/err, until "Server started"; sets $server_pid
#   server_cpu_ns         CPU time of all the server's threads, in nanoseconds
#   server_thread_cpu     one line per thread: id, CPU time in nanoseconds, name
#   server_stop           end of input, then waits for the server to exit
# A script may define server_extra_cleanup, which the exit trap runs first.

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Every column air down to z = 60, one coloured top cell, solid below.
server_flat_world() {
  python3 - "$work" "$1" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
floor = 60
column = bytes([0, floor, floor, 0, 0x28, 0x40, 0x67, 0xFF])
open(f"{work}/default.vxl", "wb").write(column * (n * n))
json.dump({"map_size": [n, n, 64],
           "team1_start": [n // 8, n // 8], "team1_end": [n // 4, n // 4],
           "team2_start": [n - n // 4, n - n // 4], "team2_end": [n - n // 8, n - n // 8],
           "fog_color": [128, 232, 255], "author": "measure"}, open(f"{work}/default.json", "w"))
PY
}

server_cleanup() {
  if declare -F server_extra_cleanup >/dev/null; then server_extra_cleanup || true; fi
  if [[ -n ${server_pid:-} ]]; then
    exec 3>&- 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

server_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  server_pid=""
  trap server_cleanup EXIT
}

server_start() {
  local bin=$1
  shift
  mkfifo "$work/stdin"
  # exec twice over: the subshell becomes env, and env the server, so $! is its pid.
  (cd "$work" && exec env "$@" "$bin" <"$work/stdin" >"$work/out" 2>"$work/err") &
  server_pid=$!
  exec 3>"$work/stdin"
  for _ in $(seq 1200); do
    grep -q "Server started" "$work/out" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { echo "server ended early:"; cat "$work/out" "$work/err"; return 1; }
    sleep 0.05
  done
  echo "server did not start"
  cat "$work/out" "$work/err"
  return 1
}

# The scheduler's own count (schedstat) is exact, where utime and stime are
# sampled per tick.
server_cpu_ns() {
  local total=0 t run
  for t in /proc/"$server_pid"/task/*/schedstat; do
    read -r run _ <"$t" || continue
    total=$((total + run))
  done
  echo "$total"
}

server_thread_cpu() {
  local t run
  for t in /proc/"$server_pid"/task/*; do
    read -r run _ <"$t/schedstat" || continue
    echo "${t##*/} $run $(cat "$t/comm" 2>/dev/null)"
  done
}

server_stop() {
  exec 3>&-
  for _ in $(seq 600); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
}

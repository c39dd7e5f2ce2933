#!/usr/bin/env bash
# wrk on /api/v1/devices and /api/v1/auth/me beside nginx's static file, on a
# SQLite file and on a throw-away PostgreSQL; runs interleaved. The account has
# one desktop connected through the real tunnel, so the list holds one row.
# Usage: bash bench/db_routes_bench.sh [runs=3] [pg_dsn]
#        (db_bench.sh runs it last; build with -DLARKHOME_BUILD_BENCH=ON first)
# LARKHOME_BENCH_SERVER: the relay measured (default: this build's).
# LARKHOME_BENCH_SERVER_BEFORE: another relay build, started beside it on the same
#   database and measured in the same rounds (each round: nginx, then both relays).
# Needs nginx-light and wrk from Debian.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LARKHOME_BUILD_DIR:-$root/build}"
runs="${1:-3}"
dsn="${2:-}"
bench_server="${LARKHOME_BENCH_SERVER:-$build/server/larkhome-server}"
before_server="${LARKHOME_BENCH_SERVER_BEFORE:-}"
bench_desktop="$build/desktop/src/tunnel/larkhome_tunnel_bench"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
command -v nginx >/dev/null && command -v wrk >/dev/null && [[ -x $bench_desktop ]] || {
  echo "-- routes skipped (needs nginx-light, wrk and $bench_desktop)"
  exit 0
}
work="$(mktemp -d /tmp/larkhome-routes.XXXXXX)"
chmod 755 "$work"  # the cluster runs as the postgres user
own_pg=0
if [[ -z $dsn ]]; then
  dsn="$(bash "$root/scripts/pg-test-server" start "$work/pg" "$((20000 + RANDOM % 20000))")"
  own_pg=1
fi
cleanup() {
  bench_cleanup
  if ((own_pg)); then bash "$root/scripts/pg-test-server" stop "$work/pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT

wrk_rps() { wrk -t2 -c64 -d5s "$@" | awk '/Requests\/sec/ { printf "%.0f", $2 }'; }
# Starts relay build $2 on database $1 (log $work/$1/$3.log); sets last_port and last_pid.
start_relay_on() {
  local db=$1 server=$2 name=$3 port
  port=$(free_port)
  if [[ $db == SQLite ]]; then
    PORT=$port LISTEN_HOST=127.0.0.1 USE_SQLITE=1 SQLITE_PATH="$work/$db/relay.db" JWT_SECRET=bench \
      MAX_CONNECTIONS_PER_ADDRESS=0 "$server" >"$work/$db/$name.log" 2>&1 &
  else
    PORT=$port LISTEN_HOST=127.0.0.1 PG_DSN="$dsn" JWT_SECRET=bench \
      MAX_CONNECTIONS_PER_ADDRESS=0 "$server" >"$work/$db/$name.log" 2>&1 &
  fi
  last_pid=$!
  bench_pids+=("$last_pid")
  wait_http "http://127.0.0.1:$port/api/health"
  last_port=$port
}
# Prints each run's rate as a share of that run's nginx rate, then their median and range.
share() {
  local name=$1 i out=()
  shift
  local rates=("$@")
  for i in "${!rates[@]}"; do out+=("$(awk -v a="${rates[$i]}" -v b="${static[$i]}" 'BEGIN { printf "%.0f", 100 * a / b }')"); done
  local sorted
  sorted=$(printf '%s\n' "${out[@]}" | sort -g)
  echo "  $name: ${out[*]} % -> median $(median "${out[@]}") %, range $(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted") % of nginx"
}

mkdir -p "$work/shared"
echo '{"status":"ok"}' >"$work/shared/health.json"
start_nginx "$work" "$work/shared"
echo "routes: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M') UTC"
for db in SQLite PostgreSQL; do
  mkdir -p "$work/$db"
  pids=()
  start_relay_on "$db" "$bench_server" now
  relay_port=$last_port
  pids+=("$last_pid")
  before_port=""
  if [[ -n $before_server ]]; then
    start_relay_on "$db" "$before_server" before
    before_port=$last_port
    pids+=("$last_pid")
  fi
  token=$(register_user "$relay_port" "routes$db$$")
  start_desktop "$work/$db" "$work/shared" "$token"
  static=() devices=() me=() b_devices=() b_me=() loads=()
  for i in $(seq "$runs"); do
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    static+=("$(wrk_rps "http://127.0.0.1:$nginx_port/health.json")")
    devices+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/devices")")
    me+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/auth/me")")
    if [[ -n $before_port ]]; then
      b_devices+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$before_port/api/v1/devices")")
      b_me+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$before_port/api/v1/auth/me")")
    fi
  done
  echo "-- routes, $db (wrk -t2 -c64 -d5s, requests/s, $runs runs interleaved; load average at each run: ${loads[*]})"
  echo "  nginx static ${static[*]}; /api/v1/devices ${devices[*]}; /api/v1/auth/me ${me[*]}"
  if [[ -n $before_port ]]; then echo "  before: /api/v1/devices ${b_devices[*]}; /api/v1/auth/me ${b_me[*]}"; fi
  share "devices" "${devices[@]}"
  share "auth/me" "${me[@]}"
  if [[ -n $before_port ]]; then
    share "devices, before" "${b_devices[@]}"
    share "auth/me, before" "${b_me[@]}"
  fi
  exec {desktop_keep_fd}>&-
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  wait "$desktop_pid" 2>/dev/null || true
done

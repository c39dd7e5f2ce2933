#!/usr/bin/env bash
# The database benchmarks on both databases: the catalogue store alone and the
# catalogue through the real relay (syncs of N items new, again and with every
# row changed, registrations meanwhile, every listing case p50/p99 and right
# after a changed sync), then wrk on /api/v1/devices and /api/v1/auth/me against
# nginx's static file, on a SQLite file and on a throw-away PostgreSQL.
# Usage: bash bench/db_bench.sh [items=100000] [rounds=100] [syncs=3]
#        (run bench/run_all.sh db, or build with -DLARKHOME_BUILD_BENCH=ON first)
# Needs nginx-light and wrk from Debian for the route figures (skipped without them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LARKHOME_BUILD_DIR:-$root/build}"
items="${1:-100000}"
rounds="${2:-100}"
syncs="${3:-3}"
for b in catalogue_store_bench catalogue_bench; do
  [[ -x $build/bench/$b ]] || { echo "db_bench: $build/bench/$b missing (build with -DLARKHOME_BUILD_BENCH=ON)" >&2; exit 1; }
done
bench_server="${LARKHOME_BENCH_SERVER:-$build/server/larkhome-server}"
bench_desktop="$build/desktop/src/tunnel/larkhome_tunnel_bench"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
pgdir="$(mktemp -d /tmp/larkhome-dbbench-pg.XXXXXX)"
chmod 755 "$pgdir"  # the cluster runs as the postgres user
trap 'bench_cleanup; bash "$root/scripts/pg-test-server" stop "$pgdir/pg"; rm -rf "$pgdir"' EXIT
port=$(( 20000 + RANDOM % 20000 ))
dsn="$(bash "$root/scripts/pg-test-server" start "$pgdir/pg" "$port")"
echo "db_bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M') UTC"
quiet() { grep -v -e '慢 SQL' -e 'NOTICE' -e '^\[20' || true; }
echo "-- store alone, SQLite";      "$build/bench/catalogue_store_bench" "$items" "" "$rounds" "$syncs" 2>&1 | quiet
echo "-- store alone, PostgreSQL";  "$build/bench/catalogue_store_bench" "$items" "$dsn" "$rounds" "$syncs" 2>&1 | quiet
echo "-- through the relay, SQLite";     "$build/bench/catalogue_bench" "$items" "" "$rounds" "$syncs"
echo "-- through the relay, PostgreSQL"; "$build/bench/catalogue_bench" "$items" "$dsn" "$rounds" "$syncs"

command -v nginx >/dev/null && command -v wrk >/dev/null && [[ -x $bench_desktop ]] || {
  echo "-- routes skipped (needs nginx-light, wrk and $bench_desktop)"
  exit 0
}
# /api/v1/devices and /api/v1/auth/me beside nginx's static file, runs interleaved; the
# account has one desktop connected (the real tunnel), so the list holds one row.
wrk_rps() { wrk -t2 -c64 -d5s "$@" | awk '/Requests\/sec/ { printf "%.0f", $2 }'; }
work="$pgdir/routes"
mkdir -p "$work/shared"
echo '{"status":"ok"}' >"$work/shared/health.json"
start_nginx "$work" "$work/shared"
for db in SQLite PostgreSQL; do
  run="$work/$db"
  mkdir -p "$run"
  relay_port=$(free_port)
  if [[ $db == SQLite ]]; then
    PORT=$relay_port LISTEN_HOST=127.0.0.1 USE_SQLITE=1 SQLITE_PATH="$run/relay.db" JWT_SECRET=bench \
      MAX_CONNECTIONS_PER_ADDRESS=0 "$bench_server" >"$run/server.log" 2>&1 &
  else
    PORT=$relay_port LISTEN_HOST=127.0.0.1 PG_DSN="$dsn" JWT_SECRET=bench \
      MAX_CONNECTIONS_PER_ADDRESS=0 "$bench_server" >"$run/server.log" 2>&1 &
  fi
  relay_pid=$!
  bench_pids+=("$relay_pid")
  wait_http "http://127.0.0.1:$relay_port/api/health"
  token=$(register_user "$relay_port" "routes$db$$")
  start_desktop "$run" "$work/shared" "$token"
  devices=() me=() static=()
  for i in 1 2 3; do
    static+=("$(wrk_rps "http://127.0.0.1:$nginx_port/health.json")")
    devices+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/devices")")
    me+=("$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/auth/me")")
  done
  echo "-- routes, $db (wrk -t2 -c64 -d5s, requests/s, 3 runs interleaved; load $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  nginx static ${static[*]}; /api/v1/devices ${devices[*]}; /api/v1/auth/me ${me[*]}"
  sm=$(median "${static[@]}")
  for i in 0 1 2; do echo "  run $((i + 1)): devices $(ratio "${devices[$i]}" "${static[$i]}"), me $(ratio "${me[$i]}" "${static[$i]}") of nginx"; done
  echo "  median: devices $(ratio "$(median "${devices[@]}")" "$sm"), me $(ratio "$(median "${me[@]}")" "$sm") of nginx"
  exec {desktop_keep_fd}>&-
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
done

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

# /api/v1/devices and /api/v1/auth/me beside nginx's static file, on the same PostgreSQL.
bash "$root/bench/db_routes_bench.sh" 3 "$dsn"

#!/usr/bin/env bash
# The database benchmarks on both databases: the catalogue store alone and the
# catalogue through the real relay (sync of N items, registrations meanwhile,
# listing p50/p99), on a SQLite file and on a throw-away PostgreSQL.
# Usage: bash bench/db_bench.sh [items=100000] [rounds=100]   (run bench/run_all.sh db, or build first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LARKHOME_BUILD_DIR:-$root/build}"
items="${1:-100000}"
rounds="${2:-100}"
for b in catalogue_store_bench catalogue_bench; do
  [[ -x $build/bench/$b ]] || { echo "db_bench: $build/bench/$b missing (build with -DLARKHOME_BUILD_BENCH=ON)" >&2; exit 1; }
done
pgdir="$(mktemp -d /tmp/larkhome-dbbench-pg.XXXXXX)"
chmod 755 "$pgdir"  # the cluster runs as the postgres user
trap 'bash "$root/scripts/pg-test-server" stop "$pgdir/pg"; rm -rf "$pgdir"' EXIT
port=$(( 20000 + RANDOM % 20000 ))
dsn="$(bash "$root/scripts/pg-test-server" start "$pgdir/pg" "$port")"
quiet() { grep -v -e '慢 SQL' -e 'NOTICE' -e '^\[20' || true; }
echo "-- store alone, SQLite";      "$build/bench/catalogue_store_bench" "$items" "" "$rounds" 2>&1 | quiet
echo "-- store alone, PostgreSQL";  "$build/bench/catalogue_store_bench" "$items" "$dsn" "$rounds" 2>&1 | quiet
echo "-- through the relay, SQLite";     "$build/bench/catalogue_bench" "$items" "" "$rounds"
echo "-- through the relay, PostgreSQL"; "$build/bench/catalogue_bench" "$items" "$dsn" "$rounds"

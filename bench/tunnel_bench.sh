#!/usr/bin/env bash
# Relayed download through the real desktop tunnel beside a direct loopback download of the
# same file, with the desktop's resident memory sampled twice a second.
# Usage: bash bench/tunnel_bench.sh [size-MiB]   (builds with LARKHOME_BUILD_BENCH=ON into build/;
# LARKHOME_BENCH_SERVER may name another relay binary)
# Latest figures: bench/README.md (bench/run_all.sh measures the same path against nginx).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size_mib="${1:-200}"
LARKHOME_JOBS="${LARKHOME_JOBS:-3}" bash "$root/scripts/build" -DLARKHOME_BUILD_BENCH=ON >/dev/null
build="${LARKHOME_BUILD_DIR:-$root/build}"
server="${LARKHOME_BENCH_SERVER:-$build/server/larkhome-server}"
desktop="$build/desktop/src/tunnel/larkhome_tunnel_bench"
work="$(mktemp -d /tmp/lh-tunnel-bench.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/shared"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/shared/big.mp4"
port=$(free_port)
PORT=$port USE_SQLITE=1 SQLITE_PATH="$work/relay.db" JWT_SECRET=bench "$server" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
token=$(curl -fs -X POST -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-123"}' "http://127.0.0.1:$port/api/v1/auth/register" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

mkfifo "$work/keep"
"$desktop" "http://127.0.0.1:$port" "$token" "$work/shared" "$work" <"$work/keep" >"$work/desktop.out" 2>"$work/desktop.log" &
pids+=($!)
exec 3>"$work/keep"
for _ in $(seq 100); do grep -q ready "$work/desktop.out" && break; sleep 0.1; done
sleep 1
id=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/resources" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["items"][0]["id"])')
before=$(grep rss_kib "$work/desktop.out" | tail -1 | cut -d' ' -f2)
lines=$(wc -l <"$work/desktop.out")
for run in 1 2 3; do
  curl -s -o "$work/relayed.bin" -w "relayed run $run: %{size_download} bytes in %{time_total} s = %{speed_download} B/s\n" \
    -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/resources/$id/download"
done
cmp "$work/relayed.bin" "$work/shared/big.mp4" && echo "relayed bytes identical"
peak=$(tail -n +"$lines" "$work/desktop.out" | grep rss_kib | cut -d' ' -f2 | sort -n | tail -1)
echo "desktop RSS: ${before} KiB before, peak ${peak} KiB during the downloads"

hport=$(free_port)
(cd "$work/shared" && exec python3 -m http.server "$hport" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$hport/" && break; sleep 0.1; done
for run in 1 2 3; do
  curl -s -o /dev/null -w "direct run $run: %{size_download} bytes in %{time_total} s = %{speed_download} B/s\n" \
    "http://127.0.0.1:$hport/big.mp4"
done
exec 3>&-

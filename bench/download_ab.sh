#!/usr/bin/env bash
# Relayed downloads of two builds side by side: each build's relay and desktop tunnel run at
# once (idle while the other downloads), and every round takes a set of downloads from one,
# then a set from the other (the order turns every round), each download followed by nginx
# serving the same file, so each ratio has its own yardstick taken a second later. Per set:
# relayed / nginx per download and their median, the rates, the relay's and the desktop's CPU
# time per download (from /proc/<pid>/stat), and the load average. Before the rounds, one
# download per build is compared byte for byte.
# Usage: bash bench/download_ab.sh DIR_A DIR_B [rounds] [per-set] [MiB]
#   each DIR holds `larkhome-server` and `larkhome_tunnel_bench` (copies from two build trees:
#   build/server/larkhome-server, build/desktop/src/tunnel/larkhome_tunnel_bench).
# Pin it to the cores it may use, e.g. `taskset -c 6,7 bash bench/download_ab.sh ...`: every
# process it starts (relays, desktops, nginx, curl) inherits them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ $# -ge 2 ]] || { sed -n '2,14p' "${BASH_SOURCE[0]}" >&2; exit 2; }
declare -A dirs=([A]="$1" [B]="$2")
rounds="${3:-3}" per="${4:-5}" size="${5:-512}"
command -v nginx >/dev/null || { echo "needs nginx: apt-get install nginx-light" >&2; exit 1; }
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/lh-download-ab.XXXXXX)"
trap 'bench_cleanup; rm -rf "$work"' EXIT
mkdir -p "$work/shared"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/shared/file.mp4"
echo '{"status":"ok"}' >"$work/shared/health.json"
want=$(sha256sum "$work/shared/file.mp4" | cut -d' ' -f1)

declare -A port token id rpid dpid
for s in A B; do
  mkdir -p "$work/$s"
  # shellcheck disable=SC2034  # read by start_relay and start_desktop (bench/lib.sh)
  bench_server="${dirs[$s]}/larkhome-server" bench_desktop="${dirs[$s]}/larkhome_tunnel_bench"
  start_relay "$work/$s"
  token[$s]=$(register_user "$relay_port" bench)
  start_desktop "$work/$s" "$work/shared" "${token[$s]}"
  port[$s]=$relay_port rpid[$s]=$relay_pid dpid[$s]=$desktop_pid
  for _ in $(seq 100); do
    id[$s]=$(curl -fs -H "Authorization: Bearer ${token[$s]}" "http://127.0.0.1:$relay_port/api/v1/resources" |
      python3 -c 'import json, sys
print(next((i["id"] for i in json.load(sys.stdin)["items"] if i["name"] == "file.mp4"), ""))')
    [[ -n ${id[$s]} ]] && break
    sleep 0.1
  done
  got=$(curl -s --max-time 300 -H "Authorization: Bearer ${token[$s]}" \
    "http://127.0.0.1:$relay_port/api/v1/resources/${id[$s]}/download" | sha256sum | cut -d' ' -f1)
  echo "$s: ${dirs[$s]} (relay $relay_pid, desktop $desktop_pid), $([[ $got == "$want" ]] && echo byte-exact || echo "SHA-256 MISMATCH")"
done
start_nginx "$work" "$work/shared"
echo "$size MiB, $rounds rounds of $per downloads per build, $(nproc) cores, $(date -u '+%F %H:%M') UTC"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  order=(A B)
  ((round % 2 == 1)) || order=(B A)
  for s in "${order[@]}"; do
    ratios=() rel=() dir=()
    r0=$(ticks "${rpid[$s]}") d0=$(ticks "${dpid[$s]}")
    for _ in $(seq "$per"); do
      a=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' -H "Authorization: Bearer ${token[$s]}" \
        "http://127.0.0.1:${port[$s]}/api/v1/resources/${id[$s]}/download")
      b=$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/file.mp4")
      rel+=("$(awk -v v="$a" 'BEGIN { printf "%.0f", v / 1e6 }')")
      dir+=("$(awk -v v="$b" 'BEGIN { printf "%.0f", v / 1e6 }')")
      ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')")
    done
    r1=$(ticks "${rpid[$s]}") d1=$(ticks "${dpid[$s]}")
    cpu() { awk -v t="$1" -v hz="$hz" -v n="$per" 'BEGIN { printf "%.0f", 1000 * t / hz / n }'; }
    echo "round $round $s: ${ratios[*]} % (median $(median "${ratios[@]}") %); relayed ${rel[*]} MB/s," \
      "nginx ${dir[*]} MB/s; CPU per download: relay $(cpu $((r1 - r0))) ms, desktop $(cpu $((d1 - d0))) ms;" \
      "load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done

#!/usr/bin/env bash
# Runs every benchmark and prints each figure beside its yardstick (loopback only):
#   codec      Base64 and one 64 KiB chunk written and read, glibc's allocator as is and tuned
#   scanner    the desktop scanner against `find -printf '%s %T@ %p'` on 100,000 files, warm cache
#   download   relayed (phone -> real relay -> real desktop tunnel) against nginx serving the same
#              file; curl as the one client, 1 / 64 / 512 MiB, runs interleaved, SHA-256 checked,
#              relay and desktop resident memory before / peak / after
#   streams    50 / 200 / 500 concurrent ranged streams through the relay
#   routes     wrk against /api/health and a guarded route, and against nginx's static file
#   tunnels    10,000 idle tunnels: relay memory per 1,000, /api/health p99
#   db         bench/db_bench* when present (catalogue sync, listing)
# Usage: bash bench/run_all.sh [section...]   (default: all; builds with LARKHOME_BUILD_BENCH=ON)
# Environment: LARKHOME_BENCH_RUNS (download runs per size, default 3), LARKHOME_BENCH_SIZES
# (download sizes in MiB, default "1 64 512"), LARKHOME_BENCH_TUNNELS
# (default 10000), LARKHOME_BENCH_SERVER (another relay binary).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sections=("$@")
[[ ${#sections[@]} -gt 0 ]] || sections=(codec scanner download streams routes tunnels db)
wants() { local s; for s in "${sections[@]}"; do [[ $s == "$1" ]] && return 0; done; return 1; }

command -v nginx >/dev/null && command -v wrk >/dev/null || {
  echo "needs nginx and wrk from Debian: apt-get install nginx-light wrk" >&2
  exit 1
}
LARKHOME_JOBS="${LARKHOME_JOBS:-3}" bash "$root/scripts/build" -DLARKHOME_BUILD_BENCH=ON >/dev/null
build="${LARKHOME_BUILD_DIR:-$root/build}"
bench_server="${LARKHOME_BENCH_SERVER:-$build/server/larkhome-server}"
bench_desktop="$build/desktop/src/tunnel/larkhome_tunnel_bench"
runs="${LARKHOME_BENCH_RUNS:-3}"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/lh-bench.XXXXXX)"
# Downloads land in memory, so the disk does not bound either side.
got="$(mktemp /dev/shm/lh-bench-download.XXXXXX)"
trap 'peak_stop; bench_cleanup; rm -rf "$work" "$got"' EXIT
summary=()
note() { summary+=("$1"); echo "  => $1"; }

echo "Larkhome benchmarks: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M') UTC"

if wants codec; then
  echo "== codec (Google Benchmark, 64 KiB chunks)"
  for mode in 0 1; do
    LARKHOME_BENCH_TUNE_ALLOCATOR=$mode "$build/bench/codec_bench" --benchmark_min_time=0.5 \
      --benchmark_filter='Base64.*/65536|StreamData|RoundTrip' --benchmark_format=csv 2>/dev/null >"$work/codec$mode.csv"
  done
  python3 - "$work/codec0.csv" "$work/codec1.csv" <<'PY'
import csv, sys
rows = [{r["name"]: r for r in csv.DictReader(l for l in open(p) if "," in l)} for p in sys.argv[1:]]
print(f"  {'benchmark':46} {'glibc defaults':>16} {'tuned allocator':>16}")
for name in rows[0]:
    cells = [f"{float(r[name]['bytes_per_second']) / 1e9:6.2f} GB/s" if name in r else "-" for r in rows]
    print(f"  {name:46} {cells[0]:>16} {cells[1]:>16}")
PY
  enc=$(awk -F, '/BM_Base64Encode\/65536/ { printf "%.2f", $6 / 1e9 }' "$work/codec1.csv")
  dec=$(awk -F, '/BM_Base64Decode\/65536/ { printf "%.2f", $6 / 1e9 }' "$work/codec1.csv")
  note "Base64 encode $enc GB/s, decode $dec GB/s (64 KiB)"
fi

if wants scanner; then
  echo "== scanner against find -printf (100,000 files, warm cache, 5 interleaved runs)"
  scan_bin="$build/desktop/src/larkhome_scan_bench"
  "$scan_bin" create "$work/tree" 100000 >/dev/null
  find "$work/tree" -type f -printf '%s %T@ %p\n' >/dev/null
  f=() s=()
  for run in 1 2 3 4 5; do
    start=$(date +%s.%N)
    find "$work/tree" -type f -printf '%s %T@ %p\n' >/dev/null
    f+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')")
    s+=("$("$scan_bin" scan "$work/tree" 1 | awk '{ print $7 }')")
  done
  fm=$(median "${f[@]}") sm=$(median "${s[@]}")
  echo "  find -printf: ${f[*]} s; scanner: ${s[*]} s"
  note "scanner $(ratio "$fm" "$sm") of find -printf's rate (median ${sm} s against ${fm} s)"
  rm -rf "$work/tree"
fi

relay_up=0
if wants download || wants streams || wants routes; then
  echo "== starting the relay, the desktop tunnel and nginx"
  mkdir -p "$work/run" "$work/shared"
  for size in 1 64 512; do head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/shared/file$size.mp4"; done
  echo '{"status":"ok"}' >"$work/shared/health.json"
  start_relay "$work/run"
  token=$(register_user "$relay_port" bench)
  start_desktop "$work/run" "$work/shared" "$token"
  start_nginx "$work/run" "$work/shared"
  declare -A ids
  for i in $(seq 100); do
    listing=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/resources?page_size=100")
    n=$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["items"]))' "$listing")
    [[ $n -ge 3 ]] && break
    sleep 0.1
  done
  while read -r name id; do ids[$name]=$id; done < <(python3 -c '
import json, sys
for item in json.loads(sys.argv[1])["items"]: print(item["name"], item["id"])' "$listing")
  relay_up=1
  echo "  relay :$relay_port (pid $relay_pid), desktop pid $desktop_pid, nginx :$nginx_port"
fi

if wants download; then
  echo "== download: relayed against direct (curl, $runs interleaved runs per size, 5x for 1 MiB)"
  for size in ${LARKHOME_BENCH_SIZES:-1 64 512}; do
    file="file$size.mp4"
    want=$(sha256sum "$work/shared/$file" | cut -d' ' -f1)
    r_before=$(rss_kib "$relay_pid") d_before=$(rss_kib "$desktop_pid")
    peak_start "$relay_pid" "$work/relay.peak"
    peak_start "$desktop_pid" "$work/desktop.peak"
    # Timed runs go to /dev/null (writing 512 MiB anywhere bounds curl below nginx's rate); one
    # more download per side and size is kept and its SHA-256 compared.
    rel=() dir=() bad=0 n=$runs
    [[ $size -gt 1 ]] || n=$((runs * 5))  # short runs: more of them for a steady median
    for run in $(seq "$n"); do
      rel+=("$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' -H "Authorization: Bearer $token" \
        "http://127.0.0.1:$relay_port/api/v1/resources/${ids[$file]}/download")")
      dir+=("$(curl -s --max-time 300 -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/$file")")
    done
    curl -s --max-time 300 -o "$got" -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$relay_port/api/v1/resources/${ids[$file]}/download"
    [[ $(sha256sum "$got" | cut -d' ' -f1) == "$want" ]] || bad=$((bad + 1))
    curl -s --max-time 300 -o "$got" "http://127.0.0.1:$nginx_port/$file"
    [[ $(sha256sum "$got" | cut -d' ' -f1) == "$want" ]] || bad=$((bad + 1))
    peak_stop
    sleep 1
    : >"$got"
    rmb=$(median "${rel[@]}") dmb=$(median "${dir[@]}")
    # Each relayed run against the nginx run right after it: the machine's load moves both alike.
    pairs=()
    for i in "${!rel[@]}"; do pairs+=("$(awk -v a="${rel[$i]}" -v b="${dir[$i]}" 'BEGIN { printf "%.1f", 100 * a / b }')"); done
    echo "           relayed / nginx per run: ${pairs[*]} % (median $(median "${pairs[@]}") %), load average $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %4s MiB: relayed %s MB/s, direct %s MB/s (runs: %s / %s), %s\n' "$size" \
      "$(awk -v v="$rmb" 'BEGIN { printf "%.0f", v / 1e6 }')" "$(awk -v v="$dmb" 'BEGIN { printf "%.0f", v / 1e6 }')" \
      "$(printf '%s ' "${rel[@]}" | awk '{ for (i = 1; i <= NF; i++) printf "%s%.0f", (i > 1 ? "," : ""), $i / 1e6 }')" \
      "$(printf '%s ' "${dir[@]}" | awk '{ for (i = 1; i <= NF; i++) printf "%s%.0f", (i > 1 ? "," : ""), $i / 1e6 }')" \
      "$([[ $bad -eq 0 ]] && echo "SHA-256 match" || echo "$bad SHA-256 MISMATCHES")"
    echo "           relay RSS $(mib "$r_before") / $(mib "$(cat "$work/relay.peak")") / $(mib "$(rss_kib "$relay_pid")") MiB," \
      "desktop RSS $(mib "$d_before") / $(mib "$(cat "$work/desktop.peak")") / $(mib "$(rss_kib "$desktop_pid")") MiB (before / peak / after)"
    note "relayed download $size MiB: $(ratio "$rmb" "$dmb") of nginx direct$([[ $bad -eq 0 ]] || echo ", $bad hash mismatches")"
  done
fi

if wants streams; then
  echo "== concurrent ranged streams (1 MiB each, from the 64 MiB file)"
  for n in 50 200 500; do
    peak_start "$relay_pid" "$work/relay.peak"
    peak_start "$desktop_pid" "$work/desktop.peak"
    line=$("$build/bench/stream_load_bench" "$relay_port" "$token" "${ids[file64.mp4]}" "$work/shared/file64.mp4" \
      "$n" 1024 120 || true)
    peak_stop
    sleep 2
    echo "  $line"
    echo "           peak RSS: relay $(mib "$(cat "$work/relay.peak")") MiB, desktop $(mib "$(cat "$work/desktop.peak")") MiB;" \
      "2 s later: relay $(mib "$(rss_kib "$relay_pid")") MiB, desktop $(mib "$(rss_kib "$desktop_pid")") MiB"
    note "$n streams: $(sed -E 's/^streams [^:]*: //; s/; [0-9.]+ s, .*//; s/ \([0-9]+ got a byte\)//' <<<"$line"); desktop peak $(mib "$(cat "$work/desktop.peak")") MiB"
  done
fi

if wants routes; then
  echo "== routes: wrk -t2 -c64 -d5s (requests per second)"
  wrk_rps() { wrk -t2 -c64 -d5s "$@" | awk '/Requests\/sec/ { printf "%.0f", $2 }'; }
  static=$(wrk_rps "http://127.0.0.1:$nginx_port/health.json")
  health=$(wrk_rps "http://127.0.0.1:$relay_port/api/health")
  guarded=$(wrk_rps -H "Authorization: Bearer $token" "http://127.0.0.1:$relay_port/api/v1/auth/me")
  static2=$(wrk_rps "http://127.0.0.1:$nginx_port/health.json")
  sm=$(median "$static" "$static2")
  echo "  nginx static $static / $static2, /api/health $health, /api/v1/auth/me (guarded) $guarded"
  note "routes: /api/health $(ratio "$health" "$sm"), guarded /api/v1/auth/me $(ratio "$guarded" "$sm") of nginx static"
fi

if [[ $relay_up == 1 ]]; then
  exec {desktop_keep_fd}>&-
  bench_cleanup
  bench_pids=()
fi

if wants tunnels; then
  tunnels="${LARKHOME_BENCH_TUNNELS:-10000}"
  echo "== $tunnels idle tunnels on a fresh relay"
  ulimit -n "$(ulimit -Hn)"
  mkdir -p "$work/idle"
  start_relay "$work/idle"
  token=$(register_user "$relay_port" idle)
  line=$("$build/bench/idle_tunnels_bench" "$relay_port" "$token" "$tunnels" "$relay_pid" 2000 180 || true)
  echo "  $line"
  note "$(sed -E 's/ \(([0-9]+) refused.*RSS [^=]*= / (\1 refused): /; s/ \([0-9]+ answers.*//' <<<"$line")"
  bench_cleanup
  bench_pids=()
fi

if wants db; then
  found=0
  for b in "$root"/bench/db_bench*.sh "$build"/bench/db_bench*; do
    [[ -f $b ]] || continue
    found=1
    echo "== $(basename "$b")"
    if [[ $b == *.sh ]]; then bash "$b"; elif [[ -x $b ]]; then "$b"; fi
  done
  [[ $found == 1 ]] || echo "== db: no bench/db_bench* here"
fi

echo
echo "Summary"
for line in "${summary[@]}"; do echo "  $line"; done

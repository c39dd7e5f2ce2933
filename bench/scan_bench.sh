#!/usr/bin/env bash
# Scan rate of the desktop scanner against `find` on the same tree of 100,000 small files.
# Usage: bash bench/scan_bench.sh [files] [runs]   (builds with LARKHOME_BUILD_BENCH=ON into build/)
# Warm cache; the runs interleave one `find -printf '%s %T@ %p\n'` (size, time and path, as the
# scanner reads them) with one scan, and the medians (with their ranges) and the scanner's share
# of find's rate come last. LARKHOME_SKIP_BUILD=1 uses the built program as it is.
# Latest figures: bench/README.md (bench/run_all.sh runs the same comparison).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="${1:-100000}"
runs="${2:-7}"
if [ "${LARKHOME_SKIP_BUILD:-0}" != 1 ]; then
  LARKHOME_JOBS="${LARKHOME_JOBS:-3}" LARKHOME_TARGETS=larkhome_scan_bench \
    bash "$root/scripts/build" -DLARKHOME_BUILD_BENCH=ON >/dev/null
fi
bin="${LARKHOME_BUILD_DIR:-$root/build}/desktop/src/larkhome_scan_bench"
tree="$(mktemp -d /tmp/lh-scan-bench.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
"$bin" create "$tree" "$files"
# Warm the cache once so both tools read the same cached metadata.
find "$tree" -type f -printf '%s %T@ %p\n' >/dev/null
"$bin" scan "$tree" 1 >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
find_times=()
scan_times=()
for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  n=$(find "$tree" -type f -printf '%s %T@ %p\n' | wc -l)
  end=$(date +%s.%N)
  find_times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')")
  line=$("$bin" scan "$tree" 1)
  scan_times+=("$(awk '{ print $7 }' <<<"$line")")
  echo "run $run: find $n files in ${find_times[-1]} s; $line"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
fm=$(median "${find_times[@]}")
sm=$(median "${scan_times[@]}")
echo "find median ${fm} s; scan median ${sm} s"
awk -v f="${fm%% *}" -v s="${sm%% *}" 'BEGIN { printf "scanner / find: %.0f%% of find'"'"'s rate (medians)\n", 100 * f / s }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Scan rate of the desktop scanner against `find` on the same tree of 100,000 small files.
# Usage: bash bench/scan_bench.sh [files]   (builds with LARKHOME_BUILD_BENCH=ON into build/)
# Latest figures: bench/README.md (bench/run_all.sh runs the same comparison).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="${1:-100000}"
LARKHOME_JOBS="${LARKHOME_JOBS:-3}" bash "$root/scripts/build" -DLARKHOME_BUILD_BENCH=ON >/dev/null
bin="${LARKHOME_BUILD_DIR:-$root/build}/desktop/src/larkhome_scan_bench"
tree="$(mktemp -d /tmp/lh-scan-bench.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
"$bin" create "$tree" "$files"
# Warm the cache once so both tools read the same cached metadata.
find "$tree" -type f >/dev/null
for run in 1 2 3; do
  start=$(date +%s.%N)
  n=$(find "$tree" -type f | wc -l)
  end=$(date +%s.%N)
  awk -v n="$n" -v s="$start" -v e="$end" -v r="$run" \
    'BEGIN { printf "find run %d: %d files in %.3f s = %.0f files/s\n", r, n, e - s, n / (e - s) }'
done
for run in 1 2 3; do
  start=$(date +%s.%N)
  n=$(find "$tree" -type f -printf '%s %T@ %p\n' | wc -l)
  end=$(date +%s.%N)
  awk -v n="$n" -v s="$start" -v e="$end" -v r="$run" \
    'BEGIN { printf "find -printf size,mtime run %d: %d files in %.3f s = %.0f files/s\n", r, n, e - s, n / (e - s) }'
done
"$bin" scan "$tree" 3

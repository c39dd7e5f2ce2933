#!/usr/bin/env bash
# Scan rate of the desktop scanner against `find` on the same tree of 100,000 small files.
# Usage: bash bench/scan_bench.sh [files]   (builds with LARKHOME_BUILD_BENCH=ON into build/)
#
# Last figures (8-core shared machine, load average about 7, warm cache, 100,000 files in
# 1,100 folders): scanner 0.69-0.85 s (118k-145k files/s); `find -type f` 0.09-0.11 s (needs no
# stat thanks to d_type); `find -printf '%s %T@ %p'` (a stat per file, like the scanner)
# 0.37-0.47 s. The rest of the scanner's time is the per-file record: MD5 id, UTF-8 checks, strings.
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

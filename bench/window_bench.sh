#!/usr/bin/env bash
# The desktop window's start-up and idle cost, under Xvfb with a throw-away HOME:
#  - start-up: spawn -> window mapped (seen from outside with xdotool) and the program's own
#    "window first painted N ms after start" line; median of RUNS starts;
#  - idle: CPU time and context switches (wake-ups) of the whole process over IDLE seconds
#    with the window open and nothing moving.
#   bash bench/window_bench.sh [RUNS=10] [IDLE=30]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-10}"
idle="${2:-30}"
app="${LARKHOME_BUILD_DIR:-$root/build}/desktop/src/ui/larkhome_tovu"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.larkhome" "$work/run"
chmod 700 "$work/run"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{\n  "server_url": "http://127.0.0.1:%s",\n  "language": "zh"\n}\n' "$port" \
  > "$work/home/.larkhome/desktop_config.json"

HOME="$work/home" XDG_RUNTIME_DIR="$work/run" SDL_AUDIODRIVER=dummy APP="$app" RUNS="$runs" IDLE="$idle" \
  xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  median() { sort -n | awk "{a[NR]=\$1} END {print a[int((NR+1)/2)]}"; }
  cd "$HOME"
  for i in $(seq "$RUNS"); do
    t0=$(date +%s%N)
    "$APP" 2>"$HOME/log.$i" & pid=$!
    until xdotool search --onlyvisible --name "^Quillnest$" >/dev/null 2>&1; do sleep 0.005; done
    echo $(( ($(date +%s%N) - t0) / 1000000 )) >> "$HOME/mapped"
    for _ in $(seq 200); do grep -q "first painted" "$HOME/log.$i" && break; sleep 0.01; done
    grep -o "first painted [0-9]* ms" "$HOME/log.$i" | grep -o "[0-9]*" >> "$HOME/painted" || true
    kill -TERM $pid; wait $pid
  done
  echo "start-up to window mapped (ms):   $(tr "\n" " " < "$HOME/mapped")-> median $(median < "$HOME/mapped")"
  echo "main() to first paint (ms):       $(tr "\n" " " < "$HOME/painted")-> median $(median < "$HOME/painted")"

  "$APP" 2>/dev/null & pid=$!
  until xdotool search --onlyvisible --name "^Quillnest$" >/dev/null 2>&1; do sleep 0.01; done
  sleep 5
  hz=$(getconf CLK_TCK)
  cpu() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
  switches() { cat /proc/$pid/task/*/status | awk "/^(non)?voluntary_ctxt_switches/ {s += \$2} END {print s}"; }
  c0=$(cpu); s0=$(switches); sleep "$IDLE"; c1=$(cpu); s1=$(switches)
  echo "idle ${IDLE} s: CPU $(awk "BEGIN {printf \"%.2f\", 100 * ($c1 - $c0) / $hz / $IDLE}")% of a core, $(( (s1 - s0) / IDLE )) context switches/s (all threads: $(ls /proc/$pid/task | wc -l))"
  kill -TERM $pid; wait $pid
'

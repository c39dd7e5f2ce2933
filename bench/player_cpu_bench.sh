#!/usr/bin/env bash
# CPU of the real desktop program under Xvfb (a) while a track plays with the now-playing
# view open, so the record turns on every animation frame, and (b) with the view closed and
# playback paused. Prints the share of one core and the main thread's wake-ups per second.
#   bash bench/player_cpu_bench.sh [seconds per phase, default 10]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-10}"
app="${LARKHOME_BUILD_DIR:-$root/build}/desktop/src/ui/larkhome_tovu"
[ -x "$app" ] || { echo "build larkhome_tovu first (scripts/build)" >&2; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.larkhome" "$home/Larkhome/Music/Bench"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '{"server_url": "http://127.0.0.1:%s", "language": "en"}\n' "$port" > "$home/.larkhome/desktop_config.json"
for i in 1 2; do
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=$((330 * i)):duration=120" "$home/Larkhome/Music/Bench/Track $i.mp3"
done
cat > "$home/measure.sh" <<'SH'
# measure PID SECONDS -> "cpu% wakeups/s" from /proc (utime+stime ticks, voluntary switches).
measure() {
  local pid=$1 secs=$2 hz; hz=$(getconf CLK_TCK)
  read -r t0 < <(awk '{print $14+$15}' /proc/$pid/stat)
  local w0; w0=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/task/$pid/status)
  sleep "$secs"
  read -r t1 < <(awk '{print $14+$15}' /proc/$pid/stat)
  local w1; w1=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/task/$pid/status)
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" -v w0="$w0" -v w1="$w1" \
    'BEGIN { printf "%.1f%% of one core, main thread %.1f wake-ups/s\n", 100*(b-a)/hz/s, (w1-w0)/s }'
}
SH
HOME="$home" XDG_RUNTIME_DIR="$home" SDL_AUDIODRIVER=dummy xvfb-run -a -s "-screen 0 1920x1080x24" \
  bash -c ". '$home/measure.sh'; cd '$home'; '$app' & pid=\$!
    for _ in \$(seq 100); do xwininfo -name Quillnest >/dev/null 2>&1 && break; sleep 0.1; done
    win=\$(xdotool search --sync --onlyvisible --name '^Quillnest$' | head -1)
    # Window-relative press: move there (absolute), settle, press.
    press() { eval \$(xdotool getwindowgeometry --shell \$win); xdotool mousemove \$((X + \$1)) \$((Y + \$2)); sleep 0.2; xdotool click 1; }
    # Play the library from the bar, open the view from the track info; retried while the
    # first scan has not found the tracks yet (the record then does not turn).
    for _ in 1 2 3 4 5 6; do
      sleep 2
      press 596 728
      sleep 0.5
      press 150 740
      sleep 1
      w0=\$(awk '/^voluntary_ctxt_switches/ {print \$2}' /proc/\$pid/task/\$pid/status); sleep 1
      w1=\$(awk '/^voluntary_ctxt_switches/ {print \$2}' /proc/\$pid/task/\$pid/status)
      [ \$((w1 - w0)) -gt 40 ] && break
      xdotool key --window \$win Escape
    done
    echo \"record turning, view open:  \$(measure \$pid $secs)\"
    xdotool key --window \$win Escape        # close the view
    sleep 0.5
    press 596 728   # pause
    sleep 2
    echo \"view closed, paused:        \$(measure \$pid $secs)\"
    kill -TERM \$pid; wait \$pid"

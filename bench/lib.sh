# Helpers of the benchmark scripts (sourced, not run): ports, the relay, the desktop, nginx,
# memory samples. Every process started here is recorded in `bench_pids` and ended by
# bench_cleanup, which the sourcing script puts in its EXIT trap.
bench_pids=()

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (at most 10 s) until `curl` gets an answer from the URL.
wait_http() {
  local i
  for i in $(seq 100); do curl -fs -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2
  return 1
}

# Resident memory of a process in KiB (0 once it is gone); no process started per sample.
rss_kib() {
  local k v _
  if [[ -r /proc/$1/status ]]; then
    while read -r k v _; do [[ $k == VmRSS: ]] && { echo "$v"; return; }; done <"/proc/$1/status"
  fi
  echo 0
}

# Background sampler: writes the peak resident memory (KiB) of `pid` to `file` when it gets
# TERM (use peak_stop) or the process ends. Usage: peak_start pid file; ...; peak_stop
peak_sampler_pids=()
peak_start() {
  (
    pid=$1 out=$2 peak=0
    trap 'echo "$peak" >"$out"; exit 0' TERM
    while [[ -d /proc/$pid ]]; do
      while read -r k v _; do
        if [[ $k == VmRSS: ]]; then ((v > peak)) && peak=$v; break; fi
      done <"/proc/$pid/status" 2>/dev/null
      sleep 0.05 & wait $!
    done
    echo "$peak" >"$out"
  ) &
  peak_sampler_pids+=($!)
}
peak_stop() {
  local p
  for p in "${peak_sampler_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  peak_sampler_pids=()
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Starts the relay on SQLite in `dir`; sets relay_pid and relay_port. Every load client here comes
# from 127.0.0.1 and signs in as one account (up to 5,000 streams at once), so the per-address and
# per-account connection caps are lifted.
start_relay() {
  local dir=$1
  relay_port=$(free_port)
  PORT=$relay_port LISTEN_HOST=127.0.0.1 USE_SQLITE=1 SQLITE_PATH="$dir/relay.db" JWT_SECRET=bench \
    MAX_CONNECTIONS_PER_ADDRESS=0 MAX_CONNECTIONS_PER_ACCOUNT=0 \
    "$bench_server" >"$dir/server.log" 2>&1 &
  relay_pid=$!
  bench_pids+=("$relay_pid")
  wait_http "http://127.0.0.1:$relay_port/api/health"
}

# Registers a user on the relay and prints its token.
register_user() {
  curl -fs -X POST -H 'Content-Type: application/json' -d "{\"username\":\"$2\",\"password\":\"bench-123\"}" \
    "http://127.0.0.1:$1/api/v1/auth/register" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

# Starts the real desktop tunnel sharing `shared` with the relay; sets desktop_pid. It runs
# until the file descriptor opened on its input (desktop_keep_fd) is closed.
start_desktop() {
  local dir=$1 shared=$2 token=$3 i
  mkfifo "$dir/desktop.keep"
  "$bench_desktop" "http://127.0.0.1:$relay_port" "$token" "$shared" "$dir" \
    <"$dir/desktop.keep" >"$dir/desktop.out" 2>"$dir/desktop.log" &
  desktop_pid=$!
  bench_pids+=("$desktop_pid")
  exec {desktop_keep_fd}>"$dir/desktop.keep"
  for i in $(seq 200); do grep -q ready "$dir/desktop.out" && return 0; sleep 0.1; done
  echo "desktop did not connect; log:" >&2
  cat "$dir/desktop.log" >&2
  return 1
}

# Starts nginx from Debian serving `root` (which holds health.json) on loopback; sets nginx_port.
start_nginx() {
  local dir=$1 root=$2
  nginx_port=$(free_port)
  mkdir -p "$dir/nginx/logs"
  cat >"$dir/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx/body;
  types { video/mp4 mp4; application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
  bench_pids+=($!)
  wait_http "http://127.0.0.1:$nginx_port/health.json"
}

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "n/a" }'; }

#!/usr/bin/env bash
# A phone that pauses: the real relay and the real desktop tunnel on loopback; one phone
# downloads a file and stops reading several times during it (as a media player with a full
# buffer does), while a second phone of the same desktop downloads another file again and again.
# Per file size: whether the paused phone got every byte (SHA-256), how far it got, the second
# phone's rate alone (median of 5) and during the pauses (median, range), the relay's resident
# memory (peak, and at the end of each pause) and the load average.
# Usage: bash bench/paused_phone_bench.sh DIR [sizes in MiB, "64 512"] [pause s, 25] [pauses, 3]
#   DIR holds `larkhome-server` and `larkhome_tunnel_bench` (copies from one build tree:
#   build/server/larkhome-server, build/desktop/src/tunnel/larkhome_tunnel_bench).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ $# -ge 1 ]] || { sed -n '2,11p' "${BASH_SOURCE[0]}" >&2; exit 2; }
dir="$(cd "$1" && pwd)" sizes="${2:-64 512}" pause="${3:-25}" pauses="${4:-3}"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/lh-paused.XXXXXX)"
trap 'bench_cleanup; rm -rf "$work"' EXIT
mkdir -p "$work/shared"
for size in $sizes; do head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/shared/paused-$size.mp4"; done
head -c "$((128 * 1024 * 1024))" /dev/urandom >"$work/shared/other.mp4"

# shellcheck disable=SC2034  # read by start_relay and start_desktop (bench/lib.sh)
bench_server="$dir/larkhome-server" bench_desktop="$dir/larkhome_tunnel_bench"
start_relay "$work"
token=$(register_user "$relay_port" bench)
start_desktop "$work" "$work/shared" "$token"
echo "$dir: relay $relay_pid, desktop $desktop_pid; $(nproc) cores, $(date -u '+%F %H:%M') UTC"

python3 - "$relay_port" "$token" "$relay_pid" "$work/shared" "$sizes" "$pause" "$pauses" <<'PY'
import hashlib, json, os, socket, statistics, subprocess, sys, threading, time, urllib.request

port, token, relay_pid, shared = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sizes, pause, pauses = [int(s) for s in sys.argv[5].split()], float(sys.argv[6]), int(sys.argv[7])
base = f"http://127.0.0.1:{port}"

def ids():
    for _ in range(300):
        req = urllib.request.Request(base + "/api/v1/resources?page_size=500",
                                     headers={"Authorization": "Bearer " + token})
        items = json.load(urllib.request.urlopen(req))["items"]
        names = {i["name"]: i["id"] for i in items}
        if "other.mp4" in names and all(f"paused-{s}.mp4" in names for s in sizes):
            return names
        time.sleep(0.1)
    sys.exit("catalogue not stored")

def rss_mib():
    with open(f"/proc/{relay_pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

def other_rate(rid):
    """One download of the second phone's file: MB/s."""
    out = subprocess.run(["curl", "-s", "--max-time", "600", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                          "-H", "Authorization: Bearer " + token, f"{base}/api/v1/resources/{rid}/download"],
                         capture_output=True, text=True).stdout.split()
    return float(out[0]) / 1e6 if out and int(out[1]) == 128 * 1024 * 1024 else 0.0

names = ids()
alone = [other_rate(names["other.mp4"]) for _ in range(5)]
print(f"second phone alone, 128 MiB: median {statistics.median(alone):.0f} MB/s "
      f"(range {min(alone):.0f}-{max(alone):.0f}); relay {rss_mib():.1f} MiB; load {load()}")

for size in sizes:
    total = size * 1024 * 1024
    with open(f"{shared}/paused-{size}.mp4", "rb") as f:
        want = hashlib.file_digest(f, "sha256").hexdigest()
    paused, done = threading.Event(), threading.Event()
    result = {}

    def phone():
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(f"GET /api/v1/resources/{names[f'paused-{size}.mp4']}/download HTTP/1.1\r\nHost: relay\r\n"
                  f"Authorization: Bearer {token}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = s.recv(65536)
            if not piece:
                break
            head += piece
        head, _, body = head.partition(b"\r\n\r\n")
        digest, got = hashlib.sha256(body), len(body)
        marks = [total * (i + 1) // (pauses + 1) for i in range(pauses)]
        start = time.monotonic()
        while got < total:
            if marks and got >= marks[0]:
                marks.pop(0)
                paused.set()
                time.sleep(pause)  # the phone's pause: it reads nothing meanwhile
                paused.clear()
            piece = s.recv(1 << 20)
            if not piece:
                break
            digest.update(piece)
            got += len(piece)
        result.update(got=got, exact=digest.hexdigest() == want and got == total,
                      seconds=time.monotonic() - start - pause * pauses)
        s.close()
        done.set()

    peak, at_pause_end = [0.0], []
    def sampler():
        was = False
        while not done.is_set():
            now = rss_mib()
            peak[0] = max(peak[0], now)
            if was and not paused.is_set():
                at_pause_end.append(now)
            was = paused.is_set()
            time.sleep(0.05)
    threads = [threading.Thread(target=phone), threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    during = []
    while not done.is_set():
        if paused.wait(0.1) and not done.is_set():
            rate = other_rate(names["other.mp4"])
            if paused.is_set():
                during.append(rate)  # a download that ended after the pause does not count
    for t in threads:
        t.join()
    verdict = "every byte (SHA-256 equal)" if result["exact"] else f"CUT OR DAMAGED at {result['got']} of {total} bytes"
    reading = total / result["seconds"] / 1e6 if result["exact"] and result["seconds"] > 0 else 0
    rates = (f"median {statistics.median(during):.0f} MB/s (range {min(during):.0f}-{max(during):.0f}, "
             f"{len(during)} downloads, {100 * statistics.median(during) / statistics.median(alone):.0f}% of alone)"
             if during else "no download finished within a pause")
    print(f"{size} MiB, {pauses} pauses of {pause:.0f} s: {verdict}; reading {reading:.0f} MB/s outside the pauses; "
          f"second phone during the pauses: {rates}; relay peak {peak[0]:.1f} MiB, at the pauses' ends "
          f"{', '.join(f'{m:.1f}' for m in at_pause_end)} MiB; load {load()}")
PY

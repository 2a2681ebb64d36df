#!/usr/bin/env bash
# A plain CONNECT tunnel carrying a 64 MiB download, through the proxy and
# directly, side by side in one run (rounds alternate): curl fetches a 64 MiB
# file over TLS from nginx on 127.0.0.1 (a port other than 443, so the proxy
# tunnels it without decrypting). Prints the best and the median speed of
# each, the proxy's rate as a ratio of the direct one, and the CPU time the
# proxy process spent per GiB tunnelled (user + system, from /proc/<pid>/stat
# before and after the tunnelled downloads). Only a whole 64 MiB answer of
# status 200 counts: anything else prints that and no rate.
# Needs nginx, curl, openssl and python3 (scripts/bench installs them) and a
# release build of orlinth.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
rounds=${BENCH_TUNNEL_ROUNDS:-5}

bench_require_tools nginx curl openssl python3
bench_require_programs "$orlinth"

bench_workspace

# --- origin: nginx over TLS with a 64 MiB file
size=$((64 * 1024 * 1024))
mkdir -p "$work/www"
head -c "$size" /dev/urandom > "$work/www/64m.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/origin.key" -out "$work/origin.pem" 2>/dev/null
https_port=$(free_port)
start_nginx 1 "  sendfile on;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    root $work/www;
  }" "$https_port"

# --- orlinth, headless, with its default configuration in a home of its own
orlinth_port=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  DBUS_SESSION_BUS_ADDRESS=disabled: "$orlinth" --headless --port "$orlinth_port" > "$work/events.jsonl" 2>/dev/null &
orlinth_pid=$!
pids+=($orlinth_pid)
wait_port "$orlinth_port"

download() {  # extra curl arguments -> bytes/s
  local code bytes speed
  read -r code bytes speed <<< "$(curl -s --noproxy '' --cacert "$work/origin.pem" -o /dev/null \
    -w '%{http_code} %{size_download} %{speed_download}' "$@" "https://127.0.0.1:$https_port/64m.bin")"
  if [ "$code" != 200 ] || [ "$bytes" != "$size" ]; then
    echo "bench: the download answered $code with $bytes bytes; no rate" >&2
    exit 1
  fi
  echo "${speed%.*}"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$orlinth_pid/stat"; }

echo "CONNECT tunnel, 64 MiB over TLS (curl, $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg))"
ticks=0
for round in $(seq 1 "$rounds"); do
  direct=$(download)
  before=$(cpu_ticks)
  tunnelled=$(download --proxy "http://127.0.0.1:$orlinth_port")
  after=$(cpu_ticks)
  ticks=$((ticks + after - before))
  printf "  round %d  direct %8.1f MiB/s  orlinth %8.1f MiB/s\n" "$round" \
    "$(python3 -c "print($direct/1048576)")" "$(python3 -c "print($tunnelled/1048576)")"
  echo "$direct $tunnelled" >> "$work/rounds.txt"
done

python3 - "$work/rounds.txt" "$ticks" "$(getconf CLK_TCK)" "$rounds" "$size" <<'PY'
import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
ticks, hz, rounds, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
direct = [r[0] for r in rows]; tunnel = [r[1] for r in rows]
mib = 1048576
def check(ok): return "met" if ok else "NOT met"
print("summary")
print(f"  direct   best {max(direct)/mib:8.1f} MiB/s  median {statistics.median(direct)/mib:8.1f} MiB/s")
print(f"  orlinth  best {max(tunnel)/mib:8.1f} MiB/s  median {statistics.median(tunnel)/mib:8.1f} MiB/s")
best, median = max(tunnel) / max(direct), statistics.median(tunnel) / statistics.median(direct)
print(f"  orlinth/direct best {best:5.2f}, median {median:5.2f}  (goal >= 0.9: {check(median >= 0.9)})")
gib = rounds * size / 1024**3
print(f"  orlinth CPU {ticks / hz / gib:.3f} s per GiB tunnelled ({ticks / hz:.2f} s for {gib:.2f} GiB)")
PY

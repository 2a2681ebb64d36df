#!/usr/bin/env bash
# Decrypted HTTPS with a new TLS connection for every request, through the
# proxy and directly, side by side in one run: one curl run fetches a 1 KiB
# file BENCH_REQUESTS times with "Connection: close" and --no-sessionid, so
# every request pays a full handshake (through the proxy: a CONNECT, the
# handshake with the proxy's leaf, the request decrypted and sent on to the
# origin over a pooled TLS connection). The origin is nginx on 127.0.0.1 with
# a throwaway ECDSA certificate; the proxy intercepts https://127.0.0.2/ (port
# 443, so it is intercepted) and a forward rule sends the requests to the
# origin. Prints requests per second, the median (p50) and p90 time per
# request, and the proxy's rate as a ratio of the direct one. Only answers of
# status 200 and 1024 bytes, each on a connection of its own, count: any
# other answer prints that and no rate.
# Needs nginx, curl, openssl and python3 (scripts/bench installs them) and a
# release build of orlinth and orlinthctl.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
requests=${BENCH_REQUESTS:-300}
rounds=${BENCH_ROUNDS:-3}

bench_require_tools nginx curl openssl python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace

# --- origin: nginx over TLS with a 1 KiB file
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/origin.key" -out "$work/origin.pem" 2>/dev/null
https_port=$(free_port)
start_nginx 1 "  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    root $work/www;
  }" "$https_port"

# --- orlinth, headless, in a home of its own; it trusts the origin's certificate
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
"$orlinthctl" source-apps clear >/dev/null
"$orlinthctl" forward add --name bench --match "https://127.0.0.2" --target "https://127.0.0.1:$https_port" >/dev/null
proxy_port=$(free_port)
SSL_CERT_FILE="$work/origin.pem" "$orlinth" --headless --port "$proxy_port" > "$work/events.jsonl" 2>/dev/null &
orlinth_pid=$!
pids+=($orlinth_pid)
wait_port "$proxy_port"
root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"

# One curl run of $requests transfers, each on a new connection with a full
# handshake -> "requests/s p50 p90" or "INVALID <why>".
run() {  # url [curl arguments...]
  local url=$1; shift
  : > "$work/curl.conf"
  for _ in $(seq 1 "$requests"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$work/curl.conf"
  done
  local start end
  start=$(date +%s.%N)
  # HTTP/1.1: over h2 (which curl would choose with the proxy) "Connection:
  # close" means nothing and every request would share one connection.
  curl -s --http1.1 --no-sessionid -H "Connection: close" \
    -w '%{http_code} %{size_download} %{time_total} %{num_connects}\n' \
    -K "$work/curl.conf" "$@" > "$work/times.txt" || true
  end=$(date +%s.%N)
  python3 - "$work/times.txt" "$requests" "$start" "$end" <<'PY'
import statistics, sys
path, expected, start, end = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
lines = [line.split() for line in open(path) if line.strip()]
bad = [l for l in lines if l[0] != "200" or l[1] != "1024"]
reused = [l for l in lines if l[3] != "1"]
if len(lines) != expected or bad or reused:
    why = f"{len(lines)} answers of {expected}, {len(bad)} not 200 with 1024 bytes"
    if bad: why += f" (first: {' '.join(bad[0][:2])})"
    if reused: why += f", {len(reused)} not on a new connection"
    print("INVALID " + why.replace(" ", "_")); sys.exit(0)
times = sorted(float(l[2]) * 1000 for l in lines)
p90 = times[min(len(times) - 1, int(round(0.9 * (len(times) - 1))))]
print(f"{expected / (end - start):.1f} {statistics.median(times):.2f} {p90:.2f}")
PY
}
require_valid() {  # label figure
  if [ "${2%% *}" = INVALID ]; then
    echo "  $1: no rate: ${2#INVALID }" | tr _ ' '
    exit 1
  fi
}

# A first request issues the leaf for 127.0.0.2 (not measured).
curl -s -o /dev/null --noproxy '' -x "http://127.0.0.1:$proxy_port" --cacert "$root" https://127.0.0.2/1k.bin

echo "decrypted HTTPS, 1 KiB, a new TLS connection per request ($requests requests per round, $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg))"
best_direct=0; best_proxy=0
for round in $(seq 1 "$rounds"); do
  direct=$(run "https://127.0.0.1:$https_port/1k.bin" --noproxy '*' --cacert "$work/origin.pem")
  require_valid direct "$direct"
  proxied=$(run "https://127.0.0.2/1k.bin" --noproxy '' -x "http://127.0.0.1:$proxy_port" --cacert "$root")
  require_valid orlinth "$proxied"
  read -r d_rps d_p50 d_p90 <<< "$direct"
  read -r p_rps p_p50 p_p90 <<< "$proxied"
  printf "  round %d  direct  %7s req/s  p50 %6s ms  p90 %6s ms\n" "$round" "$d_rps" "$d_p50" "$d_p90"
  printf "  round %d  orlinth %7s req/s  p50 %6s ms  p90 %6s ms\n" "$round" "$p_rps" "$p_p50" "$p_p90"
  echo "$d_rps $d_p50 $p_rps $p_p50" >> "$work/rounds.txt"
done
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "bench: the proxy reported failures:" >&2
  grep '"failure"' "$work/events.jsonl" >&2
fi

python3 - "$work/rounds.txt" <<'PY'
import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
d_rps = statistics.median(r[0] for r in rows); d_p50 = statistics.median(r[1] for r in rows)
p_rps = statistics.median(r[2] for r in rows); p_p50 = statistics.median(r[3] for r in rows)
ratio = p_rps / d_rps
def check(ok): return "met" if ok else "NOT met"
print("summary (medians of the rounds)")
print(f"  orlinth/direct {ratio:5.2f}  (goal >= 0.85: {check(ratio >= 0.85)})")
print(f"  p50 direct {d_p50:.2f} ms, orlinth {p_p50:.2f} ms, +{p_p50 - d_p50:.2f} ms "
      f"(goal <= +0.5 ms: {check(p_p50 - d_p50 <= 0.5)})")
PY

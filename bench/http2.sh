#!/usr/bin/env bash
# HTTP/2 through the decrypting proxy, side by side with the same traffic
# straight to the origin, in one run:
#   - many small answers on multiplexed streams: h2load fetches a 1 KiB file
#     from nginx over h2 with BENCH_H2_STREAMS concurrent streams on each of
#     its connections, once straight to the origin and once through orlinth,
#     which decrypts the connection and speaks h2 to both h2load and nginx.
#     h2load cannot use a proxy, so a socat relay stands in front of each
#     path: for the proxy path it sends a CONNECT to orlinth and then passes
#     the bytes; for the direct path an equal relay passes the bytes straight
#     to the origin, so that both paths pay for one relay. Only runs where
#     every request succeeded with a 2xx answer of the expected size over h2
#     count: any other run prints why and no rate;
#   - one large body: curl downloads 64 MiB through orlinth over h2 and over
#     HTTP/1.1 (and straight to the origin over h2, for reference); every
#     run's status, protocol, size and sha256 are checked.
# Runs in a network namespace of its own with only loopback up (unshare), so
# the origin can listen on port 443 of 127.0.0.1 (orlinth decrypts port 443)
# under the name localhost, and nothing leaves the machine. Needs nginx with
# HTTP/2, h2load, socat, curl, openssl, python3 and a release build of
# orlinth and orlinthctl (scripts/bench prepares them).
#
# Settings (environment): BENCH_H2_REQUESTS (requests per h2load run, 20000),
# BENCH_H2_CLIENTS (h2load connections, one measurement each, "1 4"),
# BENCH_H2_STREAMS (concurrent streams per connection, 100), BENCH_H2_ROUNDS
# (h2load runs per path, best counts, 3), BENCH_DOWNLOAD_MIB (64) and
# BENCH_DOWNLOAD_RUNS (downloads per way, best counts, 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

if [ -z "${ORLINTH_BENCH_NETNS:-}" ]; then
  exec unshare --net env ORLINTH_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
requests=${BENCH_H2_REQUESTS:-20000}
clients_list=${BENCH_H2_CLIENTS:-"1 4"}
streams=${BENCH_H2_STREAMS:-100}
rounds=${BENCH_H2_ROUNDS:-3}
download_mib=${BENCH_DOWNLOAD_MIB:-64}
download_runs=${BENCH_DOWNLOAD_RUNS:-5}
bench_require_tools nginx h2load socat curl openssl python3
bench_require_programs "$orlinth" "$orlinthctl"

relays=()
# A relay forks one child per connection; those go first.
bench_before_cleanup() {
  for pid in "${relays[@]}"; do pkill -P "$pid" 2>/dev/null || true; done
}
bench_workspace http2

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# --- the origin's certificate authority and its certificate for localhost
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=Orlinth Bench Origin CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$work/origin.key" -out "$work/origin.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' \
  > "$work/origin.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -sha256 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null

# --- the origin: nginx over TLS with h2 and HTTP/1.1, a 1 KiB and a large file
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((download_mib * 1024 * 1024)) /dev/urandom > "$work/www/large.bin"
chmod -R a+rX "$work/www"
large_sha256=$(sha256sum "$work/www/large.bin" | cut -d' ' -f1)
# keepalive_requests also bounds the requests of one h2 connection: high
# enough that no connection is closed during the run.
start_nginx 1 "  sendfile on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:443 ssl http2;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    root $work/www;
  }" 443

# --- orlinth, headless, in a home of its own; it decrypts every application's
# HTTPS (the relay's too: no source-application selection), trusts the
# origin's CA as a system root (SSL_CERT_FILE) and creates its own root at
# start.
home="$work/home"
mkdir -p "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache"
export DBUS_SESSION_BUS_ADDRESS=disabled:
"$orlinthctl" source-apps clear >/dev/null
proxy_port=3128
SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR=/nonexistent \
  "$orlinth" --headless --port "$proxy_port" > "$work/events.jsonl" 2>"$work/orlinth.err" &
orlinth_pid=$!
pids+=($orlinth_pid)
wait_port "$proxy_port"
proxy_root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"
[ -f "$proxy_root" ] || { echo "bench: orlinth made no root certificate" >&2; exit 1; }

# --- the relays in front of h2load: the same socat, once straight to the
# origin and once through a CONNECT to orlinth (the name goes to orlinth
# as it is; nothing is looked up here). h2load sends the name localhost as
# SNI and :authority and checks no certificate, so it needs no trust set-up.
direct_relay=8443
proxy_relay=9443
socat TCP-LISTEN:$direct_relay,bind=127.0.0.1,fork,reuseaddr,nodelay \
  TCP:127.0.0.1:443,nodelay 2>/dev/null &
pids+=($!); relays+=($!)
socat TCP-LISTEN:$proxy_relay,bind=127.0.0.1,fork,reuseaddr,nodelay \
  PROXY:127.0.0.1:localhost:443,proxyport=$proxy_port,nodelay 2>/dev/null &
pids+=($!); relays+=($!)
wait_port "$direct_relay"
wait_port "$proxy_relay"

# One request first through the proxy, so that orlinth has issued its leaf for
# localhost and holds a connection to the origin.
warm=$(curl -s --noproxy '' --proxy "http://127.0.0.1:$proxy_port" --cacert "$proxy_root" --http2 \
  -o /dev/null -w '%{http_code} %{http_version}' https://localhost/1k.bin || true)
if [ "$warm" != "200 2" ]; then
  echo "bench: a first h2 request through orlinth answered \"$warm\" (expected \"200 2\")" >&2
  exit 1
fi

failed=0
# Says once when orlinth is no longer running (a crash shows as its signal).
orlinth_gone_reported=0
report_orlinth_gone() {
  local status
  [ "$orlinth_gone_reported" = 0 ] || return 0
  if ! kill -0 "$orlinth_pid" 2>/dev/null || grep -q '^State:.*Z' "/proc/$orlinth_pid/status" 2>/dev/null; then
    orlinth_gone_reported=1
    status=0; wait "$orlinth_pid" 2>/dev/null || status=$?
    if [ "$status" -gt 128 ]; then
      echo "  orlinth is no longer running: killed by signal $((status - 128)) ($(kill -l "$((status - 128))" 2>/dev/null))"
    else
      echo "  orlinth is no longer running: exit status $status"
    fi
  fi
}

# h2load's report -> requests per second, or one line "INVALID <why>" unless
# every request succeeded over h2 with a 2xx answer of the expected size.
h2load_figures() {  # output requests body-bytes
  python3 - "$@" <<'PY'
import re, sys
path, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = open(path).read()
problems = []
protocol = re.search(r"Application protocol: (\S+)", text)
if not protocol or protocol.group(1) != "h2":
    problems.append("protocol %s (expected h2)" % (protocol.group(1) if protocol else "none"))
counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                   r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
if not counts:
    problems.append("no request counts in h2load's output")
else:
    total, started, done, succeeded, failed, errored, timeout = map(int, counts.groups())
    if succeeded != n or failed or errored or timeout:
        problems.append(f"{succeeded} of {n} succeeded, {failed} failed, {errored} errored, {timeout} timed out")
codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
if not codes:
    problems.append("no status codes in h2load's output")
elif int(codes.group(1)) != n:
    problems.append("%s of %d answers 2xx (3xx %s, 4xx %s, 5xx %s)" % (codes.group(1), n, *codes.groups()[1:]))
data = re.search(r"\((\d+)\) data", text)
if not data:
    problems.append("no data size in h2load's output")
elif int(data.group(1)) != n * size:
    problems.append(f"{data.group(1)} body bytes (expected {n * size})")
rate = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", text)
if not rate:
    problems.append("no rate in h2load's output")
if problems:
    print("INVALID " + "; ".join(problems))
else:
    print(f"{float(rate.group(1)):.0f}")
PY
}

# Best rate of $rounds h2load runs through a relay; prints the figure's line
# and sets best_rate (0 when a run was not valid).
h2load_best() {  # label relay-port clients
  local label=$1 port=$2 clients=$3 runs=() figure
  best_rate=0
  for _ in $(seq 1 "$rounds"); do
    timeout 300 h2load -n "$requests" -c "$clients" -m "$streams" --connect-to "127.0.0.1:$port" \
      https://localhost/1k.bin > "$work/h2load.out" 2>&1 || true
    figure=$(h2load_figures "$work/h2load.out" "$requests" 1024)
    if [ "${figure%% *}" = INVALID ]; then
      printf "  %-8s no rate: %s\n" "$label" "${figure#INVALID }"
      report_orlinth_gone
      failed=1; best_rate=0
      return
    fi
    runs+=("$figure")
    [ "$figure" -gt "$best_rate" ] && best_rate=$figure
  done
  printf "  %-8s %8s req/s   (runs: %s)\n" "$label" "$best_rate" "${runs[*]}"
}

# Warm-up: a short run on each path (connections, leaf, the origin's pool).
for port in $direct_relay $proxy_relay; do
  h2load -n 200 -c 1 -m "$streams" --connect-to "127.0.0.1:$port" https://localhost/1k.bin >/dev/null 2>&1 || true
done

h2_summary=()
for clients in $clients_list; do
  echo "h2 multiplexed, 1 KiB answers: h2load -n $requests -c $clients -m $streams (best of $rounds)"
  h2load_best direct "$direct_relay" "$clients"; d=$best_rate
  h2load_best orlinth "$proxy_relay" "$clients"; o=$best_rate
  h2_summary+=("$clients $d $o")
done

# --- the large download: best of $download_runs curl runs; every run must
# be a 200 over the expected protocol with the whole body, sha256 equal.
download_best() {  # label expected-http-version curl-arguments...
  local label=$1 version=$2; shift 2
  local runs=() code got size speed sum
  best_speed=0
  for _ in $(seq 1 "$download_runs"); do
    rm -f "$work/download.bin"
    read -r code got size speed <<< "$(curl -s --max-time 300 --noproxy '' -o "$work/download.bin" \
      -w '%{http_code} %{http_version} %{size_download} %{speed_download}' "$@" \
      https://localhost/large.bin || true)"
    sum=$(sha256sum "$work/download.bin" 2>/dev/null | cut -d' ' -f1 || true)
    if [ "$code" != 200 ] || [ "$got" != "$version" ] || [ "$size" != $((download_mib * 1024 * 1024)) ] \
      || [ "$sum" != "$large_sha256" ]; then
      printf "  %-14s no rate: answered %s over HTTP/%s with %s bytes, sha256 %s (expected 200 over HTTP/%s, %s bytes, sha256 %s)\n" \
        "$label" "${code:-nothing}" "${got:-?}" "${size:-0}" "${sum:-none}" "$version" \
        $((download_mib * 1024 * 1024)) "$large_sha256"
      report_orlinth_gone
      failed=1; best_speed=0
      return
    fi
    speed=${speed%.*}
    runs+=("$(python3 -c "print(f'{$speed / 1048576:.0f}')")")
    [ "$speed" -gt "$best_speed" ] && best_speed=$speed
  done
  printf "  %-14s %8.1f MiB/s   (runs: %s)\n" "$label" "$(python3 -c "print($best_speed / 1048576)")" "${runs[*]}"
}
echo "$download_mib MiB download over TLS, curl (best of $download_runs; size and sha256 checked)"
via_proxy=(--proxy "http://127.0.0.1:$proxy_port" --cacert "$proxy_root")
download_best "direct h2" 2 --cacert "$work/ca.pem" --http2; direct_h2=$best_speed
download_best "orlinth h2" 2 "${via_proxy[@]}" --http2; orlinth_h2=$best_speed
download_best "orlinth h1.1" 1.1 "${via_proxy[@]}" --http1.1; orlinth_h1=$best_speed

peak=$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$orlinth_pid/status" 2>/dev/null || true)
[ -z "$peak" ] || echo "orlinth peak resident memory: $peak MiB"

python3 - "$orlinth_h2" "$orlinth_h1" "$direct_h2" "${h2_summary[@]}" <<'PY'
import sys
def check(ok): return "ok" if ok else "MISSED"
h2, h1, direct = (int(x) for x in sys.argv[1:4])
print("summary")
for line in sys.argv[4:]:
    clients, d, o = map(int, line.split())
    if d and o:
        print(f"  h2 multiplexed -c{clients}  orlinth/direct    {o / d:5.2f}  (goal >= 0.5: {check(o / d >= 0.5)})")
    else:
        print(f"  h2 multiplexed -c{clients}  no ratio (a run was not valid)")
if h2 and h1:
    print(f"  download         orlinth h2/h1.1   {h2 / h1:5.2f}  (goal >= 0.9: {check(h2 / h1 >= 0.9)})")
else:
    print("  download         no ratio (a run was not valid)")
if h2 and direct:
    print(f"  download         orlinth h2/direct {h2 / direct:5.2f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "orlinth failures during the run:"; grep '"failure"' "$work/events.jsonl" | sort | uniq -c | head -5
fi
exit "$failed"

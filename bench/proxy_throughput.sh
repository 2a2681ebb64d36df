#!/usr/bin/env bash
# Throughput, latency and memory of the proxy engine, measured side by side
# with a direct connection and with tinyproxy in one run:
#   - plain HTTP: wrk, absolute-form requests with one connection per request,
#     against nginx serving a 1 KiB file (direct, through orlinth, through
#     tinyproxy);
#   - plain HTTP over kept-alive connections: wrk, absolute-form requests,
#     50 connections (direct and through orlinth);
#   - CONNECT tunnel: curl downloading 64 MiB over TLS from nginx (direct and
#     through an orlinth tunnel);
#   - orlinth's resident memory when idle and its peak during the wrk run.
# Needs wrk, nginx, tinyproxy, curl and openssl (scripts/bench installs them)
# and a release build of orlinth. Everything listens on 127.0.0.1 only and
# lives in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
duration=${BENCH_DURATION:-10}
connections=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
rounds=${BENCH_TUNNEL_ROUNDS:-3}

bench_require_tools wrk nginx tinyproxy curl openssl python3
bench_require_programs "$orlinth"

bench_workspace

# --- origin: nginx with a 1 KiB and a 64 MiB file, plain and TLS
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/www/64m.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/origin.key" -out "$work/origin.pem" 2>/dev/null
http_port=$(free_port)
https_port=$(free_port)
start_nginx auto "  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    root $work/www;
  }" "$http_port" "$https_port"

# --- peer: tinyproxy
tinyproxy_port=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
Allow 127.0.0.1
DisableViaHeader Yes
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$tinyproxy_port"

# --- orlinth, headless, with its default configuration in a home of its own
orlinth_port=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  DBUS_SESSION_BUS_ADDRESS=disabled: "$orlinth" --headless --port "$orlinth_port" > "$work/events.jsonl" 2>/dev/null &
orlinth_pid=$!
pids+=($orlinth_pid)
wait_port "$orlinth_port"
curl -s -o /dev/null --noproxy '' -x "http://127.0.0.1:$orlinth_port" "http://127.0.0.1:$http_port/1k.bin"
sleep 1
rss_kib() { awk "/^$1:/ {print \$2}" "/proc/$orlinth_pid/status"; }
idle_rss=$(rss_kib VmRSS)

# --- plain HTTP with wrk
run_wrk() {  # connect-to-port [--resets-after-answer] -> "requests/s p50 p99"
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency -s bench/wrk-absolute-form.lua \
    "http://127.0.0.1:$1" > "$work/wrk.out" 2>&1
  wrk_figures "$work/wrk.out" ${2:-} rps p50 p99
}
# wrk's report -> the requested figures (rps, p50, p99), or a line that says
# why there is no rate: every answer must be a 200 of the expected size, and
# no socket may fail, or the rate measures something else.
wrk_figures() { python3 bench/wrk_figures.py "$@"; }
# Stops the benchmark when a measurement is not valid.
require_valid() {  # label figure
  if [ "${2%% *}" = INVALID ]; then
    echo "  $1: no rate: ${2#INVALID }" | tr _ ' '
    exit 1
  fi
}
echo "plain HTTP, 1 KiB, one connection per request (wrk -t$threads -c$connections -d${duration}s)"
figures=$(run_wrk "$http_port"); require_valid direct "$figures"
read -r direct_rps direct_p50 direct_p99 <<< "$figures"
printf "  %-10s %8s req/s  p50 %6s ms  p99 %6s ms\n" direct "$direct_rps" "$direct_p50" "$direct_p99"
# tinyproxy resets each connection after its answer (see bench/wrk_figures.py).
figures=$(run_wrk "$tinyproxy_port" --resets-after-answer); require_valid tinyproxy "$figures"
read -r tiny_rps tiny_p50 tiny_p99 <<< "$figures"
printf "  %-10s %8s req/s  p50 %6s ms  p99 %6s ms\n" tinyproxy "$tiny_rps" "$tiny_p50" "$tiny_p99"
figures=$(run_wrk "$orlinth_port"); require_valid orlinth "$figures"
read -r orl_rps orl_p50 orl_p99 <<< "$figures"
printf "  %-10s %8s req/s  p50 %6s ms  p99 %6s ms\n" orlinth "$orl_rps" "$orl_p50" "$orl_p99"
peak_rss=$(rss_kib VmHWM)

# --- plain HTTP over kept-alive connections (the browser's way)
keepalive_connections=${BENCH_KEEPALIVE_CONNECTIONS:-50}
run_wrk_keepalive() {  # port script -> requests/s
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$keepalive_connections" -d "${duration}s" ${2:+-s "$2"} \
    "http://127.0.0.1:$1/1k.bin" > "$work/wrk-keepalive.out" 2>&1
  wrk_figures "$work/wrk-keepalive.out" rps
}
echo "plain HTTP, 1 KiB, kept-alive connections (wrk -t$threads -c$keepalive_connections -d${duration}s)"
ka_direct=$(run_wrk_keepalive "$http_port"); require_valid direct "$ka_direct"
printf "  %-10s %8s req/s\n" direct "$ka_direct"
ka_orl=$(run_wrk_keepalive "$orlinth_port" bench/wrk-keep-alive.lua); require_valid orlinth "$ka_orl"
printf "  %-10s %8s req/s\n" orlinth "$ka_orl"

# --- CONNECT tunnel bulk throughput with curl
tunnel_speed() {  # extra curl arguments -> best bytes/s of $rounds downloads
  local best=0 speed code size
  for _ in $(seq 1 "$rounds"); do
    read -r code size speed <<< "$(curl -s --noproxy '' --cacert "$work/origin.pem" -o /dev/null \
      -w '%{http_code} %{size_download} %{speed_download}' "$@" "https://127.0.0.1:$https_port/64m.bin")"
    # Only a whole 64 MiB answer counts.
    if [ "$code" != 200 ] || [ "$size" != $((64 * 1024 * 1024)) ]; then
      echo "bench: tunnel download answered $code with $size bytes; no rate" >&2
      exit 1
    fi
    speed=${speed%.*}
    [ "$speed" -gt "$best" ] && best=$speed
  done
  echo "$best"
}
echo "CONNECT tunnel, 64 MiB over TLS (curl, best of $rounds)"
direct_tunnel=$(tunnel_speed)
printf "  %-10s %8.1f MiB/s\n" direct "$(python3 -c "print($direct_tunnel/1048576)")"
tiny_tunnel=$(tunnel_speed --proxy "http://127.0.0.1:$tinyproxy_port")
printf "  %-10s %8.1f MiB/s\n" tinyproxy "$(python3 -c "print($tiny_tunnel/1048576)")"
orl_tunnel=$(tunnel_speed --proxy "http://127.0.0.1:$orlinth_port")
printf "  %-10s %8.1f MiB/s\n" orlinth "$(python3 -c "print($orl_tunnel/1048576)")"

python3 - <<PY
direct, tiny, orl = $direct_rps, $tiny_rps, $orl_rps
tdirect, ttiny, torl = $direct_tunnel, $tiny_tunnel, $orl_tunnel
idle, peak = $idle_rss / 1024, $peak_rss / 1024
def check(ok): return "ok" if ok else "MISSED"
print("summary")
print(f"  plain HTTP  orlinth/direct    {orl/direct:5.2f}  (goal >= 0.35: {check(orl/direct >= 0.35)})")
print(f"  plain HTTP  orlinth/tinyproxy {orl/tiny:5.2f}  (goal >= 2: {check(orl/tiny >= 2)})")
print(f"  keep-alive  orlinth/direct    {$ka_orl/$ka_direct:5.2f}  (goal >= 0.5: {check($ka_orl/$ka_direct >= 0.5)})")
print(f"  tunnel      orlinth/direct    {torl/tdirect:5.2f}  (goal >= 0.85: {check(torl/tdirect >= 0.85)})")
print(f"  tunnel      orlinth/tinyproxy {torl/ttiny:5.2f}")
print(f"  orlinth RSS idle {idle:.1f} MiB (goal <= 15: {check(idle <= 15)}), "
      f"peak {peak:.1f} MiB (goal <= 60: {check(peak <= 60)})")
PY

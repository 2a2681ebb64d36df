#!/usr/bin/env bash
# The cost of chaining to an upstream proxy: requests through orlinth with
# tinyproxy set as its upstream proxy, against the same requests sent
# straight to tinyproxy, in one run:
#   - plain HTTP: wrk, absolute-form requests with one connection per request,
#     1 KiB from nginx; then the same from a client that keeps its connection
#     to the proxy, as a browser does (tinyproxy closes each one anyway);
#   - HTTPS: curl fetching 1 KiB many times over a few kept-alive
#     connections; straight, tinyproxy tunnels to nginx; chained, orlinth
#     decrypts (a forward rule sends the requests to nginx's TLS port) and
#     reaches nginx through a CONNECT to tinyproxy.
# The goal is a ratio of at least 0.8: the upstream proxy, not orlinth,
# should be the limit. Only answers of the expected status and size count.
# Each comparison is run BENCH_ROUNDS times (3), straight and chained in
# turn, and the median of the rounds' ratios is the figure: on a shared
# machine one pair of runs swings by several hundredths either way, and
# taking turns spreads a slow spell over both sides.
# Needs wrk, nginx, tinyproxy, curl, openssl and python3 (scripts/bench
# installs them) and a release build of orlinth and orlinthctl. Everything
# listens on 127.0.0.1 only and lives in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
duration=${BENCH_DURATION:-10}
connections=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
https_requests=${BENCH_HTTPS_REQUESTS:-10000}
https_parallel=${BENCH_HTTPS_PARALLEL:-8}
rounds=${BENCH_ROUNDS:-3}

bench_require_tools wrk nginx tinyproxy curl openssl python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace

# --- origin: nginx with a 1 KiB file, plain and TLS
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/origin.key" -out "$work/origin.pem" 2>/dev/null
http_port=$(free_port)
https_port=$(free_port)
start_nginx auto "  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    root $work/www;
  }" "$http_port" "$https_port"

# --- the upstream proxy: tinyproxy
tinyproxy_port=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
Allow 127.0.0.1
DisableViaHeader Yes
ConnectPort $https_port
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$tinyproxy_port"

# --- orlinth, headless, in a home of its own: every request is the rules'
# (no app selection), https://127.0.0.1/ is sent on to nginx's TLS port, and
# tinyproxy is the upstream proxy for every target (no bypass, so loopback
# targets go through it too). nginx's certificate is trusted for the way
# upstream only.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
"$orlinthctl" source-apps clear >/dev/null
"$orlinthctl" forward add --name bench --match "https://127.0.0.1/" \
  --target "https://127.0.0.1:$https_port/" >/dev/null
"$orlinthctl" upstream set --url "http://127.0.0.1:$tinyproxy_port" --bypass "" >/dev/null
orlinth_port=$(free_port)
SSL_CERT_FILE="$work/origin.pem" "$orlinth" --headless --port "$orlinth_port" > "$work/events.jsonl" 2>/dev/null &
orlinth_pid=$!
pids+=($orlinth_pid)
wait_port "$orlinth_port"
root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"
for _ in $(seq 1 100); do [ -s "$root" ] && break; sleep 0.1; done

# --- plain HTTP with wrk
wrk_figures() { python3 bench/wrk_figures.py "$@"; }
require_valid() {  # label figure
  if [ "${2%% *}" = INVALID ]; then
    echo "  $1: no rate: ${2#INVALID }" | tr _ ' '
    [ -n "${BENCH_VERBOSE:-}" ] && cat "$work"/wrk.out >&2
    exit 1
  fi
}
run_wrk() {  # port [--resets-after-answer] -> "requests/s p50 p99"
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency -s "${wrk_script:-bench/wrk-absolute-form.lua}" \
    "http://127.0.0.1:$1" > "$work/wrk.out" 2>&1
  wrk_figures "$work/wrk.out" ${2:-} rps p50 p99
}
# The chained run must really go through tinyproxy: one request first, and
# the traffic log says which way it went.
code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '' -x "http://127.0.0.1:$orlinth_port" \
  "http://127.0.0.1:$http_port/1k.bin")
[ "$code" = 200 ] || { echo "bench: the chained request answered $code" >&2; exit 1; }
for _ in $(seq 1 50); do
  grep -q '"upstreamRoute"' "$XDG_STATE_HOME/orlinth/traffic.jsonl" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "PROXY 127.0.0.1:$tinyproxy_port" "$XDG_STATE_HOME/orlinth/traffic.jsonl"; then
  echo "bench: the request did not go through the upstream proxy:" >&2
  tail -1 "$XDG_STATE_HOME/orlinth/traffic.jsonl" >&2
  exit 1
fi

ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
# Straight and chained in turn, $rounds times; prints each round and leaves
# the rounds' ratios in `ratios`.
compare_plain() {
  local round figures straight_rps straight_p50 straight_p99 chained_rps chained_p50 chained_p99
  ratios=""
  for round in $(seq 1 "$rounds"); do
    # tinyproxy resets each connection after its answer (see bench/wrk_figures.py).
    figures=$(run_wrk "$tinyproxy_port" --resets-after-answer); require_valid straight "$figures"
    read -r straight_rps straight_p50 straight_p99 <<< "$figures"
    figures=$(run_wrk "$orlinth_port"); require_valid chained "$figures"
    read -r chained_rps chained_p50 chained_p99 <<< "$figures"
    ratios+=" $(ratio "$chained_rps" "$straight_rps")"
    printf "  round %d  %-22s %8s req/s  p50 %6s ms  p99 %6s ms\n" "$round" "straight to tinyproxy" "$straight_rps" \
      "$straight_p50" "$straight_p99"
    printf "           %-22s %8s req/s  p50 %6s ms  p99 %6s ms  ratio %s\n" "orlinth -> tinyproxy" "$chained_rps" \
      "$chained_p50" "$chained_p99" "${ratios##* }"
  done
}

echo "plain HTTP, 1 KiB, one connection per request (wrk -t$threads -c$connections -d${duration}s, $rounds rounds)"
compare_plain
plain_ratios=$ratios

# The same with a client that keeps its connection to the proxy, as a
# browser does: tinyproxy still closes each one after its answer, orlinth
# keeps the client's and connects to tinyproxy for each request.
echo "plain HTTP, 1 KiB, the client keeping its connection (wrk -t$threads -c$connections -d${duration}s, $rounds rounds)"
wrk_script=bench/wrk-keep-alive.lua
compare_plain
kept_ratios=$ratios
unset wrk_script

# --- HTTPS with curl: many requests over a few kept-alive connections
https_run() {  # proxy-port url cacert [curl arguments...] -> requests/s, or exits when any answer is wrong
  local config="$work/curl.config"
  : > "$config"
  for _ in $(seq 1 "$https_requests"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$2" >> "$config"
  done
  python3 - "$1" "$3" "$config" "$https_requests" "$https_parallel" "${@:4}" <<'PY'
import subprocess, sys, time
port, cacert, config, count, parallel = sys.argv[1:6]
started = time.monotonic()
run = subprocess.run(["curl", "-s", "--noproxy", "", "-x", f"http://127.0.0.1:{port}", "--cacert", cacert,
                      "--parallel", "--parallel-max", parallel, "-w", "%{http_code} %{size_download}\n",
                      *sys.argv[6:], "-K", config], capture_output=True, text=True)
elapsed = time.monotonic() - started
answers = run.stdout.split("\n")[:-1]
good = sum(1 for line in answers if line == "200 1024")
if good != int(count):
    print(f"INVALID {good}_of_{count}_answers_were_200_with_1024_bytes")
else:
    print(f"{good / elapsed:.0f}")
PY
}
# HTTP/1.1 both ways, so that both paths carry the requests over the same
# $https_parallel connections (curl would speak h2 to orlinth's leaf and put
# every request on one connection; the origin here speaks HTTP/1.1 only).
echo "HTTPS, 1 KiB, $https_requests requests over $https_parallel connections (curl --parallel --http1.1, $rounds rounds)"
https_ratios=""
for round in $(seq 1 "$rounds"); do
  straight_https=$(https_run "$tinyproxy_port" "https://127.0.0.1:$https_port/1k.bin" "$work/origin.pem" --http1.1)
  require_valid straight "$straight_https"
  chained_https=$(https_run "$orlinth_port" "https://127.0.0.1/1k.bin" "$root" --http1.1)
  require_valid chained "$chained_https"
  https_ratios+=" $(ratio "$chained_https" "$straight_https")"
  printf "  round %d  %-22s %8s req/s  (tinyproxy tunnels)\n" "$round" "straight to tinyproxy" "$straight_https"
  printf "           %-22s %8s req/s  (orlinth decrypts)  ratio %s\n" "orlinth -> tinyproxy" "$chained_https" \
    "${https_ratios##* }"
done
# For reference, what curl does by itself through orlinth: h2, every
# request a stream of one connection.
chained_h2=$(https_run "$orlinth_port" "https://127.0.0.1/1k.bin" "$root")
require_valid chained "$chained_h2"
printf "  %-22s %8s req/s  (orlinth decrypts; curl speaks h2 to it, one connection)\n" "orlinth -> tinyproxy" \
  "$chained_h2"

python3 - "$plain_ratios" "$kept_ratios" "$https_ratios" <<'PY'
import statistics, sys
def figure(text):
    ratios = [float(x) for x in text.split()]
    return statistics.median(ratios), min(ratios), max(ratios)
def check(ok): return "ok" if ok else "MISSED"
plain, kept, https = (figure(text) for text in sys.argv[1:4])
print("summary (chained / straight, the median of the rounds; their range in brackets)")
print(f"  plain HTTP  {plain[0]:5.2f}  [{plain[1]:.2f}-{plain[2]:.2f}]  (goal >= 0.8: {check(plain[0] >= 0.8)})")
print(f"  plain HTTP, client kept alive  {kept[0]:5.2f}  [{kept[1]:.2f}-{kept[2]:.2f}]")
print(f"  HTTPS       {https[0]:5.2f}  [{https[1]:.2f}-{https[2]:.2f}]  (goal >= 0.8: {check(https[0] >= 0.8)})")
PY

# wrk resets the connections it kept when it stops, which the proxy reports.
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "bench: the proxy reported $(grep -c '"failure"' "$work/events.jsonl") failures, among them:" >&2
  grep -m 5 '"failure"' "$work/events.jsonl" | sort | uniq -c >&2
fi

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
#     reaches nginx through a CONNECT to tinyproxy. First from one curl,
#     which is then the limit on both paths; then from several, with orlinth
#     going direct to nginx beside them, to tell the chain's cost from the
#     cost of decrypting.
# The goal is a ratio of at least 0.8: the upstream proxy, not orlinth,
# should be the limit. Only answers of the expected status and size count.
# Each comparison is run BENCH_ROUNDS times (5), straight and chained in
# turn, and the median of the rounds' ratios is the figure: on a shared
# machine one pair of runs swings by several hundredths either way, and
# taking turns spreads a slow spell over both sides. Each plain round also
# prints the share of the run that tinyproxy's accepting thread spent
# running and waiting for a core: where those two add up to most of the run
# on both sides, tinyproxy is the limit, and a lower chained rate is the
# time that thread lost waiting for cores the chain's other programs held.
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
https_clients=${BENCH_HTTPS_CLIENTS:-4}
rounds=${BENCH_ROUNDS:-5}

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
tinyproxy_pid=$!
pids+=($tinyproxy_pid)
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
# tinyproxy accepts every connection on its main thread, which also starts
# and joins the thread that serves it: its share of the time running and
# waiting for a core (the kernel's scheduler statistics, in ns) shows whether
# tinyproxy is the limit of a run.
accepting_thread_times() {
  local run wait rest
  read -r run wait rest < "/proc/$tinyproxy_pid/task/$tinyproxy_pid/schedstat" 2>/dev/null || { echo "0 0"; return; }
  echo "$run $wait"
}
run_wrk() {  # port [--resets-after-answer] -> "requests/s p50 p99 running% waiting%"
  local started elapsed figures run0 wait0 run1 wait1
  read -r run0 wait0 <<< "$(accepting_thread_times)"
  started=$(date +%s%N)
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency -s "${wrk_script:-bench/wrk-absolute-form.lua}" \
    "http://127.0.0.1:$1" > "$work/wrk.out" 2>&1
  elapsed=$(($(date +%s%N) - started))
  read -r run1 wait1 <<< "$(accepting_thread_times)"
  figures=$(wrk_figures "$work/wrk.out" ${2:-} rps p50 p99)
  [ "${figures%% *}" = INVALID ] && { echo "$figures"; return; }
  echo "$figures $(((run1 - run0) * 100 / elapsed)) $(((wait1 - wait0) * 100 / elapsed))"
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
  local round figures straight_rps straight_p50 straight_p99 straight_run straight_wait
  local chained_rps chained_p50 chained_p99 chained_run chained_wait
  ratios=""
  for round in $(seq 1 "$rounds"); do
    # tinyproxy resets each connection after its answer (see bench/wrk_figures.py).
    figures=$(run_wrk "$tinyproxy_port" --resets-after-answer); require_valid straight "$figures"
    read -r straight_rps straight_p50 straight_p99 straight_run straight_wait <<< "$figures"
    figures=$(run_wrk "$orlinth_port"); require_valid chained "$figures"
    read -r chained_rps chained_p50 chained_p99 chained_run chained_wait <<< "$figures"
    ratios+=" $(ratio "$chained_rps" "$straight_rps")"
    printf "  round %d  %-22s %8s req/s  p50 %6s ms  p99 %6s ms              tinyproxy accepting: runs %2s%%, waits for a core %2s%%\n" \
      "$round" "straight to tinyproxy" "$straight_rps" "$straight_p50" "$straight_p99" "$straight_run" "$straight_wait"
    printf "           %-22s %8s req/s  p50 %6s ms  p99 %6s ms  ratio %s  tinyproxy accepting: runs %2s%%, waits for a core %2s%%\n" \
      "orlinth -> tinyproxy" "$chained_rps" "$chained_p50" "$chained_p99" "${ratios##* }" "$chained_run" "$chained_wait"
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
https_run() {  # clients proxy-port url cacert [curl arguments...] -> requests/s, or exits when any answer is wrong
  python3 - "$work" "$https_requests" "$https_parallel" "$@" <<'PY'
import subprocess, sys, time
work, count, parallel, clients, port, url, cacert = sys.argv[1:8]
count, parallel, clients = int(count), int(parallel), int(clients)
# The curl processes share the requests and the connections; each writes
# its answers' status and size to a file of its own.
configs = []
for client in range(clients):
    config = f"{work}/curl-{client}.config"
    with open(config, "w") as out:
        out.write(f'url = "{url}"\noutput = "/dev/null"\n' * (count // clients + (client < count % clients)))
    configs.append(config)
started = time.monotonic()
procs = []
for config in configs:
    with open(f"{config}.answers", "w") as answers:
        procs.append(subprocess.Popen(["curl", "-s", "--noproxy", "", "-x", f"http://127.0.0.1:{port}",
                                       "--cacert", cacert, "--parallel", "--parallel-max",
                                       str(max(1, parallel // clients)), "-w", "%{http_code} %{size_download}\n",
                                       *sys.argv[8:], "-K", config], stdout=answers, stderr=subprocess.DEVNULL))
for proc in procs:
    proc.wait()
elapsed = time.monotonic() - started
good = sum(1 for config in configs for line in open(f"{config}.answers").read().split("\n") if line == "200 1024")
if good != count:
    print(f"INVALID {good}_of_{count}_answers_were_200_with_1024_bytes")
else:
    print(f"{good / elapsed:.0f}")
PY
}
# Sends probes through orlinth until the traffic log shows the route given.
await_route() {  # text
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --noproxy '' -x "http://127.0.0.1:$orlinth_port" --cacert "$root" "https://127.0.0.1/1k.bin"
    sleep 0.1
    tail -1 "$XDG_STATE_HOME/orlinth/traffic.jsonl" | grep -qF "\"upstreamRoute\":\"$1" && return 0
  done
  echo "bench: orlinth did not take the route $1" >&2
  exit 1
}
# HTTP/1.1 both ways, so that both paths carry the requests over the same
# $https_parallel connections (curl would speak h2 to orlinth's leaf and put
# every request on one connection; the origin here speaks HTTP/1.1 only).
# One curl is a single thread that uses a whole core on both paths, so this
# comparison holds the client's load fixed: it shows the latency orlinth's
# hop adds, not what either proxy can carry.
echo "HTTPS, 1 KiB, $https_requests requests over $https_parallel connections from one curl (--parallel --http1.1, $rounds rounds)"
https_ratios=""
for round in $(seq 1 "$rounds"); do
  straight_https=$(https_run 1 "$tinyproxy_port" "https://127.0.0.1:$https_port/1k.bin" "$work/origin.pem" --http1.1)
  require_valid straight "$straight_https"
  chained_https=$(https_run 1 "$orlinth_port" "https://127.0.0.1/1k.bin" "$root" --http1.1)
  require_valid chained "$chained_https"
  https_ratios+=" $(ratio "$chained_https" "$straight_https")"
  printf "  round %d  %-22s %8s req/s  (tinyproxy tunnels)\n" "$round" "straight to tinyproxy" "$straight_https"
  printf "           %-22s %8s req/s  (orlinth decrypts)  ratio %s\n" "orlinth -> tinyproxy" "$chained_https" \
    "${https_ratios##* }"
done
# The same connections from $https_clients curl processes, so that the
# client is no longer the limit; beside them orlinth decrypting with nginx
# bypassing the upstream proxy, which tells the chain's cost from the cost of
# decrypting (tinyproxy only passes the encrypted bytes on).
echo "HTTPS, the same from $https_clients curl processes; orlinth also going direct to nginx ($rounds rounds)"
loaded_ratios=""
direct_ratios=""
for round in $(seq 1 "$rounds"); do
  straight_https=$(https_run "$https_clients" "$tinyproxy_port" "https://127.0.0.1:$https_port/1k.bin" \
    "$work/origin.pem" --http1.1)
  require_valid straight "$straight_https"
  chained_https=$(https_run "$https_clients" "$orlinth_port" "https://127.0.0.1/1k.bin" "$root" --http1.1)
  require_valid chained "$chained_https"
  "$orlinthctl" upstream set --url "http://127.0.0.1:$tinyproxy_port" --bypass "127.0.0.1" >/dev/null
  await_route "DIRECT (bypass"
  direct_https=$(https_run "$https_clients" "$orlinth_port" "https://127.0.0.1/1k.bin" "$root" --http1.1)
  require_valid direct "$direct_https"
  "$orlinthctl" upstream set --url "http://127.0.0.1:$tinyproxy_port" --bypass "" >/dev/null
  await_route "PROXY 127.0.0.1:$tinyproxy_port"
  loaded_ratios+=" $(ratio "$chained_https" "$straight_https")"
  direct_ratios+=" $(ratio "$chained_https" "$direct_https")"
  printf "  round %d  %-22s %8s req/s  (tinyproxy tunnels)\n" "$round" "straight to tinyproxy" "$straight_https"
  printf "           %-22s %8s req/s  (orlinth decrypts)  ratio %s\n" "orlinth -> tinyproxy" "$chained_https" \
    "${loaded_ratios##* }"
  printf "           %-22s %8s req/s  (orlinth decrypts)  chained / direct %s\n" "orlinth -> nginx" "$direct_https" \
    "${direct_ratios##* }"
done
# For reference, what curl does by itself through orlinth: h2, every
# request a stream of one connection.
chained_h2=$(https_run 1 "$orlinth_port" "https://127.0.0.1/1k.bin" "$root")
require_valid chained "$chained_h2"
printf "  %-22s %8s req/s  (orlinth decrypts; curl speaks h2 to it, one connection)\n" "orlinth -> tinyproxy" \
  "$chained_h2"

python3 - "$plain_ratios" "$kept_ratios" "$https_ratios" "$loaded_ratios" "$direct_ratios" <<'PY'
import statistics, sys
def figure(text):
    ratios = [float(x) for x in text.split()]
    return statistics.median(ratios), min(ratios), max(ratios)
def check(ok): return "ok" if ok else "MISSED"
plain, kept, https, loaded, direct = (figure(text) for text in sys.argv[1:6])
def line(label, f, goal=False):
    print(f"  {label:<40} {f[0]:5.2f}  [{f[1]:.2f}-{f[2]:.2f}]" + (f"  (goal >= 0.8: {check(f[0] >= 0.8)})" if goal else ""))
print("summary (chained / straight, the median of the rounds; their range in brackets)")
line("plain HTTP", plain, True)
line("plain HTTP, client kept alive", kept)
line("HTTPS, one curl", https, True)
line("HTTPS, several curl processes", loaded)
line("HTTPS, several curl: chained / direct", direct)
PY

# wrk resets the connections it kept when it stops, which the proxy reports.
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "bench: the proxy reported $(grep -c '"failure"' "$work/events.jsonl") failures, among them:" >&2
  grep -m 5 '"failure"' "$work/events.jsonl" | sort | uniq -c >&2
fi

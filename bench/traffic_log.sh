#!/usr/bin/env bash
# Cost of the traffic log on the plain-HTTP path, in one run: the wrk scenario
# of proxy_throughput.sh (absolute-form requests for a 1 KiB file, one
# connection per request) against three headless orlinth instances, each in a
# home of its own:
#   - log off,
#   - log on (bodies off, the default),
#   - log on with a writer that cannot keep up (the log is a FIFO nobody
#     reads, so the writer blocks at once and every later record is dropped).
# The rounds alternate between the instances; each instance's median round
# counts (robust against a round disturbed by other load). Goal: log on >= 0.9 x log off; the stuck writer must not slow the
# proxy either. Needs wrk, nginx, curl, python3 and the release programs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
duration=${BENCH_DURATION:-10}
connections=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
rounds=${BENCH_LOG_ROUNDS:-3}

bench_require_tools wrk nginx curl python3
bench_require_programs "$orlinth" "$orlinthctl"

stuck_pid=
# The instance with the stuck writer cannot finish its log; it is killed.
bench_before_cleanup() {
  [ -n "$stuck_pid" ] && kill -9 "$stuck_pid" 2>/dev/null || true
}
bench_workspace bench-log

http_port=$(free_port)
start_nginx_1k "$http_port"

start_instance() {  # name, log setting; sets instance_port
  local name=$1 log=$2 home="$work/$1" port
  mkdir -p "$home"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" DBUS_SESSION_BUS_ADDRESS=disabled:
  "$orlinthctl" traffic settings --log "$log" >/dev/null
  if [ "$name" = stuck ]; then
    mkdir -p "$home/.local/state/orlinth"
    mkfifo -m 600 "$home/.local/state/orlinth/traffic.jsonl"
  fi
  port=$(free_port)
  "$orlinth" --headless --port "$port" > "$home/events.jsonl" 2>/dev/null &
  local pid=$!
  if [ "$name" = stuck ]; then stuck_pid=$pid; else pids+=($pid); fi
  wait_port "$port"
  curl -s -o /dev/null --noproxy '' -x "http://127.0.0.1:$port" "http://127.0.0.1:$http_port/1k.bin"
  instance_port=$port
}
start_instance off off; off_port=$instance_port
start_instance on on; on_port=$instance_port
start_instance stuck on; stuck_port=$instance_port

run_wrk() {  # port -> requests/s
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" -s bench/wrk-absolute-form.lua \
    "http://127.0.0.1:$1" > "$work/wrk.out" 2>&1
  local rate
  rate=$(python3 bench/wrk_figures.py "$work/wrk.out" rps)
  # Only runs whose every answer was the 1 KiB file count.
  if [ "${rate%% *}" = INVALID ]; then
    echo "bench: no rate: ${rate#INVALID }" | tr _ ' ' >&2
    exit 1
  fi
  echo "$rate"
}
median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

off=() on=() stuck=()
echo "traffic log cost, plain HTTP 1 KiB (wrk -t$threads -c$connections -d${duration}s, $rounds rounds each)"
for round in $(seq 1 "$rounds"); do
  off+=("$(run_wrk "$off_port")")
  on+=("$(run_wrk "$on_port")")
  stuck+=("$(run_wrk "$stuck_port")")
  printf "  round %d: off %8.0f  on %8.0f  stuck writer %8.0f req/s\n" "$round" "${off[-1]}" "${on[-1]}" "${stuck[-1]}"
done
records=$(HOME="$work/on" XDG_CONFIG_HOME="$work/on/.config" XDG_STATE_HOME="$work/on/.local/state" \
  "$orlinthctl" traffic list --limit 1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["matched"])')
python3 - "$(median "${off[@]}")" "$(median "${on[@]}")" "$(median "${stuck[@]}")" "$records" <<'PY'
import sys
off, on, stuck, records = (float(x) for x in sys.argv[1:])
def check(ok): return "ok" if ok else "MISSED"
print("summary")
print(f"  log on / log off        {on/off:5.2f}  (goal >= 0.9: {check(on/off >= 0.9)}); {records:.0f} records written")
print(f"  stuck writer / log off  {stuck/off:5.2f}  (goal >= 0.9: {check(stuck/off >= 0.9)})")
PY

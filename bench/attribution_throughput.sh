#!/usr/bin/env bash
# The cost of source-app attribution on the hot path, measured in one run:
#   - plain HTTP with wrk, one connection per request (as proxy_throughput.sh),
#     through orlinth with a selection that matches wrk (every new connection
#     is attributed, as under the default selection of browsers, and is then
#     in scope) and through orlinth with an empty selection (nothing is
#     attributed), alternating, median of the rounds; goal >= 0.9x;
#   - resolution latency on a machine with 300 extra idle processes of this
#     user holding 50 TCP sockets each (bench_attribution_latency); goals
#     p50 <= 2 ms, p99 <= 10 ms, cache hits without queue work.
# Needs wrk, nginx, curl, python3 and a release build of orlinth, orlinthctl
# and bench_attribution_latency (scripts/bench builds them).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

build=${BUILD:-build/release}
orlinth=${ORLINTH:-$build/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-$build/src/cli/orlinthctl}
latency=${LATENCY_BENCH:-$build/bench/bench_attribution_latency}
duration=${BENCH_DURATION:-5}
connections=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
rounds=${BENCH_ROUNDS:-3}

bench_require_tools wrk nginx curl python3
bench_require_programs "$orlinth" "$orlinthctl" "$latency"

# The instances are started inside command substitutions, whose subshells
# cannot add to `pids`; they leave their process ids in files, and this
# shell cannot wait for them: it watches them end.
bench_before_cleanup() {
  local file started=()
  for file in "$work"/*.pid; do
    [ -f "$file" ] && started+=("$(cat "$file")")
  done
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
}
bench_workspace attribution-bench

# --- origin: nginx with a 1 KiB file
http_port=$(free_port)
start_nginx_1k "$http_port" 1

# --- two orlinth instances, each in a home of its own: one whose selection
# matches wrk, one with an empty selection (every application, no attribution)
start_orlinth() {  # name selection -> port
  local home="$work/$1" port
  mkdir -p "$home"
  port=$(free_port)
  if [ -n "$2" ]; then
    HOME="$home" XDG_CONFIG_HOME="$home/.config" DBUS_SESSION_BUS_ADDRESS=disabled: \
      "$orlinthctl" source-apps set --apps "$2" > /dev/null
  else
    HOME="$home" XDG_CONFIG_HOME="$home/.config" DBUS_SESSION_BUS_ADDRESS=disabled: \
      "$orlinthctl" source-apps clear > /dev/null
  fi
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    DBUS_SESSION_BUS_ADDRESS=disabled: "$orlinth" --headless --port "$port" > "$home/events.jsonl" 2>/dev/null &
  echo $! > "$work/$1.pid"
  wait_port "$port"
  echo "$port"
}
selected_port=$(start_orlinth selected wrk)
empty_port=$(start_orlinth empty "")

# The selected instance attributes wrk's connections to wrk.
diagnostic=$(curl -s -D - -o /dev/null --noproxy '' -x "http://127.0.0.1:$selected_port" \
  "http://127.0.0.1:$http_port/1k.bin" | tr -d '\r' | sed -n 's/^x-orlinth-rule: //Ip')
echo "curl through the wrk-only instance (out of scope, so no diagnostic header): '${diagnostic}'"

run_wrk() {  # port -> requests/s
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" -s bench/wrk-absolute-form.lua \
    -H "X-Bench: 1" "http://127.0.0.1:$1" > "$work/wrk.out" 2>&1
  local rate
  rate=$(python3 bench/wrk_figures.py "$work/wrk.out" rps)
  # Only runs whose every answer was the 1 KiB file count.
  if [ "${rate%% *}" = INVALID ]; then
    echo "bench: no rate: ${rate#INVALID }" | tr _ ' ' >&2
    exit 1
  fi
  echo "$rate"
}
echo "plain HTTP, 1 KiB, one connection per request (wrk -t$threads -c$connections -d${duration}s, $rounds rounds)"
selected_rates=()
empty_rates=()
for round in $(seq 1 "$rounds"); do
  empty_rates+=("$(run_wrk "$empty_port")")
  selected_rates+=("$(run_wrk "$selected_port")")
  printf "  round %d: empty selection %8.0f req/s, selection 'wrk' %8.0f req/s\n" "$round" \
    "${empty_rates[-1]}" "${selected_rates[-1]}"
done

python3 - "${empty_rates[*]}" "${selected_rates[*]}" <<'PY'
import statistics, sys
empty = [float(x) for x in sys.argv[1].split()]
selected = [float(x) for x in sys.argv[2].split()]
e, s = statistics.median(empty), statistics.median(selected)
print(f"  median: empty {e:.0f} req/s, selected {s:.0f} req/s, ratio {s/e:.2f} "
      f"(goal >= 0.9: {'ok' if s/e >= 0.9 else 'MISSED'})")
PY

echo
"$latency" 300 50 500 20

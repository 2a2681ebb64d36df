#!/usr/bin/env bash
# Accuracy of throttle rules, and that they leave other traffic alone:
#   - a 10 MiB download at 1,000 KiB/s through the proxy (goal: 10.24 s, the
#     size at the rate, within 5 %), three rounds;
#   - a 200 ms latency rule: the mean added time per request against the same
#     requests without it (goal: 200 ms within 20 ms), 30 requests each;
#   - wrk (an application the rules do not select) through the same proxy
#     while a selected application downloads under an every-request rule,
#     against wrk with no rule at all (goal: at least 0.9x).
# Rules are set with orlinthctl; only curl is selected. Needs wrk, nginx,
# curl and python3, and a release build of orlinth and orlinthctl.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
duration=${BENCH_DURATION:-10}
bench_require_tools wrk nginx curl python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# --- origin: nginx with a 1 KiB and a 10 MiB file
mkdir -p "$work/www/slow" "$work/www/late" "$work/www/plain"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/slow/10m.bin"
for folder in late plain; do head -c 1024 /dev/urandom > "$work/www/$folder/1k.bin"; done
chmod -R a+rX "$work/www"
http_port=$(free_port)
start_nginx 1 "  sendfile on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$http_port; root $work/www; }" "$http_port"
origin="http://127.0.0.1:$http_port"

# --- orlinth, headless, in a home of its own; only curl is selected
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
"$orlinthctl" source-apps set --apps curl >/dev/null
orlinth_port=$(free_port)
"$orlinth" --headless --port "$orlinth_port" > "$work/events.jsonl" 2>/dev/null &
pids+=($!)
wait_port "$orlinth_port"
proxy="http://127.0.0.1:$orlinth_port"
# The proxy picks each change up from the file; give it a moment.
settle() { sleep 1.5; }

# --- 1. a 10 MiB download at 1,000 KiB/s
"$orlinthctl" throttle add --url-contains /slow/ --download 1000 >/dev/null
settle
echo "-- 10 MiB at 1,000 KiB/s (expected 10.24 s)"
for round in 1 2 3; do
  seconds=$(curl -s -o /dev/null --noproxy '' -x "$proxy" -w '%{time_total}' "$origin/slow/10m.bin")
  python3 -c "import sys; s=float(sys.argv[1]); print(f'  round $round: {s:.2f} s ({(s/10.24-1)*100:+.1f} %)')" "$seconds"
done

# --- 2. a 200 ms latency rule
mean_time() {
  local url=$1 total=0
  for _ in $(seq 1 30); do
    total=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$total" \
      "$(curl -s -o /dev/null --noproxy '' -x "$proxy" -w '%{time_total}' "$url")")
  done
  python3 -c "import sys; print(float(sys.argv[1]) / 30 * 1000)" "$total"
}
"$orlinthctl" throttle add --url-contains /late/ --latency 200 >/dev/null
settle
plain=$(mean_time "$origin/plain/1k.bin")
late=$(mean_time "$origin/late/1k.bin")
python3 -c "import sys; p,l=float(sys.argv[1]),float(sys.argv[2]); print(f'-- 200 ms latency: without {p:.1f} ms, with {l:.1f} ms, added {l-p:.1f} ms (goal 200 +- 20)')" "$plain" "$late"

# --- 3. other applications keep their speed
run_wrk() {
  BENCH_TARGET_URL="$origin/plain/1k.bin" wrk -t 2 -c 16 -d "${duration}s" -s bench/wrk-keep-alive.lua "$proxy" 2>/dev/null |
    awk '/Requests\/sec/ {print $2}'
}
"$orlinthctl" config get >/dev/null
for id in $("$orlinthctl" throttle list | python3 -c 'import json,sys; [print(r["id"]) for r in json.load(sys.stdin)["data"]]'); do
  "$orlinthctl" throttle remove --id "$id" >/dev/null
done
settle
without=$(run_wrk)
"$orlinthctl" throttle add --download 1000 --latency 100 >/dev/null
settle
curl -s -o /dev/null --noproxy '' -x "$proxy" "$origin/slow/10m.bin" &
download=$!
with=$(run_wrk)
wait "$download" || true
python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'-- wrk (not selected): no rule {a:.0f} req/s, with an every-request rule and a throttled download {b:.0f} req/s: {b/a:.2f}x (goal >= 0.9x)')" "$without" "$with"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

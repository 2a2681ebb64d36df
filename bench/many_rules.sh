#!/usr/bin/env bash
# What a long rule list costs each request: plain HTTP through orlinth to
# nginx (wrk, 1 KiB, one connection per request) with no forward rules,
# then with many forward rules that never match (every one of them is
# looked at for every request), in one run. The goal is a ratio of at least
# 0.9: rules are compiled once per configuration, not per request.
# Needs wrk, nginx, curl and python3 (scripts/bench installs them) and a
# release build of orlinth and orlinthctl. Everything listens on 127.0.0.1
# only and lives in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
duration=${BENCH_DURATION:-8}
connections=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
rule_count=${BENCH_RULES:-300}

bench_require_tools wrk nginx curl python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace

# --- origin: nginx with a 1 KiB file
http_port=$(free_port)
start_nginx_1k "$http_port"

# --- orlinth, headless, in a home of its own; every request is the rules'
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
"$orlinthctl" source-apps clear >/dev/null
"$orlinthctl" config export --file "$work/empty.json" >/dev/null
# The same configuration with one group of rules that never match.
python3 - "$work/empty.json" "$work/rules.json" "$rule_count" <<'PY'
import json, sys, uuid
source, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
configuration = json.load(open(source))
rules = [{"id": str(uuid.uuid4()).upper(), "matchText": f"http://never-{i}.test/", "targetURL": f"http://127.0.0.1:{1000 + i}/x",
          "methods": "", "excludeFilter": ""} for i in range(count)]
configuration["forwardRuleGroups"] = [{"id": str(uuid.uuid4()).upper(), "name": "bench", "isEnabled": True,
                                       "rules": rules,
                                       "rulesText": "\n".join(f"{r['matchText']} {r['targetURL']}" for r in rules)}]
json.dump(configuration, open(target, "w"))
PY

wrk_figures() { python3 bench/wrk_figures.py "$@"; }
measure() {  # configuration file -> "requests/s p50 p99"
  "$orlinthctl" config import --file "$1" >/dev/null
  local port pid
  port=$(free_port)
  "$orlinth" --headless --port "$port" > "$work/events.jsonl" 2>/dev/null &
  pid=$!
  pids+=($pid)
  wait_port "$port"
  code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '' -x "http://127.0.0.1:$port" \
    "http://127.0.0.1:$http_port/1k.bin")
  [ "$code" = 200 ] || { echo "bench: a request through orlinth answered $code" >&2; exit 1; }
  BENCH_TARGET_URL="http://127.0.0.1:$http_port/1k.bin" \
    wrk -t "$threads" -c "$connections" -d "${duration}s" --latency -s bench/wrk-absolute-form.lua \
    "http://127.0.0.1:$port" > "$work/wrk.out" 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  wrk_figures "$work/wrk.out" rps p50 p99
}
require_valid() {  # label figure
  if [ "${2%% *}" = INVALID ]; then
    echo "  $1: no rate: ${2#INVALID }" | tr _ ' '
    exit 1
  fi
}

echo "plain HTTP, 1 KiB, one connection per request (wrk -t$threads -c$connections -d${duration}s)"
figures=$(measure "$work/empty.json"); require_valid "no rules" "$figures"
read -r none_rps none_p50 none_p99 <<< "$figures"
printf "  %-26s %8s req/s  p50 %6s ms  p99 %6s ms\n" "no forward rules" "$none_rps" "$none_p50" "$none_p99"
figures=$(measure "$work/rules.json"); require_valid "rules" "$figures"
read -r many_rps many_p50 many_p99 <<< "$figures"
printf "  %-26s %8s req/s  p50 %6s ms  p99 %6s ms\n" "$rule_count rules, none matching" "$many_rps" "$many_p50" \
  "$many_p99"

python3 - <<PY
ratio = $many_rps / $none_rps
print("summary")
print(f"  $rule_count rules / no rules  {ratio:5.2f}  (goal >= 0.9: {'ok' if ratio >= 0.9 else 'MISSED'})")
PY

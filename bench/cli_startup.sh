#!/usr/bin/env bash
# Start-up cost of orlinthctl: `orlinthctl forward list` (a read) and
# `orlinthctl header add` (one locked load-change-save transaction) against a
# stored configuration, in a temporary XDG_CONFIG_HOME/XDG_DATA_HOME/HOME (no
# session bus). XDG_DATA_DIRS is left as it is, so a scan of the installed
# applications would show in the figures. Goal: well under 50 ms of CPU time
# (user + system) per run. The wall time of a write includes two fsyncs, so it
# depends on the disk more than on orlinthctl.
#
# Usage: bench/cli_startup.sh [path to orlinthctl] [runs]
# Uses hyperfine when it is installed, else GNU time over a loop.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/release/src/cli/orlinthctl}
runs=${2:-50}
if [ ! -x "$cli" ]; then
  echo "orlinthctl not found at $cli (build it: bash scripts/build release orlinthctl)" >&2
  exit 2
fi
cli=$(cd "$(dirname "$cli")" && pwd)/$(basename "$cli")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

# A stored configuration with a few rules of every kind.
for i in $(seq 1 20); do
  "$cli" forward add --name "group-$i" --match "api-$i.example.com" --target "http://127.0.0.1:$((3000 + i))" >/dev/null
  "$cli" mock add --url-contains "/api/$i" --body '{"ok":true}' >/dev/null
done
"$cli" header add --name X-Debug --value 1 >/dev/null
"$cli" cors add --url-contains /api >/dev/null
"$cli" source-apps set --apps chromium,firefox-esr >/dev/null
"$cli" forward list >/dev/null

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 3 --runs "$runs" --shell=none "$cli forward list" "$cli header add --name X-Bench --value 1"
  exit 0
fi

# GNU time reports CPU time in 10 ms steps; perf stat (task-clock) is finer.
measure() {
  local label=$1
  shift
  if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
    perf stat -x, -e task-clock -r "$runs" "$@" 2>"$scratch/perf" >/dev/null
    awk -F, -v label="$label" -v runs="$runs" '
      /task-clock/ { printf "orlinthctl %s: %d runs\n  mean CPU time (task-clock): %.1f ms (goal: well under 50 ms)\n", label, runs, $1 }' \
      "$scratch/perf"
    return
  fi
  local timefile="$scratch/times"
  : >"$timefile"
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %U %S" -a -o "$timefile" "$@" >/dev/null
  done
  awk -v runs="$runs" -v label="$label" '
    { wall += $1; cpu += $2 + $3; if ($2 + $3 > worst) worst = $2 + $3 }
    END {
      printf "orlinthctl %s: %d runs\n", label, runs
      printf "  mean wall time: %.1f ms\n", 1000 * wall / runs
      printf "  mean CPU time (user+system): %.1f ms (goal: well under 50 ms)\n", 1000 * cpu / runs
      printf "  worst CPU time: %.1f ms\n", 1000 * worst
    }' "$timefile"
}

measure "forward list" "$cli" forward list
measure "header add" "$cli" header add --name X-Bench --value 1

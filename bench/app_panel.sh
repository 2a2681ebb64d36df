#!/usr/bin/env bash
# The desktop app: time from process start to the window's first frame, idle
# CPU over 10 s with the panel open (no polling timers: expect 0 %), resident
# memory with the panel open, and the main-thread time of one keystroke in a
# rule field. Runs on the offscreen platform (or under xvfb-run) in a
# temporary home.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build release orlinth orlinth_bench_keystroke >&2
app=build/release/src/app/orlinth
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home
export GSETTINGS_BACKEND=keyfile DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ORLINTH_REPORT_WINDOW_SHOWN=1

start=$(date +%s%N)
coproc APP { exec "$app" 2>&1; }
pid=$APP_PID
while read -r line <&"${APP[0]}"; do
  if [ "$line" = "orlinth: window shown" ]; then break; fi
done
shown=$(date +%s%N)
echo "start to window shown: $(( (shown - start) / 1000000 )) ms (target <= 500 ms)"

sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); sleep 10; t1=$(ticks)
echo "idle CPU over 10 s: $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.2f", 100 * d / hz / 10 }') % (target 0 %)"
echo "resident memory with the panel open: $(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status") MiB (target <= 90 MiB)"
kill -TERM "$pid"; wait "$pid" || true

build/release/src/app/orlinth_bench_keystroke | sed 's/$/ (target <= 16 ms)/'

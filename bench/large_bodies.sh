#!/usr/bin/env bash
# Large bodies through the proxy, streamed both ways: a 1 GiB upload with a
# length and a 600 MiB chunked upload through the decrypting proxy, a 1 GiB
# plain-HTTP upload and a 1 GiB intercepted download. The data is generated
# on the fly and its sha256 compared at the other end; the proxy's peak
# resident memory (VmHWM of `orlinth --headless`, goal < 128 MiB) and the
# upload throughput next to the same upload straight to the origin are
# reported, with the machine's load before and after (same-run ratios only).
# The origin (tests/support/large_body_peer.py) is plain HTTP on loopback; a
# forward rule sends upload.example.com to it (nothing is looked up).
# Needs python3 and a release build of orlinth and orlinthctl.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
peer=tests/support/large_body_peer.py
GiB=$((1024 * 1024 * 1024))
MiB=$((1024 * 1024))
upload_size=${BENCH_UPLOAD_SIZE:-$GiB}
chunked_size=${BENCH_CHUNKED_SIZE:-$((600 * MiB))}
download_size=${BENCH_DOWNLOAD_SIZE:-$GiB}

bench_require_tools python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

coproc ORIGIN { exec python3 "$peer" origin --download "$download_size"; }
pids+=("$ORIGIN_PID")
read -r origin_port <&"${ORIGIN[0]}"

"$orlinthctl" source-apps clear >/dev/null
"$orlinthctl" forward add --name bench --match "upload.example.com" --target "http://127.0.0.1:$origin_port" >/dev/null

proxy_port=$(free_port)
"$orlinth" --headless --port "$proxy_port" > "$work/events.jsonl" 2>/dev/null &
proxy_pid=$!
pids+=("$proxy_pid")
wait_port "$proxy_port"
root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"
# The root exists once the first interception made it.
python3 "$peer" send --proxy-port "$proxy_port" --url https://upload.example.com/warm --size 1 \
  --connect upload.example.com:443 --cafile "$root" >/dev/null 2>&1 || true
[ -f "$root" ] || { echo "bench: no root certificate at $root" >&2; exit 1; }

# Runs one transfer; prints "<seconds>" after checking its sha256.
run() {
  local label=$1; shift
  local result
  result=$(python3 "$peer" send "$@")
  python3 - "$label" "$result" <<'PY'
import json, sys
label, result = sys.argv[1], json.loads(sys.argv[2])
if "received" in result:
    ok = result["status"] == 200 and result["sha256"] == result["headers"].get("x-sha256")
    size = result["received"]
else:
    ok = result["status"] == 200 and result["body"] == "%d %s" % (result["sent"], result["sha256"])
    size = result["sent"]
if not ok:
    print("bench: %s arrived damaged: %s" % (label, json.dumps(result)[:400]), file=sys.stderr)
    sys.exit(1)
print("%s: %d MiB in %.2f s (%.0f MiB/s), sha256 equal at the other end" % (
    label, size >> 20, result["seconds"], (size >> 20) / result["seconds"]), file=sys.stderr)
print("%.3f" % result["seconds"])
PY
}

direct=$(run "direct upload, with a length" --proxy-port 0 --url "http://127.0.0.1:$origin_port/up" --size "$upload_size")
decrypted=$(run "decrypted upload, with a length" --proxy-port "$proxy_port" --url https://upload.example.com/up \
  --size "$upload_size" --connect upload.example.com:443 --cafile "$root")
run "decrypted upload, chunked" --proxy-port "$proxy_port" --url https://upload.example.com/up \
  --size "$chunked_size" --chunked --connect upload.example.com:443 --cafile "$root" >/dev/null
plain=$(run "plain upload, with a length" --proxy-port "$proxy_port" --url http://upload.example.com/up \
  --size "$upload_size")
run "intercepted download" --proxy-port "$proxy_port" --url https://upload.example.com/download --download \
  --connect upload.example.com:443 --cafile "$root" >/dev/null

peak=$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$proxy_pid/status")
echo "proxy peak resident memory: $peak MiB (goal < 128 MiB)"
awk -v d="$direct" -v t="$decrypted" -v p="$plain" 'BEGIN {
  printf "upload throughput, decrypted / direct: %.2f\n", d / t
  printf "upload throughput, plain / direct: %.2f\n", d / p
}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Time to the first response from a host that the proxy intercepts for the
# first time (a leaf certificate is issued on the way), next to a second
# request to the same host (its leaf is then in memory). The hosts are
# loopback addresses 127.0.0.2, 127.0.0.3, ... (each gets a leaf of its own;
# nothing is looked up and nothing leaves the machine); a forward rule sends
# the decrypted requests to a local plain-HTTP origin. Between hosts the
# script pauses (BENCH_PAUSE seconds) so that the leaf keys made ahead in the
# background are ready again, as they are for a person browsing.
# Needs curl, openssl and python3 and a release build of orlinth and orlinthctl.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

orlinth=${ORLINTH:-build/release/src/app/orlinth}
orlinthctl=${ORLINTHCTL:-build/release/src/cli/orlinthctl}
hosts=${BENCH_NEW_HOSTS:-20}
pause=${BENCH_PAUSE:-1}

bench_require_tools curl openssl python3
bench_require_programs "$orlinth" "$orlinthctl"

bench_workspace

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
# The forward rule turns https://127.0.0.N/ into http://127.0.0.1:<origin>/N/.
for i in $(seq 2 $((hosts + 1))); do
  mkdir -p "$work/www/$i"
  echo ok > "$work/www/$i/index.html"
done

origin_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$origin_port"

"$orlinthctl" source-apps clear >/dev/null
"$orlinthctl" forward add --name bench --match "https://127.0.0." --target "http://127.0.0.1:$origin_port" >/dev/null

proxy_port=$(free_port)
"$orlinth" --headless --port "$proxy_port" > "$work/events.jsonl" 2>/dev/null &
pids+=($!)
wait_port "$proxy_port"
root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"

fetch() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --noproxy '' -x "http://127.0.0.1:$proxy_port" \
    --cacert "$root" "https://$1/"
}

first=()
again=()
for i in $(seq 2 $((hosts + 1))); do
  sleep "$pause"
  read -r code seconds <<< "$(fetch "127.0.0.$i")"
  [ "$code" = 200 ] || { echo "bench: 127.0.0.$i answered $code" >&2; cat "$work/events.jsonl" >&2; exit 1; }
  first+=("$seconds")
  read -r code seconds <<< "$(fetch "127.0.0.$i")"
  again+=("$seconds")
done
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "bench: the proxy reported failures:" >&2
  grep '"failure"' "$work/events.jsonl" >&2
fi

echo "== first request to a new intercepted host ($hosts hosts, ${pause}s apart, load average $(cut -d' ' -f1-3 /proc/loadavg))"
python3 - "${first[*]}" "${again[*]}" <<'PY'
import statistics, sys
first = [float(x) * 1000 for x in sys.argv[1].split()]
again = [float(x) * 1000 for x in sys.argv[2].split()]
def describe(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return f"median {statistics.median(values):6.1f} ms  p90 {p90:6.1f} ms  min {values[0]:6.1f} ms  max {values[-1]:6.1f} ms"
print(f"  new host      {describe(first)}")
print(f"  same host     {describe(again)}")
median = statistics.median(first)
print(f"  goal: new host median <= 10 ms: {'met' if median <= 10 else 'NOT met'}")
PY

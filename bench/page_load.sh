#!/usr/bin/env bash
# Page-load time as a user sees it: headless Chromium loads an HTTPS page of
# 60 small resources from nginx behind a delay relay (bench/delay_relay.py) that
# adds a round-trip time to each new connection and each read, and the page
# itself measures navigation start to the load event. Three ways, one after
# the other, for each round-trip time:
#   - direct: Chromium to the origin;
#   - tunnel: through orlinth, CONNECT relayed as bytes (an origin port other
#     than 443, which orlinth never decrypts);
#   - interception: through orlinth, decrypted (port 443).
# For each origin protocol (BENCH_PAGE_PROTOCOLS, "http/1.1 h2"): nginx
# speaks HTTP/1.1 only, or HTTP/2, and all three ways use that protocol
# (through orlinth on both sides of the decrypted connection).
# Runs in a network namespace of its own with only loopback up (unshare), so
# the origin can listen on port 443 of 127.0.0.1 and nothing leaves the
# machine. Needs nginx, chromium, certutil, openssl, python3 and a release
# build of orlinth (scripts/bench prepares them).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash

if [ -z "${ORLINTH_BENCH_NETNS:-}" ]; then
  exec unshare --net env ORLINTH_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

orlinth=${ORLINTH:-build/release/src/app/orlinth}
runs=${BENCH_PAGE_RUNS:-5}
rtts=${BENCH_RTTS:-"20 80"}
protocols=${BENCH_PAGE_PROTOCOLS:-"http/1.1 h2"}
resources=60
bench_require_tools nginx chromium certutil openssl python3
bench_require_programs "$orlinth"

bench_workspace pageload

# --- the origin's certificate authority and its certificate for localhost
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=Orlinth Bench Origin CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$work/origin.key" -out "$work/origin.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' \
  > "$work/origin.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -sha256 -extfile "$work/origin.ext" -out "$work/origin.pem" 2>/dev/null

# --- the page: 20 stylesheets, 20 scripts, 20 images, each a few KiB
mkdir -p "$work/www"
python3 - "$work/www" "$resources" <<'PY'
import base64, os, sys
root, count = sys.argv[1], int(sys.argv[2])
third = count // 3
head, body = [], []
for i in range(third):
    open(os.path.join(root, f"s{i}.css"), "w").write(f".c{i} {{ margin: {i}px; }}\n" + "/* pad */\n" * 300)
    head.append(f'<link rel="stylesheet" href="/s{i}.css">')
    open(os.path.join(root, f"j{i}.js"), "w").write(f"window.v{i} = {i};\n" + "// pad\n" * 400)
    body.append(f'<script src="/j{i}.js"></script>')
gif = base64.b64decode("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==")
for i in range(count - 2 * third):
    open(os.path.join(root, f"i{i}.gif"), "wb").write(gif + b"\0" * 3000)
    body.append(f'<img src="/i{i}.gif" width="1" height="1">')
page = ("<!doctype html><html><head><title>page</title>" + "".join(head) + "</head><body>"
        + "".join(body) + '<p id="result">pending</p><script>'
        "window.addEventListener('load', function () {"
        " var n = performance.getEntriesByType('navigation')[0];"
        " document.getElementById('result').textContent = 'LOADTIME=' + Math.round(n.loadEventStart);"
        "});</script></body></html>")
open(os.path.join(root, "index.html"), "w").write(page)
PY
chmod -R a+rX "$work/www"

start_nginx 1 "  keepalive_requests 100000;
  keepalive_timeout 120s;
  types { text/html html; text/css css; application/javascript js; image/gif gif; }
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    add_header Cache-Control no-store;
    root $work/www;
  }
  server {
    listen 127.0.0.1:8444 ssl http2;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    add_header Cache-Control no-store;
    root $work/www;
  }" 8443 8444

# --- orlinth, headless, in a home of its own; it trusts the origin's CA as a
# system root (SSL_CERT_FILE) and creates its own root at start.
home="$work/home"
mkdir -p "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
proxy_port=3128
SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR=/nonexistent DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$orlinth" --headless --port "$proxy_port" > "$work/events.jsonl" 2>"$work/orlinth.err" &
pids+=($!)
wait_port "$proxy_port"
proxy_root="$XDG_DATA_HOME/orlinth/Certificates/orlinthRootCA.pem"
[ -f "$proxy_root" ] || { echo "bench: orlinth made no root certificate" >&2; exit 1; }

# --- Chromium trusts both roots through its NSS database.
mkdir -p "$home/.pki/nssdb"
certutil -N -d "sql:$home/.pki/nssdb" --empty-password
certutil -A -d "sql:$home/.pki/nssdb" -n "bench origin" -t "C,," -i "$work/ca.pem"
certutil -A -d "sql:$home/.pki/nssdb" -n "orlinth" -t "C,," -i "$proxy_root"

load_time() {  # url [proxy arguments...] -> milliseconds from navigation start to the load event
  local url=$1; shift
  local profile
  profile=$(mktemp -d "$work/profile-XXXXXX")
  local dom
  dom=$(timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-extensions \
    --disable-default-apps --no-pings --user-data-dir="$profile" "$@" --dump-dom "$url" 2>/dev/null || true)
  rm -rf "$profile"
  local value
  value=$(grep -o 'LOADTIME=[0-9]*' <<< "$dom" | head -1 | cut -d= -f2)
  [ -n "$value" ] || { echo "bench: the page did not load ($url $*)" >&2; echo 0; return; }
  echo "$value"
}
median() { python3 -c 'import statistics,sys; print(int(statistics.median(map(int, sys.argv[1:]))))' "$@"; }

via_proxy=(--proxy-server="http://127.0.0.1:$proxy_port" --proxy-bypass-list="<-loopback>")
summary=()
for protocol in $protocols; do
origin_port=8443
[ "$protocol" = h2 ] && origin_port=8444
for rtt in $rtts; do
  python3 bench/delay_relay.py "$rtt" 127.0.0.1:443 127.0.0.1:9443 "127.0.0.1:$origin_port" > "$work/relay.out" &
  relay=$!
  pids+=($relay)
  wait_port 443
  wait_port 9443
  # One load first, so that orlinth has issued its leaf for localhost.
  load_time "https://localhost/index.html" "${via_proxy[@]}" > /dev/null
  direct=() tunnel=() intercepted=()
  for _ in $(seq 1 "$runs"); do
    direct+=("$(load_time "https://localhost/index.html" --no-proxy-server)")
    tunnel+=("$(load_time "https://localhost:9443/index.html" "${via_proxy[@]}")")
    intercepted+=("$(load_time "https://localhost/index.html" "${via_proxy[@]}")")
  done
  kill "$relay"; wait "$relay" 2>/dev/null || true
  d=$(median "${direct[@]}"); t=$(median "${tunnel[@]}"); i=$(median "${intercepted[@]}")
  echo "page load, $protocol origin, $resources resources, RTT $rtt ms (median of $runs; navigation start to load event)"
  printf "  %-13s %6s ms   (runs: %s)\n" direct "$d" "${direct[*]}"
  printf "  %-13s %6s ms   (runs: %s)\n" tunnel "$t" "${tunnel[*]}"
  printf "  %-13s %6s ms   (runs: %s)\n" interception "$i" "${intercepted[*]}"
  summary+=("$protocol $rtt $d $t $i")
done
done

python3 - "${summary[@]}" <<'PY'
import sys
def check(ok): return "ok" if ok else "MISSED"
print("summary (load time / direct)")
for line in sys.argv[1:]:
    protocol, rest = line.split(" ", 1)
    rtt, d, t, i = map(int, rest.split())
    if d == 0:
        print(f"  {protocol:8s} RTT {rtt} ms: no direct figure"); continue
    goals = ""
    if rtt == 80:
        # An HTTP/2 origin: the decrypted page must load no slower than direct.
        bound = 1.0 if protocol == "h2" else 1.1
        goals = (f"  (goals: tunnel <= 1.05: {check(t / d <= 1.05)}, "
                 f"interception <= {bound}: {check(i / d <= bound)})")
    print(f"  {protocol:8s} RTT {rtt:3d} ms  tunnel {t / d:4.2f}  interception {i / d:4.2f}{goals}")
PY
if grep -q '"failure"' "$work/events.jsonl"; then
  echo "orlinth failures during the run:"; grep '"failure"' "$work/events.jsonl" | sort | uniq -c | head -5
fi

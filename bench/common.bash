# Shared pieces of the benchmark scripts (sourced from the project's root,
# never run):
#   - `bench_require_tools` and `bench_require_programs` end the script when
#     a tool or a built program is missing;
#   - `bench_workspace [name]` makes a temporary folder `$work` that is
#     removed at exit together with every process whose pid was added to
#     `pids` (a script's own `bench_before_cleanup`, when defined, runs first);
#   - `free_port`, `wait_port`, `start_nginx` and `start_nginx_1k`.
bench_require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/bench)" >&2; exit 1; }
  done
}
bench_require_programs() {  # path...
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "bench: $program is missing (scripts/bench builds it)" >&2; exit 1; }
  done
}

bench_workspace() {  # [name]
  work=$(mktemp -d "/tmp/orlinth-${1:-bench}-XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if declare -F bench_before_cleanup >/dev/null; then bench_before_cleanup; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2; return 1
}

# nginx run from $work/nginx in the frame every benchmark uses: $1 worker
# processes, $2 the http block's own lines (its settings and servers);
# returns once it listens on each further argument's port.
start_nginx() {  # workers http-lines port...
  local workers=$1 http=$2 port
  shift 2
  mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
$http
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
  pids+=($!)
  for port in "$@"; do
    wait_port "$port" || { cat "$work/nginx/start.err" >&2; return 1; }
  done
}

# nginx on 127.0.0.1:$1 serving a 1 KiB file of random bytes as /1k.bin,
# with $2 worker processes (default: one per core).
start_nginx_1k() {  # port [workers]
  mkdir -p "$work/www"
  head -c 1024 /dev/urandom > "$work/www/1k.bin"
  chmod -R a+rX "$work/www"
  start_nginx "${2:-auto}" "  server { listen 127.0.0.1:$1; root $work/www; }" "$1"
}

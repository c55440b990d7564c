#!/usr/bin/env bash
# Requests per second of a small HTTP/1.1 GET through our HTTP core and router, against
# nginx answering the same body from its configuration, under h2load (nghttp2-client) in
# HTTP/1.1 mode at 1 and 64 connections. Prints each figure, then the ratios (ours / nginx).
#
#   bench/http_get.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: ROUNDS (default 3) runs per server and connection count, alternated so that
# drift of the machine's speed hits both alike; REQUESTS (default 200000) per run.
# With 4 or more processors the servers run on the first half of them, h2load on the rest;
# SERVER_CPUS and CLIENT_CPUS (taskset lists, both or neither) choose the split instead.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
rounds="${ROUNDS:-3}"
requests="${REQUESTS:-200000}"

# One exit handler for everything the script leaves behind: the server processes, the work
# directory and the policy file that keeps package installs from starting services.
policy_made=""
work=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ -n "$policy_made" ]; then rm -f "$policy_made"; fi
}
trap cleanup EXIT

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v h2load >/dev/null || need+=(nghttp2-client)
if [ ${#need[@]} -gt 0 ]; then
  # Keep the packaged nginx service from starting; ours runs on loopback below.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    policy_made="$policy"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  # Gone as soon as the install is done, not only at exit.
  if [ -n "$policy_made" ]; then rm -f "$policy_made"; policy_made=""; fi
fi

if [ ! -x "$build/bench/http_hello_server" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_BUILD_BENCH=ON -DVORNAL_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" http_hello_server >/dev/null
fi

cpus=$(nproc)
server_pin=()
client_pin=()
server_cpus=$cpus
if [ -n "${SERVER_CPUS:-}" ] && [ -n "${CLIENT_CPUS:-}" ]; then
  # An explicit split, e.g. on a machine shared with other work.
  server_pin=(taskset -c "$SERVER_CPUS")
  client_pin=(taskset -c "$CLIENT_CPUS")
  server_cpus=$(taskset -c "$SERVER_CPUS" nproc)
elif [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cpus / 2))
  server_cpus=$half
  server_pin=(taskset -c "0-$((half - 1))")
  client_pin=(taskset -c "$half-$((cpus - 1))")
fi

work=$(mktemp -d)

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

# Ours.
"${server_pin[@]}" "$build/bench/http_hello_server" --port 0 >"$work/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$work/ours.log" && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening on //p' "$work/ours.log")

# nginx with the same body, as many workers as our server has processors.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $server_cpus;
error_log $work/nginx/error.log error;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /hello { default_type "text/plain; charset=utf-8"; return 200 "Hello, world!\n"; }
  }
}
CONF
"${server_pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/hello" >/dev/null && break; sleep 0.05; done

rate() {  # port, connections -> requests per second
  local threads=$(( $2 < 4 ? $2 : 4 ))
  "${client_pin[@]}" h2load --h1 -n "$requests" -c "$2" -t "$threads" "http://127.0.0.1:$1/hello" |
    sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A ratio
for conns in 1 64; do
  : >"$work/ours.$conns"; : >"$work/nginx.$conns"
  for _ in $(seq "$rounds"); do
    rate "$ours_port" "$conns" >>"$work/ours.$conns"
    rate "$nginx_port" "$conns" >>"$work/nginx.$conns"
  done
  o=$(median <"$work/ours.$conns"); n=$(median <"$work/nginx.$conns")
  printf 'connections=%-3s ours=%s req/s  nginx=%s req/s (medians of %s)\n' "$conns" "$o" "$n" "$rounds"
  ratio[$conns]=$(awk -v a="$o" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
done
echo "ratio ours/nginx at 1 connection: ${ratio[1]}"
echo "ratio ours/nginx at 64 connections: ${ratio[64]}"

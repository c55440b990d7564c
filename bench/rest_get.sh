#!/usr/bin/env bash
# Two figures of an authorised REST GET, as ratios:
#  (a) a trivial GET through the "/v1" sub-router with the request-duration histogram and the
#      credential gate (Bearer access token in the real Redis) against nginx answering the same
#      16-byte body from its configuration, h2load --h1 at 1 and 64 connections, alternated;
#  (b) GET "/v1/chasses/{id}" of a chassis the caller owns directly, through the whole endpoint
#      and the user service, the chassis in the Redis record cache: the median latency of
#      sequential requests against twice the median latency of one Redis GET
#      (redis-benchmark -c 1 -P 1 on the same redis-server), the two round trips of the path;
#  (c) GET "/v1/dashboards/1" of the vornal-api binary itself (the built-in dashboard, a static
#      document behind the whole gate) against nginx answering the same document, as (a);
#  (d) the same GET of the binary with the user's Basic credential against its Bearer access
#      token, at 1 and 64 connections: what a password check costs a request.
#
#   bench/rest_get.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: ROUNDS (default 3) runs per server and connection count; REQUESTS (default
# 100000) per run of (a) and (c); LATENCY_REQUESTS (default 20000) for (b); BASIC_REQUESTS
# (default 20000) per run of (d); SECTIONS (default "abcd") the figures to make. The bench
# server starts the
# MongoDB development server and redis-server itself (tests/fixtures/servers.h). With 4 or more
# processors the servers run on the first half of them, the load generators on the rest;
# SERVER_CPUS and CLIENT_CPUS (taskset lists, both or neither) choose the split instead.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
rounds="${ROUNDS:-3}"
requests="${REQUESTS:-100000}"
latency_requests="${LATENCY_REQUESTS:-20000}"
basic_requests="${BASIC_REQUESTS:-20000}"
sections="${SECTIONS:-abcd}"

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
case "$sections" in *[ac]*) command -v nginx >/dev/null || need+=(nginx-light) ;; esac
command -v h2load >/dev/null || need+=(nghttp2-client)
case "$sections" in *b*) command -v redis-benchmark >/dev/null || need+=(redis-tools) ;; esac
if [ ${#need[@]} -gt 0 ]; then
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    policy_made="$policy"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  if [ -n "$policy_made" ]; then rm -f "$policy_made"; policy_made=""; fi
fi

if [ ! -x "$build/bench/rest_gate_server" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_BUILD_BENCH=ON -DVORNAL_BUILD_TESTS=ON >/dev/null
fi
ninja -C "$build" rest_gate_server vornal-api >/dev/null

cpus=$(nproc)
server_pin=()
client_pin=()
server_cpus=$cpus
if [ -n "${SERVER_CPUS:-}" ] && [ -n "${CLIENT_CPUS:-}" ]; then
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

start_bench_server() {  # mode -> fills port, token, redis_url, chassis of the log
  local log="$work/$1.log"
  VORNAL_SOURCE_DIR="$src" VORNAL_BINARY_DIR="$build" "${server_pin[@]}" "$build/bench/rest_gate_server" "$1" >"$log" 2>"$work/$1.err" &
  pids+=($!)
  for _ in $(seq 600); do grep -q '^redis ' "$log" && break; sleep 0.05; done
  grep -q '^redis ' "$log" || { echo "bench server ($1) did not start" >&2; cat "$work/$1.err" >&2; exit 1; }
}
field() { sed -n "s/^$2 //p" "$work/$1.log"; }

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

rate() {  # port, connections[, path, token[, scheme[, requests]]] -> requests per second
  local threads=$(( $2 < 4 ? $2 : 4 ))
  "${client_pin[@]}" h2load --h1 -n "${6:-$requests}" -c "$2" -t "$threads" \
    -H "Authorization: ${5:-Bearer} ${4:-$gate_token}" "http://127.0.0.1:$1${3:-/v1/bench}" |
    sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A ratio
gate_token=""

if [[ $sections == *a* ]]; then
# (a) The gate against nginx.
start_bench_server gate
gate_port=$(field gate "listening on")
gate_token=$(field gate token)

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
    location = /v1/bench { default_type "application/json"; return 200 "{\"hello\":\"you\"}\n"; }
  }
}
CONF
"${server_pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/v1/bench" >/dev/null && break; sleep 0.05; done
curl -sf -H "Authorization: Bearer $gate_token" "http://127.0.0.1:$gate_port/v1/bench" >/dev/null ||
  { echo "the gate refused the bench token" >&2; exit 1; }

for conns in 1 64; do
  : >"$work/ours.$conns"; : >"$work/nginx.$conns"
  for _ in $(seq "$rounds"); do
    rate "$gate_port" "$conns" >>"$work/ours.$conns"
    rate "$nginx_port" "$conns" >>"$work/nginx.$conns"
  done
  o=$(median <"$work/ours.$conns"); n=$(median <"$work/nginx.$conns")
  printf '(a) connections=%-3s gate=%s req/s  nginx=%s req/s (medians of %s)\n' "$conns" "$o" "$n" "$rounds"
  ratio[$conns]=$(awk -v a="$o" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
done
echo "(a) ratio gate/nginx at 1 connection: ${ratio[1]} (target >= 0.5)"
echo "(a) ratio gate/nginx at 64 connections: ${ratio[64]} (target >= 0.4)"

fi

if [[ $sections == *b* ]]; then
# (b) A cached chassis read through the whole endpoint.
start_bench_server endpoint
ep_port=$(field endpoint "listening on")
ep_token=$(field endpoint token)
chassis=$(field endpoint chassis)
redis_url=$(field endpoint redis)
redis_port=${redis_url##*:}
url="http://127.0.0.1:$ep_port/v1/chasses/$chassis"
curl -sf -H "Authorization: Bearer $ep_token" "$url" >/dev/null ||
  { echo "the chassis read failed" >&2; exit 1; }

latencies=()
floors=()
for _ in $(seq "$rounds"); do
  # Warm-up inside the record cache's lifetime, then the measured sequential run.
  "${client_pin[@]}" h2load --h1 -n 1000 -c 1 -H "Authorization: Bearer $ep_token" "$url" >/dev/null
  "${client_pin[@]}" h2load --h1 -n "$latency_requests" -c 1 --log-file="$work/requests.log" \
    -H "Authorization: Bearer $ep_token" "$url" >/dev/null
  latencies+=("$(awk -F'\t' '{print $3}' "$work/requests.log" | median)")
  p50=$("${client_pin[@]}" redis-benchmark -h 127.0.0.1 -p "$redis_port" -c 1 -P 1 -t get \
          -n "$latency_requests" -q | sed -n 's/.*p50=\([0-9.]*\) msec.*/\1/p')
  floors+=("$(awk -v m="$p50" 'BEGIN {printf "%.1f", 2 * m * 1000}')")
done
latency=$(printf '%s\n' "${latencies[@]}" | median)
floor=$(printf '%s\n' "${floors[@]}" | median)
printf '(b) median request latency=%s us  floor (2 x Redis GET p50)=%s us (medians of %s)\n' \
  "$latency" "$floor" "$rounds"
echo "(b) ratio latency/floor: $(awk -v a="$latency" -v b="$floor" 'BEGIN {printf "%.2f", a / b}') (target <= 2.0)"

fi

if [[ $sections == *c* ]]; then
# (c) The binary's built-in dashboard against nginx answering the same bytes.
start_bench_server binary
bin_port=$(field binary "listening on")
bin_token=$(field binary token)
curl -sf -H "Authorization: Bearer $bin_token" "http://127.0.0.1:$bin_port/v1/dashboards/1" \
  >"$work/dashboard.json" || { echo "the dashboard read failed" >&2; exit 1; }
dash_port=$(free_port)
mkdir -p "$work/nginx-dash"
sed -e "s|$work/nginx|$work/nginx-dash|g" -e "s|127.0.0.1:$nginx_port|127.0.0.1:$dash_port|" \
  -e "s|location = /v1/bench .*|location = /v1/dashboards/1 { default_type \"application/json\"; alias $work/dashboard.json; }|" \
  "$work/nginx/nginx.conf" >"$work/nginx-dash/nginx.conf"
"${server_pin[@]}" nginx -c "$work/nginx-dash/nginx.conf" -p "$work/nginx-dash" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$dash_port/v1/dashboards/1" >/dev/null && break; sleep 0.05; done
for conns in 1 64; do
  : >"$work/bin.$conns"; : >"$work/dash.$conns"
  for _ in $(seq "$rounds"); do
    rate "$bin_port" "$conns" /v1/dashboards/1 "$bin_token" >>"$work/bin.$conns"
    rate "$dash_port" "$conns" /v1/dashboards/1 >>"$work/dash.$conns"
  done
  o=$(median <"$work/bin.$conns"); n=$(median <"$work/dash.$conns")
  printf '(c) connections=%-3s vornal-api=%s req/s  nginx=%s req/s (medians of %s)\n' "$conns" "$o" "$n" "$rounds"
  ratio[$conns]=$(awk -v a="$o" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
done
echo "(c) ratio vornal-api/nginx at 1 connection: ${ratio[1]} (target >= 0.5)"
echo "(c) ratio vornal-api/nginx at 64 connections: ${ratio[64]} (target >= 0.4)"
fi

# (d) The binary's dashboard with the Basic credential against the Bearer token.
if [[ $sections == *d* ]]; then
  start_bench_server binary
  bin_port=$(field binary "listening on")
  bin_token=$(field binary token)
  bin_basic=$(field binary basic)
  curl -sf -H "Authorization: Basic $bin_basic" "http://127.0.0.1:$bin_port/v1/dashboards/1" \
    >/dev/null || { echo "the binary refused the Basic credential" >&2; exit 1; }
  for conns in 1 64; do
    : >"$work/bearer.$conns"; : >"$work/basic.$conns"
    for _ in $(seq "$rounds"); do
      rate "$bin_port" "$conns" /v1/dashboards/1 "$bin_token" Bearer "$basic_requests" >>"$work/bearer.$conns"
      rate "$bin_port" "$conns" /v1/dashboards/1 "$bin_basic" Basic "$basic_requests" >>"$work/basic.$conns"
    done
    o=$(median <"$work/basic.$conns"); n=$(median <"$work/bearer.$conns")
    printf '(d) connections=%-3s basic=%s req/s  bearer=%s req/s (medians of %s)\n' "$conns" "$o" "$n" "$rounds"
    ratio[$conns]=$(awk -v a="$o" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
  done
  echo "(d) ratio basic/bearer at 1 connection: ${ratio[1]}"
  echo "(d) ratio basic/bearer at 64 connections: ${ratio[64]}"
fi

#!/usr/bin/env bash
# A well-behaved client's rate of gRPC Noop calls and small HTTP/1.1 GETs on our server, alone
# and while a loopback attacker holds 2,000 idle TCP connections, 500 slow-loris request
# heads, 50 HTTP/2 connections of 250 body-less gRPC streams each, and, from 127.0.0.2, 45
# HTTP/2 connections of 100 body-less POST streams and 400 body-less HTTP/1.1 POSTs, each
# POST with an invented Authorization value (reopening what the server ends). Prints both rates and their ratio (goal: loaded/unloaded >= 0.8), the
# server's threads, RSS and open descriptors, and whether every descriptor came back once
# the attacker stopped reopening and the time-outs passed.
#
#   bench/slow_clients.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: SECONDS_PER_RUN (default 3); IDLE, LORIS, H2CONNS, STREAMS, POSTCONNS,
# POSTSTREAMS, H1POSTS (the attack).
# Loopback only; the whole run takes about a minute. With 4 or more processors the server
# runs on the first half of them, the attacker on the last one, the clients in between;
# SERVER_CPUS, CLIENT_CPUS and ATTACKER_CPUS (taskset lists, all or none) choose instead.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
seconds="${SECONDS_PER_RUN:-3}"
idle="${IDLE:-2000}"
loris="${LORIS:-500}"
h2conns="${H2CONNS:-50}"
streams="${STREAMS:-250}"
postconns="${POSTCONNS:-45}"
poststreams="${POSTSTREAMS:-100}"
h1posts="${H1POSTS:-400}"
bin="$build/internal/grpc"
# Short enough that HTTP/2 connections left without streams end within the run.
h2_idle=12

if [ ! -x "$bin/grpc_noop_server" ] || [ ! -x "$bin/grpc_noop_client" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_BUILD_BENCH=ON -DVORNAL_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" grpc_noop_server grpc_noop_client >/dev/null
fi
command -v h2load >/dev/null || { echo "h2load (nghttp2-client) is needed" >&2; exit 1; }
need_fds=$((idle + loris + h2conns + postconns + h1posts + 256))
if [ "$(ulimit -n)" -lt "$need_fds" ]; then ulimit -n "$need_fds"; fi

cpus=$(nproc)
server_pin=()
client_pin=()
attacker_pin=()
if [ -n "${SERVER_CPUS:-}" ] && [ -n "${CLIENT_CPUS:-}" ] && [ -n "${ATTACKER_CPUS:-}" ]; then
  # An explicit split, e.g. on a machine shared with other work.
  server_pin=(taskset -c "$SERVER_CPUS")
  client_pin=(taskset -c "$CLIENT_CPUS")
  attacker_pin=(taskset -c "$ATTACKER_CPUS")
elif [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cpus / 2))
  server_pin=(taskset -c "0-$((half - 1))")
  # The attacker gets a processor of its own, so that it does not slow the measuring
  # clients down instead of the server.
  client_pin=(taskset -c "$half-$((cpus - 2))")
  attacker_pin=(taskset -c "$((cpus - 1))")
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"${server_pin[@]}" "$bin/grpc_noop_server" --port 0 --http2-idle-timeout-secs "$h2_idle" \
  >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening on //p' "$work/server.log")
[ -n "$port" ] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

noop_rate() {
  "${client_pin[@]}" "$bin/grpc_noop_client" --target "127.0.0.1:$port" --connections 1 \
    --concurrency 8 --seconds "$seconds" --warmup 1 |
    sed -n 's/^calls_per_second=\([0-9]*\).*/\1/p'
}
get_rate() {
  "${client_pin[@]}" h2load --h1 -c 4 -D "$seconds" --warm-up-time=1 \
    "http://127.0.0.1:$port/hello" 2>/dev/null |
    sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p'
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$server/status"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$server/status"; }
fds() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }
state() { echo "threads=$(threads) rss=$(rss_mib)MiB descriptors=$(fds)"; }

# The most threads the server had at any time of the run, sampled every 0.1 s: the time-outs
# firing together last less than a second.
echo 0 >"$work/most_threads"
(
  most=0
  while t=$(threads 2>/dev/null) && [ -n "$t" ]; do
    if [ "$t" -gt "$most" ]; then most=$t; echo "$most" >"$work/most_threads"; fi
    sleep 0.1
  done
) &
pids+=("$!")

echo "server alone: $(state)"
noop_alone=$(noop_rate)
get_alone=$(get_rate)
# Taken once the server has served (it opens a few descriptors of its own on first use).
base_fds=$(fds)
echo "unloaded: noop ${noop_alone} calls/s, get ${get_alone} req/s; $(state)"

"${attacker_pin[@]}" node "$src/bench/slow_attacker.js" "$port" "$idle" "$loris" "$h2conns" \
  "$streams" "$postconns" "$poststreams" "$h1posts" >"$work/attacker.log" 2>&1 &
attacker=$!
pids+=("$attacker")
for _ in $(seq 300); do grep -q '^ready' "$work/attacker.log" && break; sleep 0.1; done
grep -q '^ready' "$work/attacker.log" || { echo "attacker did not get ready" >&2; exit 1; }
echo "attack held: $(state)"
noop_loaded=$(noop_rate)
get_loaded=$(get_rate)
echo "loaded:   noop ${noop_loaded} calls/s, get ${get_loaded} req/s; $(state)"

# The attacker stops reopening but keeps what it holds: the time-outs must end it all.
kill -USR1 "$attacker"
back=no
for _ in $(seq 60); do
  sleep 1
  if [ "$(fds)" -le "$base_fds" ]; then back=yes; break; fi
done
echo "after the time-outs: $(state) (before the attack: ${base_fds} descriptors); all back: $back"
kill "$attacker" 2>/dev/null || true
echo "most threads over the whole run: $(cat "$work/most_threads")"

echo
awk -v a="$noop_loaded" -v b="$noop_alone" 'BEGIN { printf "ratio noop loaded/unloaded: %.3f\n", a / b }'
awk -v a="$get_loaded" -v b="$get_alone" 'BEGIN { printf "ratio get loaded/unloaded: %.3f\n", a / b }'
[ "$back" = yes ]

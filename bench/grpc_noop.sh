#!/usr/bin/env bash
# Noop calls per second through vornal-api's gRPC layer (our server on the HTTP core)
# against bare grpc++ 1.51 servers serving the same vornal.user.v1.User/Noop, with one
# grpc++ load client, at 1 and 64 connections (64 calls in flight either way). Prints the
# figures, then the ratios (ours / bare) last.
#
#   bench/grpc_noop.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: ROUNDS (default 3) runs per server and connection count, taken in turn so
# that drift of the machine's speed hits every server alike; SECONDS_PER_RUN (default 4).
# With 4 or more processors the servers run on the first half of them and the client on
# the other half; SERVER_CPUS and CLIENT_CPUS (taskset lists, both or neither) choose instead.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
rounds="${ROUNDS:-3}"
seconds="${SECONDS_PER_RUN:-4}"
bin="$build/internal/grpc"

if [ ! -x "$bin/grpc_noop_server" ] || [ ! -x "$bin/bare_grpc_noop" ] || [ ! -x "$bin/grpc_noop_client" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_BUILD_BENCH=ON -DVORNAL_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" grpc_noop_server bare_grpc_noop grpc_noop_client >/dev/null
fi

cpus=$(nproc)
server_pin=()
client_pin=()
if [ -n "${SERVER_CPUS:-}" ] && [ -n "${CLIENT_CPUS:-}" ]; then
  # An explicit split, e.g. on a machine shared with other work.
  server_pin=(taskset -c "$SERVER_CPUS")
  client_pin=(taskset -c "$CLIENT_CPUS")
elif [ "$cpus" -ge 4 ] && command -v taskset >/dev/null; then
  half=$((cpus / 2))
  server_pin=(taskset -c "0-$((half - 1))")
  client_pin=(taskset -c "$half-$((cpus - 1))")
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# Starts a server on a port of the system's choice and records it in port[NAME]. Not run in
# a subshell, so that the exit trap knows the server's process.
declare -A port
start_server() {
  local name=$1 log
  shift
  log=$(mktemp)
  "${server_pin[@]}" "$@" --port 0 >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$log"; then
      port[$name]=$(sed -n 's/^listening on //p' "$log")
      rm -f "$log"
      return
    fi
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  cat "$log" >&2
  exit 1
}

start_server ours "$bin/grpc_noop_server"
start_server bare_sync "$bin/bare_grpc_noop"
start_server bare_callback "$bin/bare_grpc_noop" --callback
servers=(ours bare_sync bare_callback)

run() {  # server connections -> calls per second
  "${client_pin[@]}" "$bin/grpc_noop_client" --target "127.0.0.1:${port[$1]}" \
    --connections "$2" --concurrency 64 --seconds "$seconds" --warmup 1 |
    sed -n 's/^calls_per_second=\([0-9]*\).*/\1/p'
}

median() { printf "%s\n" "$@" | sort -g | awk "{a[NR]=\$1} END {print a[int((NR + 1) / 2)]}"; }

declare -A result
declare -A ratios
for conns in 1 64; do
  declare -A samples=()
  for r in $(seq "$rounds"); do
    declare -A this_round=()
    for s in "${servers[@]}"; do
      v=$(run "$s" "$conns")
      this_round[$s]=$v
      samples[$s]="${samples[$s]:-} $v"
      echo "round $r  connections=$conns  $s: $v calls/s"
    done
    # Ratios are taken within a round, so that the machine's drift cancels out.
    for base in bare_sync bare_callback; do
      ratios[$base,$conns]="${ratios[$base,$conns]:-} $(awk -v a="${this_round[ours]}" \
        -v b="${this_round[$base]}" 'BEGIN { printf "%.3f", a / b }')"
    done
    unset this_round
  done
  for s in "${servers[@]}"; do
    # shellcheck disable=SC2086
    result[$s,$conns]=$(median ${samples[$s]})
  done
  unset samples
done

echo
echo "medians over $rounds rounds of ${seconds} s, 64 calls in flight:"
printf '%-14s %16s %16s\n' server "1 connection" "64 connections"
for s in "${servers[@]}"; do
  printf '%-14s %12s c/s %12s c/s\n' "$s" "${result[$s,1]}" "${result[$s,64]}"
done
echo
echo "median of the per-round ratios (goal: ours/bare >= 0.9):"
for base in bare_sync bare_callback; do
  for conns in 1 64; do
    # shellcheck disable=SC2086
    printf 'ratio ours/%s connections=%s: %s\n' "$base" "$conns" "$(median ${ratios[$base,$conns]})"
  done
done

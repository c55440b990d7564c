#!/usr/bin/env bash
# A fleet of simulated agents against vornal-api processes: memory, threads and mappings of each
# server and the online marks, ping lateness, configuration change delivery and tunnel request
# round trips, for N agents held S seconds once all are announced, optionally beside a hostile
# load.
#
#   bench/agent_fleet/agent_fleet.sh N HOLD_SECS [BUILD_DIR]
#
# Environment: HEARTBEAT (default 5) seconds; SIMS simulator processes (default: one per 2,500
# agents); RAMP agents opening at once per simulator (default 200; lower it when the MongoDB
# development server cannot keep up with the openings' lookups). Run it on a quiet machine: the simulators share it with the server. The program
# starts the MongoDB development server and a redis-server of its own. SERVER_HEAPPROFILE (a path
# prefix) runs the server under the allocator's heap profiler. REDIS_POOL_SIZE sets the server's
# Redis connections (pool_size of its REDIS_URL). SERVERS (default 1) vornal-api processes share
# the stores, the agents spread over them; HOSTILE (a or non-reading, b or slow-metrics, c or
# redfish-flood, d or redis-pause, e or many-users-slow-metrics, f or tunnel-resets, g or
# gzip-replies; agent_fleet.cc says what each is) runs a hostile load beside the fleet. The
# agents connect from addresses of 127.1.0.0/16, four to an address; the hostile loads from
# 127.0.0.1. The line "summary" holds the figures the targets are stated in.
# SERVER_STACKS_ABOVE=N has gdb write every server thread's stack the first time a server holds
# more than N threads (SERVER_STACKS_FILE, default bench/out/stacks.<pid>.txt).
# SERVER_ARGS adds options to every server (words separated by spaces), for example
# SERVER_ARGS="--max-held-mib 512", a budget of held memory sized to the fleet.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
agents="${1:?number of agents}"
hold="${2:?hold in seconds}"
build="${3:-$src/build}"
heartbeat="${HEARTBEAT:-5}"
sims="${SIMS:-$(( (agents + 2499) / 2500 ))}"
ramp="${RAMP:-200}"
servers="${SERVERS:-1}"
hostile=()
if [ -n "${HOSTILE:-}" ]; then hostile=(--hostile "$HOSTILE"); fi

ninja -C "$build" agent_fleet vornal-api >/dev/null
# 20,000 agents take more descriptors than many a default hard limit, which root may raise.
ulimit -n 262144 2>/dev/null || ulimit -n "$(ulimit -Hn)"
VORNAL_SOURCE_DIR="$src" VORNAL_BINARY_DIR="$build" "$build/bench/agent_fleet/agent_fleet" \
  --agents "$agents" --hold-secs "$hold" --heartbeat-secs "$heartbeat" --sims "$sims" --ramp "$ramp" \
  --servers "$servers" "${hostile[@]}"

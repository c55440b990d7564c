#!/usr/bin/env bash
# The cost of a cached read through the user service: FindChassis and FindDevice in process
# (the record and its owning group in the Redis record cache) against two bare HGETALL calls
# on the same keys, at 1 and 16 concurrent callers. Prints the median ratio per read and
# concurrency (target: at most 1.5).
#
#   bench/user_cached_read.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: PAIRS (default 15) pairs of 1,000-call blocks per concurrency. The program
# starts the MongoDB development server and redis-server itself (tests/fixtures/servers.h).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
pairs="${PAIRS:-15}"

if [ ! -x "$build/bench/user_cached_read" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAL_BUILD_BENCH=ON \
    -DVORNAL_BUILD_TESTS=ON >/dev/null
fi
ninja -C "$build" user_cached_read >/dev/null

VORNAL_SOURCE_DIR="$src" "$build/bench/user_cached_read" "$pairs"

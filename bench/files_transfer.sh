#!/usr/bin/env bash
# A 64 MiB file uploaded with CreateFile and downloaded with FindFile over grpc++ against the
# user-service fixture, side by side with the same bytes written and read by MongoFilesDAO
# directly on the same MongoDB development server. Prints the median ratio of the store's time
# to the gRPC path's (target: at least 0.7).
#
#   bench/files_transfer.sh [BUILD_DIR]      (default: build-bench in the source tree)
#
# Environment: ROUNDS (default 5). The program starts the MongoDB development server and
# redis-server itself (tests/fixtures/servers.h).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
rounds="${ROUNDS:-5}"

if [ ! -x "$build/bench/files_transfer" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAL_BUILD_BENCH=ON \
    -DVORNAL_BUILD_TESTS=ON >/dev/null
fi
ninja -C "$build" files_transfer >/dev/null

VORNAL_SOURCE_DIR="$src" "$build/bench/files_transfer" "$rounds"

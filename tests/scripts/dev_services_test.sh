#!/usr/bin/env bash
# scripts/dev-services start on a fixed port that another process already holds: whether that
# process answers the service's probe (Redis, VictoriaMetrics) or not (the MongoDB development
# server), the start fails naming the port, prints no URLs and leaves none of its own
# services running.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
impostor_pid=""
cleanup() {
  if [ -n "$impostor_pid" ]; then kill "$impostor_pid" 2>/dev/null || true; fi
  # A start that failed without stopping what it started leaves its pid files behind.
  for svc in "$work"/svc-*; do
    [ -d "$svc" ] && bash "$root/scripts/dev-services" stop --dir "$svc" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # description, condition...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

free_port() {
  node -e 'const s = require("net").createServer();
    s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Whether no process runs whose command line names a path under `dir`: the services that
# dev-services starts each name their data directory or file there.
not_running_under() {  # dir
  local f cmdline
  for f in /proc/[0-9]*/cmdline; do
    cmdline="$(tr '\0' ' ' <"$f" 2>/dev/null)" || continue
    [[ "$cmdline" == *"$1/"* ]] && return 1
  done
  return 0
}

# Holds the port and answers every connection with `reply`, as another server would.
start_impostor() {  # port, reply
  node -e '
    const [port, reply] = process.argv.slice(1);
    const server = require("net").createServer((c) => {
      c.on("error", () => {});
      c.once("data", () => c.end(reply));
    });
    server.listen(Number(port), "127.0.0.1", () => console.log("ready"));
  ' "$1" "$2" >"$work/impostor.out" 2>&1 &
  impostor_pid=$!
  for _ in $(seq 1 100); do
    grep -q ready "$work/impostor.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the impostor did not start: $(cat "$work/impostor.out")" >&2
  exit 1
}

http_ok=$'HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
for service in redis metrics mongo; do
  echo "--- $service's port taken"
  redis_port="$(free_port)"; metrics_port="$(free_port)"; mongo_port="$(free_port)"
  case "$service" in
    redis) taken="$redis_port"; start_impostor "$taken" $'+PONG\r\n' ;;
    metrics) taken="$metrics_port"; start_impostor "$taken" "$http_ok" ;;
    mongo) taken="$mongo_port"; start_impostor "$taken" "$http_ok" ;;
  esac

  status=0
  out="$(VORNAL_DEV_REDIS_PORT="$redis_port" VORNAL_DEV_METRICS_PORT="$metrics_port" \
    VORNAL_DEV_MONGO_PORT="$mongo_port" \
    bash "$root/scripts/dev-services" start --dir "$work/svc-$service" 2>&1)" || status=$?
  printf '%s\n' "$out" | sed 's/^/  | /'
  check "$service: the start fails" [ "$status" -ne 0 ]
  check "$service: the message names the service and its port" \
    grep -q "dev-services: $service on 127.0.0.1:$taken " <<<"$out"
  check "$service: no URLs printed" bash -c '! grep -q "^export " <<<"$1"' _ "$out"
  # By process, not by port: the suite's other tests take ephemeral ports of their own, and one
  # of them may hold a port that was free here a moment ago.
  check "$service: nothing of the start left running" not_running_under "$work/svc-$service"
  check "$service: the impostor still holds its port" kill -0 "$impostor_pid"

  kill "$impostor_pid" 2>/dev/null || true
  wait "$impostor_pid" 2>/dev/null || true
  impostor_pid=""
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi

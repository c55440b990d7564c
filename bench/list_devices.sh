#!/usr/bin/env bash
# The administrator's GET /v1/devices of a fleet (10,000 devices by default), one listing a
# run, served by any vornal-api build against the development MongoDB server of that build's
# source tree, every build on the same stored records (one data file, loaded by each server).
#
#   bench/list_devices.sh prepare DIR SRC BINARY [DEVICES]
#       makes the records through BINARY (POST /v1/devices as the administrator) into
#       DIR/data, and the administrator's API key into DIR/key; beside them a member account
#       (written into the store directly, its API key into DIR/member-key) that owns 5 devices
#       of its own (POST /v1/devices as the member)
#   bench/list_devices.sh serve DIR NAME SRC BINARY
#       starts redis-server, SRC's MongoDB development server (loading a copy of DIR/data) and
#       BINARY, and prints the listing's URL into DIR/NAME/url
#   bench/list_devices.sh get DIR NAME [member]
#       one listing (fails unless it answers 200 with every device): the administrator's
#       GET /v1/devices, or with `member` the member's GET /redfish/v1/Systems (its 5 devices
#       among all the others), which lists without the REST route's creator filter
#   bench/list_devices.sh stop DIR
#       stops what serve and prepare started under DIR
#
# Time `get` with any process timer, for example /usr/bin/time -v, or run builds side by side,
# A B A B ..., and compare the medians.
set -euo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # FILE TEXT: waits up to 30 s for TEXT in FILE
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

# start DIR SRC BINARY DATA: the three servers, their pids in DIR/pids; sets api_port.
start() {
  local dir=$1 src=$2 binary=$3 data=$4
  mkdir -p "$dir"
  local redis_port mongo_port
  redis_port=$(free_port)
  mongo_port=$(free_port)
  api_port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no \
    --dir "$dir" >"$dir/redis.log" 2>&1 &
  echo $! >>"$dir/pids"
  node "$src/tools/mongo-dev-server/server.js" --port "$mongo_port" --data "$data" \
    >"$dir/mongo.log" 2>&1 &
  echo $! >"$dir/mongo.pid"
  wait_for "$dir/mongo.log" "listening on"
  prepare_mongo_port=$mongo_port
  ADMIN_PASSWORD=bench-admin-password TOKEN_SIGNING_KEY=bench-signing-key-of-at-least-32-bytes \
    MONGO_URL="mongodb://127.0.0.1:$mongo_port/vornal" REDIS_URL="redis://127.0.0.1:$redis_port" \
    MONGOC_DISABLE_SHM=1 LOG_LEVEL=error \
    "$binary" --port="$api_port" --prometheus-port=0 --prometheus-tls-port=0 >"$dir/api.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for "$dir/api.log" "Vornal API service started"
}

stop() {
  local dir=$1
  for pids in $(find "$dir" -name pids); do
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$pids"
    rm -f "$pids"
  done
  # The MongoDB server writes its data file on SIGTERM: waited for.
  for pidfile in $(find "$dir" -name mongo.pid); do
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    rm -f "$pidfile"
  done
}

case "${1:-}" in
  prepare)
    dir=$2 src=$3 binary=$4 devices=${5:-10000}
    mkdir -p "$dir"
    : >"$dir/data"
    rm -f "$dir/data"
    start "$dir/prepare" "$src" "$binary" "$dir/data"
    base="http://127.0.0.1:$api_port"
    token=$(curl -sf "$base/v1/tokenAuth" -H 'Content-Type: application/json' \
      -d '{"username":"admin","password":"bench-admin-password"}' | jq -r .token)
    curl -sf "$base/v1/apiKeys" -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' -d '{"apiKey":{"description":"bench"}}' |
      jq -r .apiKey.key >"$dir/key"
    BASE="$base" KEY="$(cat "$dir/key")" DEVICES="$devices" node -e '
      const { BASE, KEY, DEVICES } = process.env;
      let next = 0;
      async function worker() {
        for (let i = next++; i < Number(DEVICES); i = next++) {
          const hex = (n) => n.toString(16).padStart(2, "0");
          const device = { name: `bench-${i}`, serialNumber: `SN${i}`, assetTag: `AT${i}`,
            macAddrs: [`02:00:00:${hex(i >> 16)}:${hex((i >> 8) & 255)}:${hex(i & 255)}`],
            description: "a machine of the bench fleet" };
          const r = await fetch(`${BASE}/v1/devices`, { method: "POST",
            headers: { Authorization: `Bearer ${KEY}`, "Content-Type": "application/json" },
            body: JSON.stringify({ device }) });
          if (r.status !== 201 && r.status !== 200) throw new Error(`device ${i}: ${r.status} ${await r.text()}`);
          await r.arrayBuffer();
        }
      }
      Promise.all(Array.from({ length: 16 }, worker)).catch((e) => { console.error(e); process.exit(1); });'
    echo "$devices" >"$dir/devices"
    # The member account and its API key go into the store as the user store writes them (the
    # key as its SHA-256 digest); its devices are made through the binary.
    member_key=$(node -e 'const c = require("crypto"); const a = "0123456789abcdefghijklmnopqrstuv";
      process.stdout.write(Array.from(c.randomBytes(20), (b) => a[b & 31]).join(""))')
    MONGO="mongodb://127.0.0.1:$prepare_mongo_port" KEY="$member_key" NODE_PATH="$src/tools/mongo-dev-server/node_modules" node -e '
      const { MongoClient } = require("mongodb");
      const crypto = require("crypto");
      (async () => {
        const client = await MongoClient.connect(process.env.MONGO);
        const db = client.db("vornal");
        const now = new Date();
        const user = "0benchmember00000001";
        await db.collection("users").insertOne({ _id: user, email: "member@bench.invalid",
          emailConfirmed: true, first: "Bench", last: "Member", username: "bench-member",
          createdAt: now, updatedAt: now });
        await db.collection("apiKeys").insertOne({ _id: "0benchmemberapi00001",
          key: crypto.createHash("sha256").update(process.env.KEY).digest("hex"),
          description: "bench member", createdAt: now, createdBy: user, updatedAt: now });
        await client.close();
      })().catch((e) => { console.error(e); process.exit(1); });'
    echo "$member_key" >"$dir/member-key"
    for i in 0 1 2 3 4; do
      curl -sf "$base/v1/devices" -H "Authorization: Bearer $member_key" \
        -H 'Content-Type: application/json' -d "{\"device\":{\"name\":\"member-$i\"}}" >/dev/null
    done
    echo 5 >"$dir/member-devices"
    stop "$dir/prepare"
    ;;
  serve)
    dir=$2 name=$3 src=$4 binary=$5
    cp "$dir/data" "$dir/data.$name"
    start "$dir/$name" "$src" "$binary" "$dir/data.$name"
    echo "http://127.0.0.1:$api_port/v1/devices" >"$dir/$name/url"
    cat "$dir/$name/url"
    ;;
  get)
    dir=$2 name=$3
    if [ "${4:-}" = member ]; then
      got=$(curl -sf "$(sed 's|/v1/devices$|/redfish/v1/Systems|' "$dir/$name/url")" \
        -H "Authorization: Bearer $(cat "$dir/member-key")" | jq '.Members | length')
      [ "$got" = "$(cat "$dir/member-devices")" ] || { echo "answered $got systems" >&2; exit 1; }
      exit 0
    fi
    got=$(curl -sf "$(cat "$dir/$name/url")" -H "Authorization: Bearer $(cat "$dir/key")" |
      jq '.devices | length')
    [ "$got" = "$(cat "$dir/devices")" ] || { echo "answered $got devices" >&2; exit 1; }
    ;;
  stop)
    stop "$2"
    ;;
  *)
    sed -n '2,18p' "$0" >&2
    exit 2
    ;;
esac

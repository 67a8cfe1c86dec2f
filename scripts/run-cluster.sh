#!/usr/bin/env bash
# Starts a local cluster to try by hand (`make cluster`): one redis-server on
# 127.0.0.1:16379 (append-only file, fsync at every write, files under state/cluster)
# and three relays on 127.0.0.1:19761-19763 sharing it, in legacy mode. Ctrl-C stops
# them all.
#
# Usage: scripts/run-cluster.sh [path/to/orv-relay]
#
# The admin token is ADMIN_TOKEN from the environment, or a fresh random one shown once
# on the terminal; it reaches the relays through their environment only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/src/orv-relay}"
dir="$root/state/cluster"
redis_port=16379

if [ ! -x "$bin" ]; then
  echo "run-cluster: $bin not found or not executable (build first: make build)" >&2
  exit 1
fi
if ! command -v redis-server >/dev/null 2>&1; then
  echo "run-cluster: redis-server not found (install it: make deps)" >&2
  exit 1
fi

token="${ADMIN_TOKEN:-}"
if [ -z "$token" ]; then
  token="$(openssl rand -hex 24)"
  echo "run-cluster: admin token for this run (shown once): $token" >/dev/tty 2>/dev/null ||
    echo "run-cluster: admin token for this run (shown once): $token" >&2
fi

mkdir -p "$dir"
chmod 700 "$dir"
pids=()
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sleep 0.2  # the prefixing filters write the relays' last lines
}
trap stop INT TERM EXIT

redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$dir" --save "" \
  --appendonly yes --appendfsync always --daemonize no --logfile "$dir/redis.log" &
pids+=($!)
for _ in $(seq 50); do
  if redis-cli -p "$redis_port" ping >/dev/null 2>&1; then break; fi
  sleep 0.1
done

# Each relay's lines (standard output and error) carry its port, so that the three logs
# can be told apart on one terminal.
for i in 1 2 3; do
  ADMIN_TOKEN="$token" "$bin" start --insecure -s 127.0.0.1 -p "1976$i" \
    --cluster "redis://127.0.0.1:$redis_port" --acked-delivery \
    > >(trap '' INT TERM && exec sed -u "s/^/[:1976$i] /") 2>&1 &
  pids+=($!)
done
echo "run-cluster: relays on 127.0.0.1:19761, :19762 and :19763 sharing redis://127.0.0.1:$redis_port" >&2
wait -n "${pids[@]}" || true

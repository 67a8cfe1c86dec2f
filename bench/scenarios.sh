#!/usr/bin/env bash
# Runs relay_load scenarios against a fresh relay and a fresh baseline server per run,
# alternating the two round by round, and prints each run's summary line, then the
# median per server and the ratio relay/baseline. See bench/README.md.
#
# Usage: bench/scenarios.sh fanout-1-64|fanout-1-4k|fanout-50-64|fanout-50-4k|
#                           offline|streams|storm|connect|connect-tls|herd|herd-tls|all|
#                           store-fanout-50-64|store-offline|cluster-fanout-1-64|
#                           cluster-fanout-50-64|acked-fanout-1-64|acked-fanout-50-64|
#                           acked-held|acked-held-1|transport|transport-fanout-1-64|
#                           transport-fanout-50-64|transport-fanout-1-4k|transport-connect|
#                           transport-connect-tls|transport-handshake|transport-stop|
#                           transport-h2load [rounds]
#
# connect and connect-tls put every client on a connection of its own (default 10,000
# clients: LOAD_ARGS="--clients 100000 --spread 4" for more); connect-tls runs the relay
# in mode "self-signed" from a configuration made by `orv-relay init` for the run, with
# a client certificate from `orv-relay export`, and the baseline over TLS 1.3 with a
# certificate of the same kind, verifying the same client certificate. RELAY_ARGS is
# added to the relay's command line (e.g. to try other transport settings); SERVER_ENV
# (VAR=VALUE ...) to the environment of both servers (e.g. LD_PRELOAD of
# tls_buffers_preload, built in bench/).
#
# herd and herd-tls restart the server under its connected clients (relay_load starts
# it from a script, sends SIGTERM, then SIGKILL, and starts it again at once); the relay
# runs with a store (a fresh database per run, kept across its restarts), legacy or in
# mode "self-signed" as connect-tls. Default 10,000 clients (LOAD_ARGS="--clients N").
# A second relay_load (--scenario probe) times live messages beside each herd run from a
# process of its own for PROBE_WINDOW seconds (10) after each restart.
#
# The cluster-* scenarios run three relays sharing one redis-server (append-only file,
# fsync at every write; "cluster" in the lines, CPU and memory summed over the four
# processes) against one relay with its embedded store ("stored"); relay_load deals its
# connections out among the three relays, so most copies cross from one relay to another.
#
# The store-* scenarios compare the relay with a store (--store, a fresh database per run;
# "stored" in the lines) against the in-memory relay instead of the baseline server.
#
# The acked-* scenarios run the relay with acknowledged delivery (ACKED_ARGS, default
# --acked-delivery; "acked" in the lines, "acked-stored" with a store as well) beside the
# relay as it starts by default ("relay": live copies, best effort), in turn round by
# round; receivers acknowledge every 50 ms. acked-fanout-* runs all three, then all three
# at half the live relay's median send rate; acked-held has online members that read
# every copy and acknowledge none (relay_load --scenario held), then the offline
# scenario, both for the relay and the acked relay; acked-held-1 does the same for one
# receiver of 1,000,000 copies. The summaries give each server's medians and the ratio
# and difference to the server before it (acked against relay, acked-stored against
# acked).
#
# The transport* scenarios compare the relay ("native": its own HTTP/2 server, on
# libnghttp2) with the baseline, in turn round by round ("baseline native"; the summaries
# give native against the baseline; until libgrpc++'s server left the relay they also ran
# it as "grpc", see bench/README.md): the fan-outs (the fixed rate is half
# the baseline's maximum), memory per connected client at TRANSPORT_CLIENTS (default "10000
# 50000", each cut to what the descriptor limit allows), legacy and TLS 1.3 with client
# certificates, the CPU of a TLS connect (full, resumed, and resumed after a restart of
# the server: TRANSPORT_HANDSHAKE_CLIENTS, default 3000), the stop (SIGTERM to exit)
# with 0, 1 and 1,000 clients and with a health Watch open, and h2load on two unary
# calls (health Check, KnockKnock; H2LOAD_ARGS, default "-n 200000 -c 8 -m 32 -t 2").
# transport runs them all.
#
# SERVER_CPUS and LOAD_CPUS (taskset -c lists, e.g. 2,3 and 4-7) pin the server and
# relay_load. RELAY_BIN runs another relay binary than $BUILD_DIR/src/orv-relay. Every
# line ends with loadavg=, the machine's one-minute load average after the run (the
# run's own processes included).
#
# BUILD_DIR (default build) holds src/orv-relay, bench/relay_load and
# bench/baseline_server. LOAD_ARGS is appended to every relay_load command line (for
# example LOAD_ARGS="--clients 10000" for a short streams run). Summary lines are also
# appended to $RESULTS (default $BUILD_DIR/bench/scenarios.log).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
relay_bin="${RELAY_BIN:-$build/src/orv-relay}"
baseline_bin="$build/bench/baseline_server"
load_bin="$build/bench/relay_load"
package_bin="$build/bench/package_files"
results="${RESULTS:-$build/bench/scenarios.log}"
extra_args=(${LOAD_ARGS:-})
relay_args=(${RELAY_ARGS:-})
server_env=(${SERVER_ENV:-})
acked_args=(${ACKED_ARGS---acked-delivery})
pin_server=()
pin_load=()
[ -n "${SERVER_CPUS:-}" ] && pin_server=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && pin_load=(taskset -c "$LOAD_CPUS")
# One connection per client needs a descriptor per client on both sides.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"

what="${1:-}"
rounds="${2:-5}"
if [ -z "$what" ]; then
  sed -n '6,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
for bin in "$relay_bin" "$load_bin"; do
  [ -x "$bin" ] || { echo "scenarios: $bin missing (build it first)" >&2; exit 1; }
done
have_baseline=1
if [ ! -x "$baseline_bin" ]; then
  echo "scenarios: $baseline_bin missing: relay runs only" >&2
  have_baseline=0
fi

token="${BENCH_TOKEN:-bench-$RANDOM$RANDOM$RANDOM}"
logdir="$(mktemp -d "${TMPDIR:-/tmp}/orv-scenarios.XXXXXX")"
server_pid=""
server_port=""
server_target=""   # what relay_load connects to: HOST:PORT, or a list for a cluster
cluster_pids=()    # a cluster's processes: its relays and Redis
primary=relay      # the server the scenario measures; $other is what it is compared with
failed=0
trap 'stop_server; rm -rf "$logdir"' EXIT

# True when something accepts connections on 127.0.0.1:$1.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port on 127.0.0.1 with nobody listening a moment ago.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! port_open "$p"; then
      echo "$p"
      return
    fi
  done
}

# Waits until file $1 contains text $2 (at most 15 s) while server_pid lives.
wait_for_text() {
  local i
  for i in $(seq 150); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The server compared with the relay: the baseline, or the relay with a store.
other=baseline

# TLS runs (connect-tls): the relay's configuration and the PEM files of both servers.
tls_dir=""
tls_port=""
tls_pass="bench-passphrase-$RANDOM$RANDOM"
listen_host=127.0.0.1

# Makes a self-signed relay configuration (fixed port: the configuration holds it), a
# client package from it, and the baseline's certificate (ECDSA P-256 like the relay's).
setup_tls() {
  tls_dir="$logdir/tls"
  mkdir -p "$tls_dir"
  tls_port="$(free_port)"
  local pw="bench-share-$RANDOM$RANDOM"
  rm -f "$tls_dir/relay.config"  # a new identity for every set-up (init keeps an old one)
  (cd "$tls_dir" &&
    env -i PATH="/usr/bin:/bin" HOME="$logdir" ORV_PASSPHRASE="$tls_pass" "$relay_bin" init \
      --mode self-signed --host "$listen_host" --port "$tls_port" --config relay.config \
      >init.out 2>&1 &&
    env -i PATH="/usr/bin:/bin" HOME="$logdir" ORV_PASSPHRASE="$tls_pass" \
      ORV_SHARE_PASSWORD="$pw" "$relay_bin" export --config relay.config -o pkg.bin \
      >export.out 2>&1 &&
    ORV_SHARE_PASSWORD="$pw" "$package_bin" pkg.bin . &&
    openssl x509 -inform DER -in server.der -out relay_root.pem &&
    openssl x509 -inform DER -in ca.der -out ca.pem &&
    openssl x509 -inform DER -in client.der -out client.pem &&
    openssl pkey -inform DER -in client_key.der -out client.key &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=baseline -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout base.key -out base.pem 2>/dev/null) || {
    echo "scenarios: TLS set-up failed:" >&2
    cat "$tls_dir"/*.out >&2
    exit 1
  }
}

# relay_load's TLS options for a server kind.
tls_load_args() {
  [ -n "$tls_dir" ] || return 0
  local root="$tls_dir/relay_root.pem"
  [ "$1" = baseline ] && root="$tls_dir/base.pem"
  echo "--tls-root $root --tls-cert $tls_dir/client.pem --tls-key $tls_dir/client.key"
}

# The environment of a transport run's server: nothing of its own (ORV_TRANSPORT chose
# between the relay's two servers while it had two; a relay of that time still takes it).
transport_env() {
  case "$1" in grpc | native) echo "ORV_TRANSPORT=$1" ;; esac
}

# What grpc and native add to the relay's command line: no bound on the connections
# from one address (every load client comes from 127.0.0.x) and room for as many as the
# descriptor limit allows, where the relay has those limits.
transport_relay_args() {
  case "$1" in grpc | native) ;; *) return 0 ;; esac
  if "$relay_bin" start --help 2>&1 | grep -q -- --max-connections-per-address; then
    echo "--max-connections-per-address 0 --max-connections $(($(ulimit -n) - 200))"
  fi
}

# server_script KIND PORT FILE: a shell script that execs a fresh server of KIND on
# 127.0.0.1:PORT (the TLS set-up's port and configuration when there is one), for the
# runs in which relay_load starts and stops the server itself.
server_script() {
  local kind="$1" port="$2" file="$3" log="$logdir/$1.log" cmd pin=""
  [ -n "${SERVER_CPUS:-}" ] && pin="taskset -c $SERVER_CPUS "
  if [ "$kind" = baseline ]; then
    cmd="exec $pin$(printf %q "$baseline_bin") --host $listen_host --port $port"
    if [ -n "$tls_dir" ]; then
      cmd="$cmd --tls-cert $tls_dir/base.pem --tls-key $tls_dir/base.key --client-ca $tls_dir/ca.pem"
    fi
    cmd="exec env ${server_env[*]} ${cmd#exec }"
  elif [ -n "$tls_dir" ]; then
    cmd="cd $(printf %q "$tls_dir") && exec ${pin}env -i PATH=/usr/bin:/bin HOME=$(printf %q "$logdir")"
    cmd="$cmd ORV_PASSPHRASE=$(printf %q "$tls_pass") $(transport_env "$kind") ${server_env[*]}"
    cmd="$cmd $(printf %q "$relay_bin") start --config relay.config --no-registry-dump"
    cmd="$cmd $(transport_relay_args "$kind") ${relay_args[*]}"
  else
    cmd="exec ${pin}env -i PATH=/usr/bin:/bin HOME=$(printf %q "$logdir") $(transport_env "$kind")"
    cmd="$cmd ${server_env[*]} $(printf %q "$relay_bin") start --insecure -s $listen_host -p $port"
    cmd="$cmd -t $(printf %q "$token") --no-registry-dump $(transport_relay_args "$kind") ${relay_args[*]}"
  fi
  echo "$cmd >>$(printf %q "$log") 2>&1" >"$file"
}

# start_server relay|stored|acked|acked-stored|baseline|cluster: sets server_pid and
# server_port. The relay starts with a clean environment (its settings come from the
# environment too).
start_server() {
  local kind="$1" attempt log
  local mode_args=($(transport_relay_args "$kind")) kind_env=($(transport_env "$kind"))
  if [ "$kind" = cluster ]; then
    start_cluster
    return
  fi
  case "$kind" in acked | acked-stored) mode_args=("${acked_args[@]}") ;; esac
  case "$kind" in stored | acked-stored) mode_args+=(--store "$logdir/store/relay.db") ;; esac
  for attempt in 1 2 3; do
    server_port="$(free_port)"
    log="$logdir/$kind.log"
    case "$kind" in stored | acked-stored) rm -rf "$logdir/store" ;; esac
    if [ -n "$tls_dir" ]; then
      server_port="$tls_port"
    fi
    server_target="127.0.0.1:$server_port"
    if [ -n "$tls_dir" ] && [ "$kind" != baseline ]; then
      (cd "$tls_dir" && exec "${pin_server[@]}" env -i PATH="/usr/bin:/bin" HOME="$logdir" \
        ORV_PASSPHRASE="$tls_pass" "${kind_env[@]}" "${server_env[@]}" "$relay_bin" start \
        --config relay.config --no-registry-dump "${mode_args[@]}" "${relay_args[@]}") >"$log" 2>&1 &
      server_pid=$!
      wait_for_text "$log" "Server starting on" && return 0
    elif [ "$kind" != baseline ]; then
      "${pin_server[@]}" env -i PATH="/usr/bin:/bin" HOME="$logdir" "${kind_env[@]}" "${server_env[@]}" "$relay_bin" start --insecure \
        -s "$listen_host" -p "$server_port" -t "$token" --no-registry-dump "${mode_args[@]}" \
        "${relay_args[@]}" >"$log" 2>&1 &
      server_pid=$!
      wait_for_text "$log" "Server starting on" && return 0
    elif [ -n "$tls_dir" ]; then
      "${pin_server[@]}" env "${server_env[@]}" "$baseline_bin" --host "$listen_host" --port "$server_port" \
        --tls-cert "$tls_dir/base.pem" \
        --tls-key "$tls_dir/base.key" --client-ca "$tls_dir/ca.pem" >"$log" 2>&1 &
      server_pid=$!
      wait_for_text "$log" "listening on" && return 0
    else
      "${pin_server[@]}" env "${server_env[@]}" "$baseline_bin" --host "$listen_host" --port "$server_port" \
        >"$log" 2>&1 &
      server_pid=$!
      wait_for_text "$log" "listening on" && return 0
    fi
    stop_server
  done
  echo "scenarios: $kind did not start; its output:" >&2
  cat "$log" >&2
  return 1
}

# Redis (append-only file, fsync at every write) and three relays sharing it.
start_cluster() {
  local redis_port i port log pid
  cluster_pids=()
  rm -rf "$logdir/redis"
  mkdir -p "$logdir/redis"
  redis_port="$(free_port)"
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$logdir/redis" --save "" \
    --appendonly yes --appendfsync always --daemonize no >"$logdir/redis.log" 2>&1 &
  cluster_pids+=($!)
  for i in $(seq 50); do
    redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  server_target=""
  for i in 1 2 3; do
    port="$(free_port)"
    log="$logdir/cluster-$i.log"
    env -i PATH="/usr/bin:/bin" HOME="$logdir" "$relay_bin" start --insecure -s "$listen_host" \
      -p "$port" -t "$token" --no-registry-dump --cluster "redis://127.0.0.1:$redis_port" \
      "${relay_args[@]}" >"$log" 2>&1 &
    pid=$!
    cluster_pids+=("$pid")
    server_pid="$pid"
    if ! wait_for_text "$log" "Server starting on"; then
      echo "scenarios: a cluster relay did not start; its output:" >&2
      cat "$log" >&2
      server_pid=""
      stop_server
      return 1
    fi
    server_target="${server_target:+$server_target,}127.0.0.1:$port"
  done
  # relay_load sums the figures of every process of the cluster, Redis included.
  server_pid="$(IFS=,; echo "${cluster_pids[*]}")"
}

stop_server() {
  if [ "${#cluster_pids[@]}" -gt 0 ]; then
    local p
    for p in "${cluster_pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${cluster_pids[@]}"; do wait "$p" 2>/dev/null; done
    cluster_pids=()
    server_pid=""
    return 0
  fi
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null
  local i
  for i in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

# run_one NAME SERVER ARGS...: one relay_load run against a fresh server; its summary
# line goes to standard output, $results and $logdir/NAME.lines.
run_one() {
  local name="$1" kind="$2"
  shift 2
  start_server "$kind" || { failed=1; return; }
  local line rc
  line="$("${pin_load[@]}" "$load_bin" --target "$server_target" --token "$token" \
    --server-pid "$server_pid" --label "$kind" "$@" $(tls_load_args "$kind") \
    "${extra_args[@]}" 2>"$logdir/load.err")"
  rc=$?
  stop_server
  [ -n "$line" ] || line="scenario=$name server=$kind error=\"$(tr '\n' ' ' <"$logdir/load.err")\""
  [ "$rc" -eq 0 ] || { failed=1; line="$line exit=$rc"; }
  line="run=$name $line loadavg=$(cut -d' ' -f1 /proc/loadavg)"
  echo "$line"
  echo "$line" >>"$results"
  echo "$line" >>"$logdir/$name.lines"
}

# run_self NAME SERVER ARGS...: as run_one, but relay_load starts (and stops) the server
# itself from a script (--server-cmd).
run_self() {
  local name="$1" kind="$2" port line rc
  shift 2
  port="$(free_port)"
  [ -n "$tls_dir" ] && port="$tls_port"
  server_script "$kind" "$port" "$logdir/$kind-server.sh"
  line="$("${pin_load[@]}" "$load_bin" --target "127.0.0.1:$port" --token "$token" \
    --server-cmd "$logdir/$kind-server.sh" --label "$kind" "$@" $(tls_load_args "$kind") \
    "${extra_args[@]}" 2>"$logdir/load.err")"
  rc=$?
  [ -n "$line" ] || line="scenario=$name server=$kind error=\"$(tr '\n' ' ' <"$logdir/load.err")\""
  [ "$rc" -eq 0 ] || { failed=1; line="$line exit=$rc"; tail -5 "$logdir/$kind.log" >&2; }
  line="run=$name $line loadavg=$(cut -d' ' -f1 /proc/loadavg)"
  echo "$line"
  echo "$line" >>"$results"
  echo "$line" >>"$logdir/$name.lines"
}

# The server's utime + stime in seconds (/proc/PID/stat).
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}

# h2load_one NAME SERVER METHOD BODY: h2load against a fresh server on one unary call
# (a gRPC request body file), with the server's CPU over the run.
h2load_one() {
  local name="$1" kind="$2" method="$3" body="$4" out cpu0 cpu1 line
  start_server "$kind" || { failed=1; return; }
  out="$logdir/h2load.out"
  cpu0="$(server_cpu "$server_pid")"
  "${pin_load[@]}" h2load ${H2LOAD_ARGS:--n 200000 -c 8 -m 32 -t 2} -d "$body" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://$server_target$method" >"$out" 2>&1
  cpu1="$(server_cpu "$server_pid")"
  # h2load counts HTTP statuses; the gRPC status is in the trailers: one call to read it.
  local status
  status="$(nghttp -v -d "$body" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://$server_target$method" 2>&1 | grep -a -o 'grpc-status: [0-9]*' | head -1)"
  stop_server
  line="$(awk -v kind="$kind" -v method="$method" -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" '
    function us(t) {  # h2load writes times as 306us, 1.72ms or 2.1s
      if (t ~ /us$/) return t + 0
      if (t ~ /ms$/) return t * 1000
      return t * 1e6
    }
    /^finished in/ { gsub(/,/, ""); secs = us($3) / 1e6; rps = $4 }
    /^requests:/ { total = $2; ok = $8; bad = $10; err = $12 }
    /^status codes:/ { s2 = $3 }
    /^time for request:/ { tmin = us($4); tmax = us($5); tmean = us($6) }
    END {
      printf "scenario=h2load server=%s method=%s requests=%s succeeded=%s failed=%s errored=%s", kind, method, total, ok, bad, err
      printf " status_2xx=%s req_per_s=%s secs=%.3f req_min_us=%d req_mean_us=%d req_max_us=%d", s2, rps, secs, tmin, tmean, tmax
      printf " cpu_s=%.3f cpu_us_per_req=%.3f", cpu, (ok > 0 ? cpu * 1e6 / ok : 0)
    }' "$out") grpc_status=${status#grpc-status: }"
  [ "${status#grpc-status: }" = 0 ] || failed=1
  grep -q '^finished in' "$out" || { failed=1; line="$line error=\"$(tail -3 "$out" | tr '\n' ' ')\""; }
  line="run=$name $line loadavg=$(cut -d' ' -f1 /proc/loadavg)"
  echo "$line"
  echo "$line" >>"$results"
  echo "$line" >>"$logdir/$name.lines"
}

# grpc_body FILE [FIELD VALUE]...: a gRPC request body (the 5-byte prefix: uncompressed,
# length) of a message whose string fields are FIELD (its number) = VALUE.
grpc_body() {
  python3 - "$@" <<'PY'
import struct, sys
out, fields = sys.argv[1], sys.argv[2:]
msg = b""
for number, value in zip(fields[0::2], fields[1::2]):
    v = value.encode()
    assert len(v) < 128
    msg += bytes([int(number) << 3 | 2, len(v)]) + v
open(out, "wb").write(b"\0" + struct.pack(">I", len(msg)) + msg)
PY
}

# The clients a transport run may connect: one descriptor each on both sides, under the
# descriptor limit with room for the rest of a process.
clients_within_limit() {
  local limit
  limit="$(ulimit -n)"
  if [ "$1" -gt $((limit - 1000)) ]; then
    echo "scenarios: $1 clients need more descriptors than $limit (ulimit -n): $((limit - 1000))" >&2
    echo $((limit - 1000))
  else
    echo "$1"
  fi
}

# The herd's signals (relay_load's --kills, TERM,KILL unless LOAD_ARGS names others) and
# how many restarts they make.
herd_kills() {
  local i kills=TERM,KILL
  for ((i = 0; i < ${#extra_args[@]}; i++)); do
    [ "${extra_args[$i]}" = --kills ] && kills="${extra_args[$((i + 1))]:-$kills}"
  done
  echo "$kills"
}
herd_restarts() { herd_kills | awk -F, '{ print NF }'; }
# Seconds of probing after each restart (the herd holds the server up that long).
probe_window="${PROBE_WINDOW:-10}"

# herd_one NAME SERVER: one herd run; relay_load starts, kills and restarts the server
# from a script written here, and a second relay_load (--scenario probe) times live
# messages of clients already back from a process of its own.
herd_one() {
  local name="$1" kind="$2" port script log cmd line rc
  local backlog=()
  port="$(free_port)"
  [ -n "$tls_dir" ] && port="$tls_port"
  script="$logdir/$kind-server.sh"
  log="$logdir/$kind.log"
  : >"$log"
  if [ "$kind" = relay ]; then
    rm -rf "$logdir/store"
    mkdir -p "$logdir/store"
    if [ -n "$tls_dir" ]; then
      cmd="cd $(printf %q "$tls_dir") && exec env -i PATH=/usr/bin:/bin HOME=$(printf %q "$logdir")"
      cmd="$cmd ORV_PASSPHRASE=$(printf %q "$tls_pass") $(printf %q "$relay_bin") start"
      cmd="$cmd --config relay.config"
    else
      cmd="exec env -i PATH=/usr/bin:/bin HOME=$(printf %q "$logdir") $(printf %q "$relay_bin")"
      cmd="$cmd start --insecure -s $listen_host -p $port -t $(printf %q "$token")"
    fi
    cmd="$cmd --no-registry-dump --store $(printf %q "$logdir/store/relay.db") ${relay_args[*]}"
  else
    backlog=(--backlog 0)  # nothing is queued for an offline member
    cmd="exec $(printf %q "$baseline_bin") --host $listen_host --port $port"
    if [ -n "$tls_dir" ]; then
      cmd="$cmd --tls-cert $tls_dir/base.pem --tls-key $tls_dir/base.key --client-ca $tls_dir/ca.pem"
    fi
  fi
  echo "$cmd >>$(printf %q "$log") 2>&1" >"$script"
  "$load_bin" --target "127.0.0.1:$port" --token "$token" --label "$kind" \
    --scenario herd --server-cmd "$script" "${backlog[@]}" --hold "$probe_window" \
    $(tls_load_args "$kind") "${extra_args[@]}" >"$logdir/herd.out" 2>"$logdir/load.err" &
  local herd_pid=$! probe_pid="" i
  # The probe process: clients of its own that time live messages after each restart.
  for i in $(seq 600); do
    port_open "$port" && break
    kill -0 "$herd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$herd_pid" 2>/dev/null; then
    "$load_bin" --target "127.0.0.1:$port" --token "$token" --label "$kind" --scenario probe \
      --restarts "$(herd_restarts)" --probe-window "$probe_window" $(tls_load_args "$kind") \
      >"$logdir/probe.out" 2>"$logdir/probe.err" &
    probe_pid=$!
  fi
  wait "$herd_pid"
  rc=$?
  line="$(cat "$logdir/herd.out")"
  [ -n "$line" ] || line="scenario=$name server=$kind error=\"$(tr '\n' ' ' <"$logdir/load.err")\""
  [ "$rc" -eq 0 ] || { failed=1; line="$line exit=$rc"; tail -5 "$log" >&2; }
  if [ -n "$probe_pid" ]; then
    # It ends after its last window (given 30 s more; the server is gone by now). No
    # subshell here: one killed before it ran a command would run this script's EXIT trap.
    for i in $(seq 300); do
      kill -0 "$probe_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$probe_pid" 2>/dev/null
    wait "$probe_pid"
    # Its figures join the line as ext_<signal>_probe_*, in the order of the signals.
    line="$line $(awk -v kills="$(herd_kills)" '
      BEGIN { n = split(kills, k, ",") }
      {
        for (i = 1; i <= NF; i++) {
          split($i, kv, "=")
          if (kv[1] ~ /^r[0-9]+_probe_p(50|99|999)_us$/ || kv[1] ~ /^r[0-9]+_probes$/) {
            r = substr(kv[1], 2) + 0
            sig = (r <= n) ? tolower(k[r]) : "r" r
            sub(/^r[0-9]+_/, "", kv[1])
            printf "ext_%s_%s=%s ", sig, kv[1], kv[2]
          }
          if (kv[1] == "lost" || kv[1] == "error") printf "ext_%s=%s ", kv[1], kv[2]
        }
      }' "$logdir/probe.out")"
  fi
  line="run=$name $line"
  echo "$line"
  echo "$line" >>"$results"
  echo "$line" >>"$logdir/$name.lines"
}

# median FILE SERVER KEY: the median of KEY over the lines of SERVER in FILE.
median() {
  awk -v srv="$2" -v key="$3" '
    {
      s = ""; v = ""
      for (i = 1; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "server") s = kv[2]
        if (kv[1] == key) v = kv[2]
      }
      if (s == srv && v != "") vals[n++] = v + 0
    }
    END {
      if (n == 0) { print "na"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (vals[j] < vals[i]) { t = vals[i]; vals[i] = vals[j]; vals[j] = t }
      m = (n % 2) ? vals[int(n / 2)] : (vals[n / 2 - 1] + vals[n / 2]) / 2
      printf "%.10g\n", m
    }' "$1"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "na" || b == "na" || b + 0 == 0) print "na"; else printf "%.3f\n", a / b }'
}

# summarize NAME KEYS...: medians per server and relay/baseline (stored/relay when the
# relay with a store is compared) for each key; with $kinds, every server's median and
# the ratio and difference to the server named before it.
summarize() {
  local name="$1" file="$logdir/$1.lines" key r b out k prev
  shift
  [ -f "$file" ] || return
  out="summary=$name"
  for key in "$@"; do
    if [ -n "$kinds" ]; then
      prev=""
      for k in $kinds; do
        r="$(median "$file" "$k" "$key")"
        out="$out ${k}_$key=$r"
        if [ -n "$prev" ]; then
          b="$(median "$file" "$prev" "$key")"
          out="$out ratio_${k}_$key=$(ratio "$r" "$b") delta_${k}_$key=$(awk -v a="$r" -v b="$b" \
            'BEGIN { if (a == "na" || b == "na") print "na"; else printf "%.10g\n", a - b }')"
        fi
        prev="$k"
      done
      continue
    fi
    r="$(median "$file" "$primary" "$key")"
    b="$(median "$file" "$other" "$key")"
    if [ "$primary" != relay ]; then
      out="$out ${primary}_$key=$r ${other}_$key=$b ratio_$key=$(ratio "$r" "$b")"
    elif [ "$b" = na ]; then
      out="$out relay_$key=$r"
    elif [ "$other" = stored ]; then
      out="$out relay_$key=$r stored_$key=$b ratio_$key=$(ratio "$b" "$r")"
    else
      out="$out relay_$key=$r baseline_$key=$b ratio_$key=$(ratio "$r" "$b")"
    fi
  done
  echo "$out"
  echo "$out" >>"$results"
}

# The servers of a round in order when a scenario compares more than two (else empty).
kinds=""
# The server whose maximum sets a fan-out's fixed rate (baseline when empty).
rate_of=""

# rounds NAME both|relay ARGS...: alternating relay and baseline runs (or every server
# of $kinds in turn).
rounds_of() {
  local name="$1" who="$2" i k list="$kinds"
  shift 2
  if [ -z "$list" ]; then
    list="$primary"
    if [ "$who" = both ] && { [ "$other" = stored ] || [ "$have_baseline" -eq 1 ]; }; then
      list="$list $other"
    fi
  fi
  for i in $(seq "$rounds"); do
    for k in $list; do run_one "$name" "$k" "$@"; done
  done
}

# A fan-out scenario at full speed, then at a fixed rate of half the baseline's maximum
# (the relay's when there is no baseline), where p99 is the figure to compare. The
# maximum is the median send rate, or the median delivery rate over the recipients of
# a message when that is lower: sends answered at once may outrun their deliveries.
fanout() {
  local name="$1"
  shift
  rounds_of "$name" both --scenario fanout "$@"
  summarize "$name" msgs_per_s cpu_us_per_msg p99_us
  local top srv="${rate_of:-baseline}" file="$logdir/$name.lines"
  [ "$(median "$file" "$srv" sends_per_s)" != na ] || srv=relay
  top="$(median "$file" "$srv" sends_per_s)"
  [ "$top" != na ] || return
  local rate
  rate="$(awk -v t="$top" -v d="$(median "$file" "$srv" msgs_per_s)" -v k="$(median "$file" "$srv" k)" \
    'BEGIN { if (k > 1 && d / (k - 1) < t) t = d / (k - 1); printf "%d\n", t / 2 }')"
  rounds_of "$name-rate" both --scenario fanout --rate "$rate" "$@"
  summarize "$name-rate" msgs_per_s cpu_us_per_msg p99_us p999_us
}

run_scenario() {
  case "$1" in
    fanout-1-64) fanout "$1" --channel-size 2 --clients 200 --payload 64 ;;
    fanout-1-4k) fanout "$1" --channel-size 2 --clients 200 --payload 4096 ;;
    fanout-50-64) fanout "$1" --channel-size 51 --clients 510 --payload 64 ;;
    fanout-50-4k) fanout "$1" --channel-size 51 --clients 510 --payload 4096 ;;
    offline)
      # The baseline keeps no queues: relay only.
      rounds_of offline relay --scenario offline
      summarize offline fill_per_s drain_per_s bytes_per_queued after_over_before
      ;;
    streams)
      rounds_of streams both --scenario streams
      summarize streams total_s open_10k_s bytes_per_stream threads
      ;;
    connect | connect-tls)
      # More than one destination address needs a server listening on all of them.
      case " ${LOAD_ARGS:-} " in *" --spread "[2-9]* | *" --spread "[1-9][0-9]*) listen_host=0.0.0.0 ;; esac
      [ "$1" = connect-tls ] && setup_tls
      rounds_of "$1" both --scenario connect
      summarize "$1" bytes_per_client cpu_ms_per_connect resumed_cpu_ms_per_reconnect \
        full_cpu_ms_per_reconnect connect_s threads
      tls_dir=""
      listen_host=127.0.0.1
      ;;
    herd | herd-tls)
      case " ${LOAD_ARGS:-} " in *" --spread "[2-9]* | *" --spread "[1-9][0-9]*) listen_host=0.0.0.0 ;; esac
      [ "$1" = herd-tls ] && setup_tls
      local i
      for i in $(seq "$rounds"); do
        herd_one "$1" relay
        [ "$have_baseline" -eq 1 ] && herd_one "$1" baseline
      done
      summarize "$1" term_all_back_s term_back_after_ready_s term_restart_s term_failed \
        term_refused_max_s term_probe_p99_us ext_term_probe_p99_us kill_all_back_s \
        kill_back_after_ready_s kill_restart_s kill_failed kill_refused_max_s kill_probe_p99_us \
        ext_kill_probe_p99_us connect_s
      tls_dir=""
      listen_host=127.0.0.1
      ;;
    storm)
      # Reconnects supersede queued deliveries, which only the relay has: relay only.
      rounds_of storm relay --scenario storm
      summarize storm steady_msgs_per_s storm_msgs_per_s storm_over_steady storm_p99_us
      ;;
    store-fanout-50-64)
      other=stored
      fanout "$1" --channel-size 51 --clients 510 --payload 64
      ;;
    cluster-fanout-1-64 | cluster-fanout-50-64)
      command -v redis-server >/dev/null || { echo "scenarios: redis-server missing" >&2; exit 1; }
      primary=cluster
      other=stored
      local size=2 clients=200
      [ "$1" = cluster-fanout-50-64 ] && size=51 clients=510
      rounds_of "$1" both --scenario fanout --channel-size "$size" --clients "$clients" --payload 64
      summarize "$1" msgs_per_s cpu_us_per_msg p99_us
      primary=relay
      other=baseline
      ;;
    store-offline)
      other=stored
      rounds_of "$1" both --scenario offline
      summarize "$1" fill_per_s drain_per_s bytes_per_queued
      ;;
    acked-fanout-1-64 | acked-fanout-50-64)
      kinds="relay acked acked-stored"
      local size=2 clients=200
      [ "$1" = acked-fanout-50-64 ] && size=51 clients=510
      fanout "$1" --channel-size "$size" --clients "$clients" --payload 64 --ack-ms 50
      summarize "$1-rate" send_p99_us
      kinds=""
      ;;
    acked-held | acked-held-1)
      # What every copy costs while it waits for its acknowledgement, held for online
      # members, then (the figure of the queue as it was) queued for offline ones.
      kinds="relay acked"
      local held_args=() saved=("${relay_args[@]}")
      if [ "$1" = acked-held-1 ]; then
        held_args=(--clients 2 --messages 1000000)
        relay_args+=(--max-queue-messages 2000000 --max-queue-bytes 1GB)
      fi
      rounds_of "$1" both --scenario held "${held_args[@]}"
      summarize "$1" beyond_payload bytes_per_queued after_over_before fill_per_s cpu_us_per_msg
      rounds_of "$1-offline" both --scenario offline "${held_args[@]}"
      summarize "$1-offline" beyond_payload bytes_per_queued after_over_before fill_per_s
      relay_args=("${saved[@]}")
      kinds=""
      ;;
    transport-fanout-1-64 | transport-fanout-50-64 | transport-fanout-1-4k)
      kinds="baseline native"
      rate_of=baseline
      local size=2 clients=200 payload=64
      [ "$1" = transport-fanout-50-64 ] && size=51 clients=510
      [ "$1" = transport-fanout-1-4k ] && payload=4096
      fanout "$1" --channel-size "$size" --clients "$clients" --payload "$payload"
      summarize "$1-rate" send_p99_us
      kinds=""
      rate_of=""
      ;;
    transport-connect | transport-connect-tls)
      # Memory per connected client holding its stream; several source addresses past
      # what one has ephemeral ports for.
      kinds="baseline native"
      [ "$1" = transport-connect-tls ] && setup_tls
      local n m spread
      for n in ${TRANSPORT_CLIENTS:-10000 50000}; do
        m="$(clients_within_limit "$n")"
        spread=$(((m + 19999) / 20000))
        [ "$spread" -gt 1 ] && listen_host=0.0.0.0
        rounds_of "$1-$m" both --scenario connect --reconnects 0 --clients "$m" --spread "$spread"
        summarize "$1-$m" bytes_per_client cpu_ms_per_connect connect_s threads
        listen_host=127.0.0.1
      done
      tls_dir=""
      kinds=""
      ;;
    transport-handshake)
      # TLS connects: full (with registration and stream), resumed and full reconnects
      # (stream only), then a restart and every client back with the old process's session.
      kinds="baseline native"
      setup_tls
      local i k
      for i in $(seq "$rounds"); do
        for k in $kinds; do
          run_self "$1" "$k" --scenario connect --clients "${TRANSPORT_HANDSHAKE_CLIENTS:-3000}"
        done
      done
      summarize "$1" cpu_ms_per_connect full_cpu_ms_per_reconnect resumed_cpu_ms_per_reconnect \
        resumed_resumed restarted_cpu_ms_per_connect restarted_resumed
      tls_dir=""
      kinds=""
      ;;
    transport-stop)
      kinds="baseline native"
      local i k c
      for c in 0 1 1000 watch; do
        local args=(--clients "$c")
        [ "$c" = watch ] && args=(--clients 0 --watch 1)
        for i in $(seq "$rounds"); do
          for k in $kinds; do run_self "$1-$c" "$k" --scenario stop "${args[@]}"; done
        done
        if [ "$c" = watch ]; then
          summarize "$1-$c" stop_s stop_cpu_s watch_not_serving_s watch_ended_s
        else
          summarize "$1-$c" stop_s stop_cpu_s
        fi
      done
      kinds=""
      ;;
    transport-h2load)
      command -v h2load >/dev/null || { echo "scenarios: h2load missing (nghttp2-client)" >&2; exit 1; }
      kinds="baseline native"
      # grpc.health.v1.HealthCheckRequest for the whole server is empty; KnockKnockRequest
      # is user_uuid (1) and token (2). The baseline serves the health service only.
      local check="$logdir/check.body" knock="$logdir/knock.body" uuid="h2load-client" i k
      grpc_body "$check"
      grpc_body "$knock" 1 "$uuid" 2 "$token"
      for i in $(seq "$rounds"); do
        for k in $kinds; do
          h2load_one "$1-check" "$k" /grpc.health.v1.Health/Check "$check"
          [ "$k" = baseline ] || h2load_one "$1-knock" "$k" /messaging.MessagingService/KnockKnock "$knock"
        done
      done
      summarize "$1-check" req_per_s cpu_us_per_req req_mean_us req_max_us
      kinds="native"
      summarize "$1-knock" req_per_s cpu_us_per_req req_mean_us req_max_us
      kinds=""
      ;;
    transport)
      local s
      for s in transport-fanout-1-64 transport-fanout-50-64 transport-fanout-1-4k \
        transport-connect transport-connect-tls transport-handshake transport-stop transport-h2load; do
        run_scenario "$s"
      done
      ;;
    all)
      local s
      for s in fanout-1-64 fanout-1-4k fanout-50-64 fanout-50-4k offline streams storm; do
        run_scenario "$s"
      done
      ;;
    *)
      echo "scenarios: unknown scenario $1" >&2
      exit 2
      ;;
  esac
}

mkdir -p "$(dirname "$results")"
run_scenario "$what"
exit "$failed"

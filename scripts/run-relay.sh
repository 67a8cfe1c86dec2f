#!/usr/bin/env bash
# Starts a relay on 127.0.0.1:19760 for local use (`make run`).
#
# Usage: scripts/run-relay.sh [path/to/orv-relay [start flags...]]
#
# Legacy mode (plaintext gRPC, static admin token). The admin token is ADMINTOKEN or
# ADMIN_TOKEN from the environment (the relay's own order), or else the one kept in
# state/admin-token (owner-only), made and shown once on the first run. The token reaches
# the relay through its environment only: never on a command line (visible in ps), and
# the relay logs it as REDACTED. Flags after the binary go to `orv-relay start`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/src/orv-relay}"
shift $(($# > 0 ? 1 : 0))
extra=("$@")
host=127.0.0.1
port=19760
# The store keeps clients, channels and queued messages across restarts.
store="${ORV_STORE:-$root/state/orv-relay.db}"
# Every copy is kept until the client acknowledges it, also one written to an open
# stream (README: "Acknowledged delivery").
delivery=--acked-delivery

if [ ! -x "$bin" ]; then
  echo "run-relay: $bin not found or not executable (build first: make build)" >&2
  exit 1
fi

# Where the connection notes go: the terminal when there is one, so they stay out of a
# redirected relay log; standard error otherwise.
note() {
  if { : >/dev/tty; } 2>/dev/null; then
    printf '%s\n' "$@" >/dev/tty
  else
    printf '%s\n' "$@" >&2
  fi
}

random_token() {
  if command -v openssl >/dev/null 2>&1; then
    openssl rand -hex 24
  else
    od -An -N24 -tx1 /dev/urandom | tr -d ' \n'
  fi
}

trim() {
  local s="$1"
  s="${s#"${s%%[![:space:]]*}"}"
  s="${s%"${s##*[![:space:]]}"}"
  printf '%s' "$s"
}

# --- configuration-file mode (TLS) -------------------------------------------------------
# With ORV_PASSPHRASE set: a self-signed set-up in ./state/ (made by `init` on first use,
# sealed under the passphrase), served with TLS 1.3 and client certificates. The
# passphrase reaches init and the relay through their environment only: never on a
# command line, never in a file.
if [ -n "$(trim "${ORV_PASSPHRASE:-}")" ]; then
  state="$root/state"
  config="$state/orv-relay.config"
  mkdir -p "$state"
  chmod 700 "$state"
  if [ ! -e "$config" ]; then
    "$bin" init --mode self-signed --host "$host" --port "$port" --config "$config"
  fi
  note "" \
    "orv-relay (TLS 1.3, client certificates required) from $config" \
    "" \
    "How a client connects:" \
    "  A client needs the relay's certificate and a client certificate from the relay's CA," \
    "  both sealed in $config under ORV_PASSPHRASE. They are handed out as a" \
    "  connection package, sealed under a share password (12 characters or more):" \
    "    ORV_SHARE_PASSWORD=... $bin export --config $config -o client.png" \
    "  To start afresh (new identity), delete $config." \
    "" "Stop with Ctrl-C (graceful shutdown, at most 10 s)." ""
  unset ADMINTOKEN ADMIN_TOKEN
  exec "$bin" start --config "$config" --store "$store" "$delivery" ${extra[@]+"${extra[@]}"}
fi
# --- end of configuration-file mode -------------------------------------------------------

token="$(trim "${ADMINTOKEN:-}")"
source_note="the one you set (from ADMINTOKEN)"
if [ -z "$token" ]; then
  token="$(trim "${ADMIN_TOKEN:-}")"
  source_note="the one you set (from ADMIN_TOKEN)"
fi
# Without one from the environment, the token of the first run is kept for the next ones
# (the store keeps the clients that registered with it).
token_file="$root/state/admin-token"
generated=0
if [ -z "$token" ] && [ -s "$token_file" ]; then
  token="$(trim "$(cat "$token_file")")"
  source_note="the one kept in $token_file (delete it for a new one)"
fi
if [ -z "$token" ]; then
  token="$(random_token)"
  mkdir -p "$root/state"
  chmod 700 "$root/state"
  (umask 077 && printf '%s\n' "$token" >"$token_file")
  generated=1
fi

lines=(
  ""
  "orv-relay (legacy mode, no TLS) on $host:$port"
  ""
  "How a client connects:"
  "  address   $host:$port, plaintext gRPC, service messaging.MessagingService"
  "  auth      RegisterClient and KnockKnock need the admin token, in the metadata"
  "            \"authorization: Bearer <token>\" or \"x-admin-token: <token>\", or in the"
  "            request field (RegisterRequest.auth_token, KnockKnockRequest.token)."
  "            The other calls take no credential."
)
if [ "$generated" -eq 1 ]; then
  lines+=("  token     $token"
          "            (generated and kept in $token_file, owner-only, for later runs;"
          "            set ADMIN_TOKEN to choose your own, delete the file for a new one)")
else
  lines+=("  token     $source_note")
fi
lines+=("" "State is kept in $store (delete it to start empty)."
        "Stop with Ctrl-C (graceful shutdown, at most 10 s)." "")
note "${lines[@]}"

export ADMIN_TOKEN="$token"
unset ADMINTOKEN token
unset ORV_STORE
exec "$bin" start --insecure -s "$host" -p "$port" --store "$store" "$delivery" \
  ${extra[@]+"${extra[@]}"}

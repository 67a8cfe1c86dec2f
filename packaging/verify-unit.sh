#!/usr/bin/env bash
# Checks packaging/orv-relay.service: `systemd-analyze verify` finds nothing to report,
# and `systemd-analyze security --offline=true` rates its exposure at most 1.1 (what the
# unit measures today; a lost hardening setting raises it).
#
#   packaging/verify-unit.sh BINARY
#
# verify wants the ExecStart= program to exist, so the check runs on a copy of the unit
# whose ExecStart= names BINARY (a built orv-relay) instead of /usr/bin/orv-relay.
# Exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail

binary=${1:?usage: verify-unit.sh BINARY}
# ExecStart= wants an absolute path; a relative one is taken from where this runs.
if [ ! -f "$binary" ]; then
  echo "verify-unit: $binary: no such file" >&2
  exit 1
fi
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
unit="$(cd "$(dirname "$0")" && pwd)/orv-relay.service"
max_exposure=11  # tenths: 1.1

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "verify-unit: systemd-analyze not installed; skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|/usr/bin/orv-relay|$binary|" "$unit" >"$tmp/orv-relay.service"

# Unknown keys and values that do not parse are warnings with status 0: any output fails.
if ! out=$(systemd-analyze verify "$tmp/orv-relay.service" 2>&1) || [ -n "$out" ]; then
  echo "verify-unit: systemd-analyze verify $unit:"
  echo "$out"
  exit 1
fi

if ! out=$(systemd-analyze security --offline=true --threshold="$max_exposure" \
  "$tmp/orv-relay.service" 2>&1); then
  echo "$out"
  echo "verify-unit: exposure above $((max_exposure / 10)).$((max_exposure % 10))"
  exit 1
fi
echo "$out" | tail -n 1

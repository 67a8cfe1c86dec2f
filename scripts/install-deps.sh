#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running orv-relay need.
# Idempotent: packages already present are left alone; nothing else is installed.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  protobuf-compiler libprotobuf-dev
  libgrpc++-dev protobuf-compiler-grpc libabsl-dev
  libssl-dev openssl libargon2-dev argon2
  nlohmann-json3-dev libfmt-dev libasio-dev
  libnghttp2-dev
  libcairo2-dev libfreetype-dev libpng-dev
  libjemalloc-dev
  libsystemd-dev systemd
  libsqlite3-dev sqlite3
  libhiredis-dev redis-server
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-grpcio python3-protobuf python3-cryptography nghttp2-client
  iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

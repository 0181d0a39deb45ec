#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run both programs.
# Idempotent: packages already present are left alone, and apt is not touched
# at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libmariadb-dev nlohmann-json3-dev libyaml-cpp-dev libcpptoml-dev libcli11-dev
  libspdlog-dev libfmt-dev libcrypt-dev uuid-dev libarchive-dev
  libjpeg62-turbo-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # services used by the system and its tests
  mariadb-server mariadb-client
  docker.io busybox-static docker-registry btrfs-progs apache2-utils curl
  openvswitch-switch uuid-runtime ethtool xfsprogs iproute2 iptables util-linux procps
  nginx-light wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# --no-install-recommends keeps the machine lean; policy-rc.d below keeps apt
# from starting system services (mariadb, docker, ovs) we run privately instead.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run both programs.
# Idempotent: packages already present are left alone, and apt is not touched
# at all when nothing is missing.
. "$(dirname "$0")/usage.sh"
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libmariadb-dev nlohmann-json3-dev libyaml-cpp-dev libcpptoml-dev libcli11-dev
  libspdlog-dev libfmt-dev libcrypt-dev uuid-dev libarchive-dev zlib1g-dev
  libjpeg62-turbo-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # services used by the system and its tests
  mariadb-server mariadb-client
  docker.io busybox-static docker-registry btrfs-progs apache2-utils curl
  openvswitch-switch uuid-runtime ethtool xfsprogs iproute2 iptables util-linux procps
  nginx-light wrk
  # the REST description's checks: its validator and a headless browser
  python3-swagger-spec-validator chromium
)
# npm fetches the packaged Swagger UI below. Debian's npm conflicts with a
# Node.js that brings its own, so it is only asked for when there is none.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# The Swagger UI that the development-mode page serves: the npm package
# swagger-ui-dist, pinned and checked against its published digest, unpacked
# without running any of its scripts.
SWAGGER_UI_VERSION=5.36.0
SWAGGER_UI_SHA512=Lt6/Kb0gXmLdiabLhvso4VdJP9V7qJWB0zh0gzeXUV3+CMOTzMmvpJRSXN7EAjfwixwmoi9ezDbLHiexC7lA9A==
SWAGGER_UI_DIR=/opt/pelarix/swagger-ui-dist
install_swagger_ui() {
  [ "$(cat "$SWAGGER_UI_DIR/.version" 2>/dev/null)" = "$SWAGGER_UI_VERSION" ] && return 0
  local sudo="" tmp tgz
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "swagger-ui-dist@$SWAGGER_UI_VERSION" >/dev/null) || { rm -rf "$tmp"; return 1; }
  tgz=$tmp/swagger-ui-dist-$SWAGGER_UI_VERSION.tgz
  if [ "$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)" != "$SWAGGER_UI_SHA512" ]; then
    echo "swagger-ui-dist $SWAGGER_UI_VERSION does not match its pinned digest" >&2
    rm -rf "$tmp"
    return 1
  fi
  $sudo rm -rf "$SWAGGER_UI_DIR"
  $sudo mkdir -p "$SWAGGER_UI_DIR"
  $sudo tar -xzf "$tgz" -C "$SWAGGER_UI_DIR" --strip-components=1 --no-same-owner
  echo "$SWAGGER_UI_VERSION" | $sudo tee "$SWAGGER_UI_DIR/.version" >/dev/null
  rm -rf "$tmp"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_swagger_ui
  exit $?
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
install_swagger_ui

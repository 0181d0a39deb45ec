#!/usr/bin/env bash
# The agent's memory and CPU while idle, with the security-event forwarder
# and the high-availability watcher running: `bench/agent-idle.sh [seconds]`
# (60 by default). Builds what it needs, starts a private Docker engine for
# the run and stops it afterwards.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target agent agent_idle >/dev/null

state=$(mktemp -d /tmp/pelarix-idle.XXXXXX)
trap '"$root/tests/services/dockerd.sh" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
DOCKERD_DRIVERS=overlay2 "$root/tests/services/dockerd.sh" start "$state" >/dev/null
PELARIX_SOURCE_DIR=$root PELARIX_BINARY_DIR=$build \
  DOCKER_HOST=$(sed -n 's/^DOCKER_HOST_OVERLAY=//p' "$state/env") "$build/bench/agent_idle" "${1:-60}"

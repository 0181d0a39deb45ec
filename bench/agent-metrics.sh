#!/usr/bin/env bash
# Runs the metrics exporter's benchmark against a private Docker engine and
# registry started for the run and stopped afterwards:
# `bench/agent-metrics.sh [-v] [containers] [pause seconds]`. Builds
# agent_metrics_bench first when needed.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target agent_metrics_bench >/dev/null

services=$(mktemp -d /tmp/pelarix-bench.XXXXXX)
stop() {
  "$root/tests/services/registry.sh" stop "$services/registry" >/dev/null 2>&1 || true
  "$root/tests/services/dockerd.sh" stop "$services/dockerd" >/dev/null 2>&1 || true
  rm -rf "$services"
}
trap stop EXIT
DOCKERD_DRIVERS=btrfs "$root/tests/services/dockerd.sh" start "$services/dockerd"
"$root/tests/services/registry.sh" start "$services/registry"
PELARIX_TEST_SERVICES=$services "$build/bench/agent_metrics_bench" "$@"

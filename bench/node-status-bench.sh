#!/usr/bin/env bash
# Measures one node status cycle over 1,000 fake agents on 127/8 against a
# private MariaDB started for the run: `bench/node-status-bench.sh [nodes]
# [Monitor.Interval]`. Builds node_status_bench first when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target node_status_bench >/dev/null

services=$(mktemp -d /tmp/pelarix-bench.XXXXXX)
trap '"$root/tests/services/mariadb.sh" stop "$services/mariadb" >/dev/null 2>&1 || true; rm -rf "$services"' EXIT
"$root/tests/services/mariadb.sh" start "$services/mariadb"
PELARIX_TEST_SERVICES=$services PELARIX_SOURCE_DIR=$root "$build/bench/node_status_bench" "$@"

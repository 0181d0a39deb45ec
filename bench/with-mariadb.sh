#!/usr/bin/env bash
# Builds a benchmark program and runs it against a private MariaDB started
# for the run and stopped afterwards: `bench/with-mariadb.sh <target>
# [arguments]`. The program finds the database as the test services
# describe it.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
target=${1:?benchmark target}
shift
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" >/dev/null

services=$(mktemp -d /tmp/pelarix-bench.XXXXXX)
trap '"$root/tests/services/mariadb.sh" stop "$services/mariadb" >/dev/null 2>&1 || true; rm -rf "$services"' EXIT
"$root/tests/services/mariadb.sh" start "$services/mariadb"
PELARIX_TEST_SERVICES=$services PELARIX_SOURCE_DIR=$root "$build/bench/$target" "$@"

#!/usr/bin/env bash
# Builds everything and runs every test: `scripts/test.sh [ctest arguments]`.
# A run without arguments then checks the format (scripts/check-format.sh)
# and runs the unit tests of the parsers, the web front, the RPC server, the
# utilities and the Harbor stand-in under the sanitizers (scripts/sanitize.sh).
# Installs missing packages first. Test services (MariaDB and the others)
# are started by CTest fixtures in private temporary directories on free
# ports, and stopped afterwards, also when tests fail or the run is cut short.
. "$(dirname "$0")/usage.sh"
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
cd "$root"

"$root/scripts/install-deps.sh" || exit 1

# The compiler cache lives outside the clone so fresh clones reuse it.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
mkdir -p "$CCACHE_DIR"
ccache --max-size=8G >/dev/null 2>&1 || true

# PELARIX_JOBS caps the build and test parallelism on a shared machine.
jobs=${PELARIX_JOBS:-$(nproc)}
# Warnings are errors here: what CI builds must build clean.
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELARIX_WERROR=ON ${PELARIX_CMAKE_ARGS:-} \
  >/dev/null || exit 1
echo "== building with $jobs jobs"
start=$(date +%s)
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" ${PELARIX_BUILD_TARGETS:+--target $PELARIX_BUILD_TARGETS} || exit 1
echo "== built in $(( $(date +%s) - start ))s"

stop_services() {
  local dir name
  for dir in "$build"/test-services/*/; do
    # A start that failed part-way wrote no env file, only what it started.
    [ -f "$dir/env" ] || [ -f "$dir/pids" ] || [ -f "$dir/started" ] || continue
    name=$(basename "$dir")
    "$root/tests/services/$name.sh" stop "$dir" >/dev/null 2>&1 || true
  done
}
trap stop_services EXIT
trap 'exit 130' INT TERM

# Tests mostly wait on services and processes, so run more of them than cores.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j $(( jobs * 2 )) "$@"
status=$?
if [ $# -eq 0 ]; then
  echo "== checking the format"
  "$root/scripts/check-format.sh" || status=1
  # AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their own
  # holding only these tests and what they link.
  sanitized="utils_test query_test plainjson_test input_fuzz_test errcode_test logger_test config_test
    web_test web_server_test web_websocket_test rpcserver_test rpcstatus_test standin_test"
  sanitized=$(echo $sanitized)
  echo "== the unit tests of the parsers, the web front, the RPC server, the utilities and the Harbor stand-in under the sanitizers"
  start=$(date +%s)
  PELARIX_BUILD_TARGETS=$sanitized "$root/scripts/sanitize.sh" -R "^(${sanitized// /|})\$" || status=1
  echo "== sanitizer run in $(( $(date +%s) - start ))s"
fi
exit $status

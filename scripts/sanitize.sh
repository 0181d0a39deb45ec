#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build directory (./build-sanitize) and runs the tests whose names match
# the arguments (CTest regular expressions), or every test without any:
#
#   scripts/sanitize.sh rpcserver_test agent
#
# Only the matching tests and the programs they start are built; the rest
# is scripts/test.sh. Reports of every process, the agents and servers that
# the tests start included, are collected; any report fails the run, also
# when its test passed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_SANITIZE_BUILD_DIR:-$root/build-sanitize}
cd "$root"

"$root/scripts/install-deps.sh" || exit 1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELARIX_SANITIZE=ON \
  -DPELARIX_BENCH=OFF >/dev/null || exit 1

regex=
for arg in "$@"; do regex=${regex:+$regex|}$arg; done
filter=()
[ -n "$regex" ] && filter=(-R "$regex")

# The test programs that match; the programs they start are their build
# dependencies.
mapfile -t targets < <(ctest --test-dir "$build" -N "${filter[@]}" |
  sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p' | grep -v '^service\.')
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no test matches: $*" >&2
  exit 1
fi

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

PELARIX_BUILD_DIR=$build PELARIX_BUILD_TARGETS="${targets[*]}" "$root/scripts/test.sh" "${filter[@]}"
status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "-- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status

#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own and runs the tests: `scripts/sanitize.sh
# [ctest arguments]` (all tests without arguments; `-R 'web|agent'` for some).
# Any report of either sanitizer fails the test that made it.
. "$(dirname "$0")/usage.sh"
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export PELARIX_BUILD_DIR=${PELARIX_SANITIZE_BUILD_DIR:-$root/build-sanitize}
# The sanitizers make the compiler warn falsely (maybe-uninitialized in
# std::regex), so warnings stay warnings here.
export PELARIX_CMAKE_ARGS="-DPELARIX_SANITIZE=ON -DPELARIX_WERROR=OFF -DPELARIX_BENCH=OFF ${PELARIX_CMAKE_ARGS:-}"
# Leaks of the programs under test fail them too; reports go to the test's
# output. gRPC and the engines' clients keep a few process-wide objects that
# are never freed on purpose; those are not leaks of ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
exec "$root/scripts/test.sh" "$@"

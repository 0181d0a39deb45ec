#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says:
# `scripts/check-format.sh` (add --fix to format them in place).
. "$(dirname "$0")/usage.sh"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>"${TMPDIR:-/tmp}/format.$$"; then
  grep -E '(warning|error):' "${TMPDIR:-/tmp}/format.$$" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f "${TMPDIR:-/tmp}/format.$$"
  echo "scripts/check-format.sh --fix formats them." >&2
  exit 1
fi
rm -f "${TMPDIR:-/tmp}/format.$$"

#!/usr/bin/env bash
# Runs the data-layer benchmark against a private MariaDB started for the
# run and stopped afterwards: `bench/db-bench.sh [benchmark arguments]`.
# Builds db_bench first when needed.
. "$(dirname "$0")/../scripts/usage.sh"
exec "$(dirname "$0")/with-mariadb.sh" db_bench "$@"

#!/usr/bin/env bash
# Measures the server's metric tables at fleet size against a private
# MariaDB started for the run: `bench/metrics-bench.sh [nodes] [containers]
# [days]` (100 x 50 x 3 by default: about 7 GB of samples, seeded first).
# Builds metrics_query_bench first when needed.
. "$(dirname "$0")/../scripts/usage.sh"
exec "$(dirname "$0")/with-mariadb.sh" metrics_query_bench "$@"

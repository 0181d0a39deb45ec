#!/usr/bin/env bash
# Measures one node status cycle over 1,000 fake agents on 127/8 against a
# private MariaDB started for the run: `bench/node-status-bench.sh [nodes]
# [Monitor.Interval]`. Builds node_status_bench first when needed.
. "$(dirname "$0")/../scripts/usage.sh"
exec "$(dirname "$0")/with-mariadb.sh" node_status_bench "$@"

#!/usr/bin/env bash
# Measures the container list of 500 containers on 10 nodes with fake agents
# answering, against a private MariaDB started for the run:
# `bench/container-list-bench.sh [rounds] [nodes] [containers per node]`.
. "$(dirname "$0")/../scripts/usage.sh"
exec "$(dirname "$0")/with-mariadb.sh" container_list_bench "$@"

#!/usr/bin/env bash
# A private Docker engine whose event stream one test program alone
# watches: `dockerd_solo.sh start|stop <state dir>`. Every agent follows the
# events of its engine and restarts containers of high availability, so the
# tests that count restarts need an engine no other test's agent uses. One
# btrfs engine (the agent runs containers with a storage size), set up as
# dockerd.sh sets up its engines; its socket is DOCKER_HOST in the env file.
. "$(dirname "$0")/../../scripts/usage.sh"
exec env DOCKERD_DRIVERS=btrfs "$(dirname "$0")/dockerd.sh" "$@"

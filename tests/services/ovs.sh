#!/usr/bin/env bash
# A private Open vSwitch inside a network namespace of its own:
# `ovs.sh start|stop <state dir>`.
#
# ovsdb-server and ovs-vswitchd run inside the namespace with private run,
# database and log directories, so they see only the namespace's links and
# nothing of the host's network is ever changed. This kernel has no OVS
# module: tests make their bridges with datapath_type=netdev (the userspace
# datapath). Tests read from <state dir>/env:
#   OVS_NETNS    the namespace (`ip netns exec $OVS_NETNS ...`)
#   OVS_RUNDIR   the daemons' sockets; ovs-vsctl, ovs-ofctl and ovs-docker
#                find them through this variable
#   OVS_DBDIR, OVS_LOGDIR
# Tests share the one switch: each makes bridges, links and addresses with
# names of its own and removes them again.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

# stop_all <base> <netns>
stop_all() {
  local base=$1 ns=$2 d
  for d in ovs-vswitchd ovsdb-server; do
    stop_pid "$(cat "$base/$d.pid" 2>/dev/null || true)" 100
  done
  if [ -n "$ns" ] && ip netns list | grep -qw -- "$ns"; then
    ip netns del "$ns" 2>/dev/null || true
  fi
}

case "$cmd" in
start)
  if pid_alive "$(env_value "$env_file" OVS_VSWITCHD_PID)"; then exit 0; fi
  # Unix socket paths are short: the management socket of every bridge
  # lives in the run directory.
  base=$(mktemp -d /tmp/pxovs.XXXXXX)
  ns=pxovs-$(basename "$base" | cut -d. -f2)
  export OVS_RUNDIR=$base OVS_DBDIR=$base OVS_LOGDIR=$base OVS_SYSCONFDIR=$base
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  ovsdb-tool create "$base/conf.db" /usr/share/openvswitch/vswitch.ovsschema
  in_ns() { ip netns exec "$ns" "$@"; }
  if ! in_ns ovsdb-server "$base/conf.db" --remote="punix:$base/db.sock" --pidfile="$base/ovsdb-server.pid" \
      --unixctl="$base/ovsdb-server.ctl" --log-file="$base/ovsdb-server.log" --detach --no-chdir \
      >>"$base/start.log" 2>&1 ||
    ! in_ns ovs-vsctl --timeout=30 --no-wait init >>"$base/start.log" 2>&1 ||
    ! in_ns ovs-vswitchd "unix:$base/db.sock" --pidfile="$base/ovs-vswitchd.pid" \
      --unixctl="$base/ovs-vswitchd.ctl" --log-file="$base/ovs-vswitchd.log" --detach --no-chdir \
      >>"$base/start.log" 2>&1 ||
    ! wait_until 300 in_ns ovs-appctl -t "$base/ovs-vswitchd.ctl" version; then
    echo "Open vSwitch did not start; see $base" >&2
    tail -20 "$base/start.log" "$base/ovs-vswitchd.log" >&2 || true
    stop_all "$base" "$ns"
    exit 1
  fi
  {
    echo "OVS_NETNS=$ns"
    echo "OVS_RUNDIR=$base"
    echo "OVS_DBDIR=$base"
    echo "OVS_LOGDIR=$base"
    echo "OVS_VSWITCHD_PID=$(cat "$base/ovs-vswitchd.pid")"
  } >"$env_file.tmp"
  mv "$env_file.tmp" "$env_file"
  ;;
stop)
  [ -f "$env_file" ] || exit 0
  base=$(env_value "$env_file" OVS_RUNDIR)
  ns=$(env_value "$env_file" OVS_NETNS)
  stop_all "$base" "$ns"
  rm -f "$env_file"
  case "$base" in /tmp/pxovs.*) rm -rf "$base" ;; esac
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

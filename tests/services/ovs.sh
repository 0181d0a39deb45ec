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
#
# The run command keeps its switch with OVS_BASE: the database, sockets and
# logs stay in that directory between runs, and the daemons serve the
# network namespace they are started in, where the run's agent and
# containers are (OVS_NETNS is then empty).
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

# A daemon that died leaves its pid file, and the number may since serve
# another process: only one started on this directory is ours.
# `daemon_ours <base> <pid>`
daemon_ours() {
  [ -n "$1" ] && pid_alive "$2" && tr '\0' ' ' <"/proc/$2/cmdline" | grep -qF -- "$1/"
}

# stop_all <base> <netns>
stop_all() {
  local base=$1 ns=$2 d pid
  for d in ovs-vswitchd ovsdb-server; do
    pid=$(cat "$base/$d.pid" 2>/dev/null || true)
    if daemon_ours "$base" "$pid"; then stop_pid "$pid" 100; fi
  done
  if [ -n "$ns" ] && ip netns list | grep -qw -- "$ns"; then
    ip netns del "$ns" 2>/dev/null || true
  fi
}

case "$cmd" in
start)
  if daemon_ours "$(env_value "$env_file" OVS_RUNDIR)" "$(env_value "$env_file" OVS_VSWITCHD_PID)"; then exit 0; fi
  if [ -n "${OVS_BASE:-}" ]; then
    base=$OVS_BASE
    ns=""
    mkdir -p "$base"
    chmod 700 "$base"
    # Daemons a start that failed part-way left behind.
    stop_all "$base" ""
  else
    # Unix socket paths are short: the management socket of every bridge
    # lives in the run directory.
    base=$(mktemp -d /tmp/pxovs.XXXXXX)
    ns=pxovs-$(basename "$base" | cut -d. -f2)
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
  fi
  export OVS_RUNDIR=$base OVS_DBDIR=$base OVS_LOGDIR=$base OVS_SYSCONFDIR=$base
  [ -f "$base/conf.db" ] || ovsdb-tool create "$base/conf.db" /usr/share/openvswitch/vswitch.ovsschema
  in_ns() { if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi; }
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
  # Without an env file, a lasting switch whose start failed part-way.
  base=$(env_value "$env_file" OVS_RUNDIR)
  base=${base:-${OVS_BASE:-}}
  [ -n "$base" ] || exit 0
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

#!/usr/bin/env bash
# Private Docker engines: `dockerd.sh start|stop <state dir>`.
#
# Two engines, each with its own data root, exec root, socket and cgroup
# parent, without a bridge and without touching iptables:
#   DOCKER_HOST          the btrfs storage driver on a loop file with quotas
#                        on, so the storage option "size" is accepted (this
#                        kernel has no XFS project quota, so overlay2 refuses
#                        every storage option);
#   DOCKER_HOST_OVERLAY  the overlay2 driver, whose containers and images
#                        report their merged and layer directories (btrfs
#                        reports none).
# Both trust plain HTTP registries on 127.0.0.0/8, as the engine does by
# default. The run command keeps one engine's data with DOCKERD_BASE and
# DOCKERD_DRIVERS=btrfs.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

# start_engine <name> <driver> <base>: echoes the socket path.
start_engine() {
  local name=$1 driver=$2 base=$3
  local data=$base/data
  # Unix socket paths are short; keep the exec root in a short directory.
  local exec_root
  exec_root=$(mktemp -d /tmp/pxe.XXXXXX)
  echo "$exec_root" >"$base/exec-root"
  mkdir -p "$data"
  if [ "$driver" = btrfs ]; then
    local img=$base/btrfs.img
    if [ ! -f "$img" ]; then
      truncate -s "${DOCKERD_BTRFS_SIZE:-4G}" "$img"
      mkfs.btrfs -q "$img" >/dev/null
    fi
    mountpoint -q "$data" || mount -o loop "$img" "$data"
    btrfs quota enable "$data"
    losetup -j "$img" | cut -d: -f1 | head -n1 >"$base/loop-device"
  fi
  echo '{}' >"$base/daemon.json"
  local sock=$exec_root/docker.sock
  setsid dockerd --config-file="$base/daemon.json" --data-root="$data" --exec-root="$exec_root" \
    --host="unix://$sock" --pidfile="$exec_root/docker.pid" --storage-driver="$driver" \
    --bridge=none --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
    --cgroup-parent="pelarix-$name" --max-download-attempts=1 --log-level=warn \
    >"$base/dockerd.log" 2>&1 &
  echo $! >"$base/pid"
  remember_pid "$state" "$!" "dockerd-$driver"
  if ! wait_until 300 env DOCKER_HOST="unix://$sock" docker version; then
    echo "dockerd ($driver) did not start; see $base/dockerd.log" >&2
    tail -20 "$base/dockerd.log" >&2 || true
    return 1
  fi
  echo "$sock"
}

# stop_engine <base> <1: remove its containers first>: fails, leaving the
# data root and the exec root as they are, while an engine this script did
# not start runs on them.
stop_engine() {
  local base=$1 clear=$2
  [ -d "$base" ] || return 0
  local pid exec_root others ours=""
  pid=$(cat "$base/pid" 2>/dev/null || true)
  exec_root=$(cat "$base/exec-root" 2>/dev/null || true)
  if pid_ours "$state" "$pid"; then
    ours=$pid
    # A test engine's containers go first, so that it has nothing to wait
    # for; a lasting engine keeps them.
    if [ "$clear" = 1 ] && [ -n "$exec_root" ] && [ -S "$exec_root/docker.sock" ]; then
      local ids
      ids=$(DOCKER_HOST="unix://$exec_root/docker.sock" timeout 30 docker ps -aq 2>/dev/null || true)
      [ -z "$ids" ] || DOCKER_HOST="unix://$exec_root/docker.sock" timeout 60 docker rm -f $ids >/dev/null 2>&1 || true
    fi
    stop_pid "$pid" 300
  fi
  # An engine started otherwise (by an earlier version of this script, which
  # noted nothing, or by hand) still uses its files: taking its data root
  # away under it, even lazily, would break its containers and its store.
  # (Ours may still be dying after its KILL.)
  others=$(pids_on dockerd "$base/data" "$exec_root" | awk -v o="$ours" '$1 != o')
  if [ -n "$others" ]; then
    echo "A Docker engine this script did not start runs on $base/data (pid ${others//$'\n'/, }):" \
      "its data root and exec root stay" >&2
    return 1
  fi
  if mountpoint -q "$base/data" 2>/dev/null; then
    umount "$base/data" 2>/dev/null || umount -l "$base/data" || true
  fi
  if [ -n "$exec_root" ]; then
    # The engine leaves the host's network namespace mounted below its exec
    # root once a container has used the host network.
    local m
    for m in $(awk -v r="$exec_root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
      umount "$m" 2>/dev/null || umount -l "$m" || true
    done
    rm -rf "$exec_root"
  fi
}

# stop_all <env file>: the engines an env file names (also the file a start
# writes before its first engine, which a failed start leaves in place of
# the env file), with their mounts and, when temporary, their data. Fails
# when an engine it did not start keeps some of that.
stop_all() {
  local root temporary d left=0
  root=$(env_value "$1" DOCKERD_ROOT)
  temporary=$(env_value "$1" DOCKERD_TEMPORARY)
  [ -n "$root" ] || return 0
  for d in btrfs overlay2; do stop_engine "$root/$d" "$temporary" || left=1; done
  [ "$left" = 0 ] || return 1
  if [ "$temporary" = 1 ]; then rm -rf "$root"; fi
}

case "$cmd" in
start)
  if pid_ours "$state" "$(env_value "$env_file" DOCKERD_PID)"; then exit 0; fi
  # A start that failed part-way may have left an engine or a mount behind.
  stop_all "$state/started"
  stop_remembered "$state"
  root=${DOCKERD_BASE:-$(mktemp -d /tmp/pelarix-dockerd.XXXXXX)}
  mkdir -p "$root"
  printf 'DOCKERD_ROOT=%s\nDOCKERD_TEMPORARY=%s\n' "$root" "$([ -n "${DOCKERD_BASE:-}" ] && echo 0 || echo 1)" \
    >"$state/started"
  drivers=${DOCKERD_DRIVERS:-btrfs overlay2}
  {
    for d in $drivers; do
      mkdir -p "$root/$d"
      sock=$(start_engine "$(basename "$root")-$d" "$d" "$root/$d")
      if [ "$d" = btrfs ]; then
        echo "DOCKER_HOST=unix://$sock"
        echo "DOCKERD_PID=$(cat "$root/$d/pid")"
        echo "DOCKER_DISK=$(cat "$root/$d/loop-device")"
      else
        echo "DOCKER_HOST_OVERLAY=unix://$sock"
        echo "DOCKERD_OVERLAY_PID=$(cat "$root/$d/pid")"
      fi
    done
    echo "DOCKERD_ROOT=$root"
    echo "DOCKERD_TEMPORARY=$([ -n "${DOCKERD_BASE:-}" ] && echo 0 || echo 1)"
  } >"$env_file.tmp"
  mv "$env_file.tmp" "$env_file"
  ;;
stop)
  left=0
  if [ -f "$env_file" ]; then stop_all "$env_file" || left=1; else stop_all "$state/started" || left=1; fi
  stop_remembered "$state"
  # Once that engine has ended, the next stop takes what it kept.
  [ "$left" = 0 ] || exit 1
  rm -f "$env_file" "$state/started"
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

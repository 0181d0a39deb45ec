#!/usr/bin/env bash
# The run command's stop beside a MariaDB and a Docker engine that run on
# the run's files without the run having started them:
# `tests/run_stop_test.sh`.
#
# In a run directory of its own, the engine is started as the run starts it
# and then forgotten, as an earlier version of the scripts left it (it noted
# nothing), and a MariaDB server is started by hand on the run's database
# directory. tests/services/dockerd.sh stop must fail and leave that
# engine serving, its data root mounted and its exec root in place;
# scripts/run.sh stop must leave both running, name each with how to end
# it, and fail; once they have ended, the next stop takes away what they
# kept and succeeds. Needs root (mounts, loop devices); skips (status 77)
# without it.
. "$(dirname "$0")/../scripts/usage.sh"
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/services/lib.sh"

if [ "$(id -u)" != 0 ]; then
  echo "run stop test skipped: it needs root" >&2
  exit 77
fi
# Its mounts stay in a mount namespace of its own: a program that another
# test starts meanwhile in a namespace of its own (ip netns exec) would
# otherwise keep a copy of the engine's data root, and with it the loop
# device, after the stop has unmounted it here.
if [ -z "${PELARIX_RUN_STOP_OWN_MOUNTS:-}" ]; then
  PELARIX_RUN_STOP_OWN_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi

run=$(mktemp -d /tmp/run-stop.XXXXXX)
started=""
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What the test started goes, by its ids, and so does whatever it left
# mounted or attached below its directory.
cleanup() {
  local pid
  for pid in $started; do stop_pid "$pid" 300; done
  awk -v r="$run/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do umount -l "$m"; done
  losetup -nO NAME,BACK-FILE | awk -v r="$run/" 'index($2, r) == 1 { print $1 }' | xargs -r -n1 losetup -d
  local exec_root
  exec_root=$(cat "$run/docker/btrfs/exec-root" 2>/dev/null)
  case "$exec_root" in /tmp/pxe.*) rm -rf "$exec_root" ;; esac
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The engine, as scripts/run.sh starts its own, then forgotten.
DOCKERD_BASE=$run/docker DOCKERD_DRIVERS=btrfs DOCKERD_BTRFS_SIZE=512M \
  "$root/tests/services/dockerd.sh" start "$run/docker-state" || { echo "dockerd.sh start failed" >&2; exit 1; }
engine=$(env_value "$run/docker-state/env" DOCKERD_PID)
engine_host=$(env_value "$run/docker-state/env" DOCKER_HOST)
exec_root=$(cat "$run/docker/btrfs/exec-root")
started="$engine"
rm "$run/docker-state/pids"

# A MariaDB server on the run's database directory, started by hand.
base=$run/mariadb
mkdir -p "$base/tmp"
mariadb-install-db --no-defaults --user=root --datadir="$base/data" --auth-root-authentication-method=socket \
  --skip-test-db >"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; exit 1; }
setsid mariadbd --no-defaults --user=root --datadir="$base/data" --tmpdir="$base/tmp" --socket="$base/mysqld.sock" \
  --skip-networking --pid-file="$base/mariadb.pid" --log-error="$base/error.log" >/dev/null 2>&1 &
db=$!
started="$started $db"
if ! wait_until 300 mariadb-admin --no-defaults --socket="$base/mysqld.sock" -uroot ping; then
  echo "mariadbd did not start:" >&2
  tail -20 "$base/error.log" >&2
  exit 1
fi

engine_intact() {
  pid_alive "$engine" || { fail "$1: the engine has ended"; return; }
  mountpoint -q "$run/docker/btrfs/data" || fail "$1: the engine's data root is no longer mounted"
  [ -d "$exec_root" ] || fail "$1: the engine's exec root is gone"
  DOCKER_HOST=$engine_host timeout 30 docker version >/dev/null 2>&1 || fail "$1: the engine does not answer"
}

echo "== dockerd.sh stop beside an engine it did not start"
"$root/tests/services/dockerd.sh" stop "$run/docker-state" 2>"$run/dockerd-stop.err" &&
  fail "dockerd.sh stop succeeded although the engine kept running"
grep -q "pid $engine" "$run/dockerd-stop.err" || fail "dockerd.sh stop did not name the engine: $(cat "$run/dockerd-stop.err")"
engine_intact "dockerd.sh stop"

echo "== scripts/run.sh stop beside both"
PELARIX_RUN_DIR=$run "$root/scripts/run.sh" stop >"$run/stop.out" 2>&1 &&
  fail "scripts/run.sh stop succeeded although two servers kept running on its files"
for want in "MariaDB, pid $db " "end it with kill $db" "Docker engine, pid $engine " "end it with kill $engine"; do
  grep -qF -- "$want" "$run/stop.out" || fail "scripts/run.sh stop does not say \"$want\""
done
grep -q "Stopped what the run started" "$run/stop.out" && fail "scripts/run.sh stop claims a whole stop"
pid_alive "$db" || fail "scripts/run.sh stop ended the MariaDB server it did not start"
engine_intact "scripts/run.sh stop"
sed 's/^/    /' "$run/stop.out"

echo "== scripts/run.sh stop once they have ended"
kill -TERM "$engine" "$db"
wait "$db"
wait_until 600 sh -c "! kill -0 $engine" || fail "the engine did not end on TERM"
PELARIX_RUN_DIR=$run "$root/scripts/run.sh" stop >"$run/stop.out" 2>&1 ||
  fail "scripts/run.sh stop failed with nothing left running: $(cat "$run/stop.out")"
grep -q "Stopped what the run started" "$run/stop.out" || fail "scripts/run.sh stop does not report a whole stop"
mountpoint -q "$run/docker/btrfs/data" && fail "the engine's data root stays mounted"
[ -d "$exec_root" ] && fail "the engine's exec root stays"
losetup -j "$run/docker/btrfs/btrfs.img" | grep -q . && fail "the engine's loop device stays attached"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "== passed"

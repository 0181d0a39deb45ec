#!/usr/bin/env bash
# Walks the README's "Using the API" section as a reader would: starts
# scripts/run.sh with its state in a temporary directory, then runs every
# ```sh block of that section in order, from a directory where the README's
# paths (.run/..., scripts/...) hold. `scripts/readme-walk.sh`
#
# A step fails when an answer has an HTTP status of 400 or more, a JSON
# "code" other than 0, or an upload stream ending "failed", unless the
# command's comment names that code ("code":N); every other "key":value or
# "key" in a command's comment must appear in its answer. Any other command
# fails the walk when it exits with a status other than 0 (outside the
# conditions of if, while and until, and the left side of && and ||): the
# README checks the node's flows, ports and calls that way. Once the image
# is uploaded, the walk restarts the run as a reader would (Ctrl-C,
# `scripts/run.sh stop`, `scripts/run.sh`) and goes on against the new one;
# at the end it writes a file into every mounted volume of the containers,
# restarts again, and checks that the volumes came back with it and that
# the container `app` runs again and reads it. Each restart's stop must
# leave nothing behind.
# It ends with `scripts/run.sh stop` and fails when a process, mount or loop
# device of its run, or a link of its switch (the bridge's, or the
# userspace datapath's own ovs-netdev), is left.
# The walk needs port 18099, and port 12380 on this machine's node address
# (tests/services/lib.sh), and skips (status 77) when they are taken.
# PELARIX_SKIP_BUILD=1 uses the programs already built; PELARIX_WALK_KEEP=1
# keeps the directory of the walk.
. "$(dirname "$0")/usage.sh"
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
export PELARIX_BUILD_DIR=${PELARIX_BUILD_DIR:-$root/build}
. "$root/tests/services/lib.sh"

# The run's agent listens on the node address alone: agents on other
# addresses of the port (the tests' on 127/8) do not stand in its way.
node=$(node_address)
taken=$(ss -ltnH "sport = :18099" | awk '{ print $4 }')
taken+=$(ss -ltnH "sport = :12380" |
  awk -v n="$node" '$4 == n ":12380" || $4 == "[::ffff:" n "]:12380" || $4 ~ /^(0\.0\.0\.0|\*|\[::\]):/ { print $4 }')
if [ -n "$taken" ]; then
  echo "readme walk skipped: $(echo $taken) in use" >&2
  exit 77
fi
# The networks walkthrough needs the run's own switch and its bridge; with
# the host's switch the run makes no bridge.
if env -u OVS_RUNDIR ovs-vsctl --timeout=5 show >/dev/null 2>&1; then
  echo "readme walk skipped: the host runs its own Open vSwitch" >&2
  exit 77
fi

walk=$(mktemp -d /tmp/readme-walk.XXXXXX)
mkdir -p "$walk/.run"
ln -s "$root/scripts" "$walk/scripts"
export root walk

# start_run: scripts/run.sh in a session of its own (its id in run.pid),
# as a reader starts it in a terminal; returns once the server answers.
start_run() {
  (cd "$walk" && PELARIX_RUN_DIR=$walk/.run exec setsid "$root/scripts/run.sh" >>"$walk/run.log" 2>&1) &
  local pid=$! code
  echo "$pid" >"$walk/run.pid"
  for _ in $(seq 900); do
    kill -0 "$pid" 2>/dev/null || break
    code=$(command curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:18099/api/v1/version)
    if [ "$code" != 000 ]; then return 0; fi
    sleep 1
  done
  echo "scripts/run.sh did not bring the server up:" >&2
  tail -n 30 "$walk/run.log" >&2
  return 1
}
# restart_run: Ctrl-C in the run's terminal, `scripts/run.sh stop`, then
# `scripts/run.sh` again; fails when the stop leaves anything behind.
restart_run() {
  local pid left
  pid=$(cat "$walk/run.pid")
  echo "== restarting the run: Ctrl-C, scripts/run.sh stop, scripts/run.sh" >>"$walk/run.log"
  kill -INT -- "-$pid" 2>/dev/null
  for _ in $(seq 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  PELARIX_RUN_DIR=$walk/.run "$root/scripts/run.sh" stop >>"$walk/run.log" 2>&1 || return 1
  left=$(leftovers)
  if [ -n "$left" ]; then
    echo "scripts/run.sh stop left behind:"
    echo "$left"
    return 1
  fi
  start_run
}

# What of the run is left on this machine: processes, mounts, loop devices
# and the links of its switch, one line each. The engine's exec root lies
# outside the walk's directory.
leftovers() {
  local exec_root pid run_pid
  exec_root=$(cat "$walk/.run/docker/btrfs/exec-root" 2>/dev/null)
  run_pid=$(cat "$walk/run.pid" 2>/dev/null)
  for pid in $(pgrep -f -- "$walk/"; [ -z "$exec_root" ] || pgrep -f -- "$exec_root/"); do
    echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
  done
  if pid_alive "$run_pid"; then echo "process $run_pid: scripts/run.sh"; fi
  awk -v w="$walk/" -v e="${exec_root:-//}/" 'index($2, w) == 1 || index($2, e) == 1 { print "mount " $2 }' /proc/mounts
  losetup -nO NAME,BACK-FILE | awk -v w="$walk/" 'index($2, w) == 1 { print "loop device " $1 " of " $2 }'
  local link
  for link in $(switch_links); do echo "link $link"; done
}

# The taps of the run's userspace switch that the host's namespace holds:
# its bridge's and its own (the walk skips where the host runs a switch).
switch_links() {
  local link
  [ -f "$walk/.run/ovs/conf.db" ] || return 0
  for link in ovs-br0 ovs-netdev; do
    if ip -d link show "$link" 2>/dev/null | grep -q 'tun type tap'; then echo "$link"; fi
  done
}

# Whatever the stop left goes by force, so that the machine stays clean
# after a failed walk too.
clear_leftovers() {
  local pid exec_root run_pid
  exec_root=$(cat "$walk/.run/docker/btrfs/exec-root" 2>/dev/null)
  run_pid=$(cat "$walk/run.pid" 2>/dev/null)
  if pid_alive "$run_pid"; then kill -TERM -- "-$run_pid" 2>/dev/null; fi
  for pid in $(pgrep -f -- "$walk/"; [ -z "$exec_root" ] || pgrep -f -- "$exec_root/"); do kill -KILL "$pid" 2>/dev/null; done
  awk -v w="$walk/" -v e="${exec_root:-//}/" 'index($2, w) == 1 || index($2, e) == 1 { print $2 }' /proc/mounts |
    sort -r | while read -r m; do umount -l "$m"; done
  losetup -nO NAME,BACK-FILE | awk -v w="$walk/" 'index($2, w) == 1 { print $1 }' | xargs -r -n1 losetup -d
  local link
  for link in $(switch_links); do ip link delete "$link"; done
}

export -f start_run restart_run leftovers switch_links pid_alive

stopped=
stop_and_check() {
  stopped=1
  PELARIX_RUN_DIR=$walk/.run "$root/scripts/run.sh" stop >>"$walk/run.log" 2>&1
  # The run command in the background ends once its server has.
  local pid
  pid=$(cat "$walk/run.pid" 2>/dev/null)
  for _ in $(seq 60); do pid_alive "$pid" || break; sleep 0.5; done
  local left
  left=$(leftovers)
  [ -z "$left" ] && return 0
  echo "== scripts/run.sh stop left behind:" >&2
  echo "$left" >&2
  return 1
}

cleanup() {
  [ -n "$stopped" ] || stop_and_check >/dev/null 2>&1
  clear_leftovers
  if [ "${PELARIX_WALK_KEEP:-}" = 1 ]; then echo "walk kept in $walk"; else rm -rf "$walk"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting scripts/run.sh (log in $walk/run.log)"
start_run || exit 1

# The README's section as one script, with a check after each command whose
# comment says what its answer holds.
python3 - "$root/README.md" >"$walk/walk.sh" <<'PY'
import re, sys

text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("## Using the API"):text.index("## What it does not do")]
blocks = re.findall(r"^```sh\n(.*?)^```", section, re.S | re.M)
fragment = re.compile(r'"([\w-]+)"(?::("[^"]*"|-?\d+(?:\.\d+)?|true|false))?')

def scan(line, quote=None):
    """Where a comment outside quotes starts (-1: none), and the quote still
    open after `line` when it starts inside `quote`."""
    i = 0
    while i < len(line):
        ch = line[i]
        if ch == "\\" and quote != "'":
            i += 2
            continue
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1] in " \t"):
            return i, quote
        i += 1
    return -1, quote

out = []
for block in blocks:
    quote = None
    depth = 0
    for line in block.splitlines():
        out.append(line)
        start_quote = quote
        _, quote = scan(line, quote)
        # Comments are looked for as if the line began outside quotes.
        c, _ = scan(line)
        if start_quote is None:
            words = (line[:c] if c >= 0 else line).split()
            depth += sum(w in ("do", "then", "{") or w.endswith("{") for w in words)
            depth -= sum(w in ("done", "fi", "}") or w.startswith("}") for w in words)
        if c < 0 or quote or line.rstrip().endswith("\\") or depth > 0:
            continue
        wanted = ["\"%s\":%s" % (k, v) if v else "\"%s\"" % k for k, v in fragment.findall(line[c:])]
        if wanted:
            out.append("walk_expect " + " ".join("'%s'" % w.replace("'", "'\\''") for w in wanted))
    # The catalogue's registry must serve what it held before a restart.
    if "-F file=@" in block:
        out.append("walk_restart")
# The containers' volumes and their data outlive a restart of the run.
out.append("walk_volumes_restart")
print("\n".join(out))
PY

cat >"$walk/prelude.sh" <<'SH'
walk_failed() {
  printf 'line %s: %s\n  exited with status %s\n' "$3" "$2" "$1" >>"$WALK_DIR/failed"
}
trap 'walk_failed $? "$BASH_COMMAND" $LINENO' ERR
# curl as the README calls it, keeping each answer for the checks below.
curl() {
  local failed
  # An error the previous command's comment did not expect fails the walk.
  [ -s "$WALK_DIR/pending" ] && cat "$WALK_DIR/pending" >>"$WALK_DIR/failed"
  : >"$WALK_DIR/pending"
  command curl -D "$WALK_DIR/headers" "$@" | tee "$WALK_DIR/last"
  local status code
  status=$(awk '/^HTTP\// { s = $2 } END { print s }' "$WALK_DIR/headers")
  code=$(head -c 64 "$WALK_DIR/last" | sed -n 's/^{"code":\(-\{0,1\}[0-9]*\).*/\1/p')
  failed=
  [ "${status:-0}" -ge 400 ] && failed="HTTP $status"
  [ -n "$code" ] && [ "$code" != 0 ] && failed="code $code"
  grep -q '^data: {"status": "failed"}' "$WALK_DIR/last" && failed="upload failed"
  if [ -n "$failed" ]; then
    printf 'line %s: curl %s\n  %s: %s\n' "${BASH_LINENO[0]}" "$*" "$failed" "$(head -c 400 "$WALK_DIR/last")" \
      >"$WALK_DIR/pending"
  fi
  return 0
}
# The run restarted between two steps, as a reader restarts it.
walk_restart() {
  restart_run >>"$WALK_DIR/restart.log" 2>&1 && return 0
  printf 'line %s: the run did not come back after its restart\n' "${BASH_LINENO[0]}" >>"$WALK_DIR/failed"
  exit 1
}
# Every volume of the containers that is mounted now gets a file, the run
# restarts, and the volumes come back with it; the container `app` then
# runs again and reads it from its volume at /logs.
walk_volumes_restart() {
  local mnt mounts
  mounts=$(awk -v s="$PWD/.run/host/var/lib/docker/storage/" 'index($2, s) == 1 && $2 ~ /\/mount$/ { print $2 }' /proc/mounts)
  if [ -z "$mounts" ]; then
    echo "no container volume is mounted before the last restart" >>"$WALK_DIR/failed"
    return
  fi
  for mnt in $mounts; do echo "kept across the restart" >"$mnt/walk-marker"; done
  walk_restart
  for mnt in $mounts; do
    if ! mountpoint -q "$mnt" || [ "$(cat "$mnt/walk-marker" 2>/dev/null)" != "kept across the restart" ]; then
      echo "$mnt: the volume or its data did not come back after the restart" >>"$WALK_DIR/failed"
    fi
  done
  # The container stopped with the engine; a reader runs it again (the
  # server's row still reads what it was told last).
  command curl -s --cacert $ca -X POST $c/app/nodes/1/run -H "$auth" >"$WALK_DIR/last"
  # Each start of the run's engine has a socket of its own.
  local engine
  engine=$(sed -n 's/^DOCKER_HOST=//p' .run/docker-state/env 2>/dev/null)
  if [ "$(DOCKER_HOST=${engine:-${DOCKER_HOST:-}} docker exec app cat /logs/walk-marker 2>&1)" != "kept across the restart" ]; then
    printf 'the container app does not run again with its volume'"'"'s data after the restart: %s\n' \
      "$(head -c 400 "$WALK_DIR/last")" >>"$WALK_DIR/failed"
  fi
}
# Checks that the last answer holds each fragment; an expected code clears
# the error it made.
walk_expect() {
  local f
  for f in "$@"; do
    if [[ $f == '"code":'* ]] && [ "$f" != '"code":0' ]; then
      if head -c 64 "$WALK_DIR/last" | grep -qF "{$f"; then : >"$WALK_DIR/pending"; continue; fi
    elif grep -qF -- "$f" "$WALK_DIR/last"; then
      continue
    fi
    printf 'line %s: the answer lacks %s: %s\n' "${BASH_LINENO[0]}" "$f" "$(head -c 400 "$WALK_DIR/last")" \
      >>"$WALK_DIR/failed"
  done
}
SH

echo "== walking README.md"
: >"$walk/failed"
: >"$walk/pending"
(cd "$walk" && WALK_DIR=$walk timeout 1200 bash -c '. ./prelude.sh; . ./walk.sh' >"$walk/walk.log" 2>&1)
status=$?
cat "$walk/pending" >>"$walk/failed"
if [ "$status" -ne 0 ]; then echo "the walk ended with status $status" >>"$walk/failed"; fi
result=0
if [ -s "$walk/failed" ]; then
  echo "== README walk failed:" >&2
  cat "$walk/failed" >&2
  echo "== the walk's output:" >&2
  tail -n 40 "$walk/walk.log" >&2
  if [ -s "$walk/restart.log" ]; then
    echo "== the restart:" >&2
    tail -n 20 "$walk/restart.log" >&2
  fi
  echo "== the server's and agent's last lines:" >&2
  tail -n 20 "$walk/run.log" >&2
  tail -n 20 "$walk/.run/agent.log" >&2
  result=1
fi
echo "== scripts/run.sh stop"
stop_and_check || result=1
if [ "$result" = 0 ]; then echo "== README walk passed"; fi
exit "$result"

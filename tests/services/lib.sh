# Shared helpers of the test service scripts. Each service script is called
# as `<service>.sh start|stop <state dir>` and writes KEY=VALUE lines to
# <state dir>/env for the tests.

# A TCP port on 127.0.0.1 that no socket uses right now. It is drawn below
# the range the kernel hands out to outgoing connections: a port from that
# range can be taken by any connection made before the service binds it.
free_port() {
  local low=32768 high p
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  local first=10000 span=$(( low - 10000 ))
  # A kernel that hands out nearly every port leaves no such range.
  if [ "$span" -lt 1000 ]; then first=20000; span=40000; fi
  for _ in $(seq 1 200); do
    p=$(( first + (RANDOM * 32768 + RANDOM) % span ))
    if ! ss -Htan "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits until the command succeeds, up to $1 tenths of a second.
wait_until() {
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# This machine's address as a node: the first address of the interface of
# the default route (127.0.0.1 without one). The run command registers its
# agent there.
node_address() {
  local iface address
  iface=$(ip route | awk '/^default/ { print $5; exit }')
  # shellcheck disable=SC2086
  address=$(ip addr show $iface | awk '/inet/ { sub("/.*", "", $2); print $2; exit }')
  echo "${address:-127.0.0.1}"
}

pid_alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null
}

# Stops a process by pid: TERM, then KILL after $2 tenths of a second.
stop_pid() {
  local pid=$1 tries=${2:-100}
  pid_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 "$tries"); do
    pid_alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# The value of KEY in an env file written by a service script; empty when
# the file or the key is missing.
env_value() {
  [ -f "$1" ] && sed -n "s/^$2=//p" "$1" || true
}

# The start time of a process (clock ticks since boot), or nothing when it
# has ended. Its name may hold blanks, so the fields count from after it.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20:-}"
}

# Notes a process a start has just made in <state dir>/pids, before it is
# known to serve: `remember_pid <state dir> <pid> [name]`. A start that
# fails part-way writes no env file, and its stop still ends what it made.
remember_pid() {
  echo "$2 $(start_time "$2") ${3:-}" >>"$1/pids"
}

# The noted processes that still run, one "<pid> <name>" line each: `live_noted
# <state dir>`. A number the system has since given to another process
# (its start time differs) is not one of them.
live_noted() {
  [ -f "$1/pids" ] || return 0
  local pid started name
  while read -r pid started name; do
    if [ -n "$started" ] && [ "$(start_time "$pid")" = "$started" ]; then echo "$pid $name"; fi
  done <"$1/pids"
}

# The noted process of that name while it still runs: `remembered_pid
# <state dir> <name>`.
remembered_pid() {
  live_noted "$1" | awk -v n="$2" '$2 == n { print $1 }'
}

# True while `pid` is a process a start noted in <state dir>/pids and it
# still runs: `pid_ours <state dir> <pid>`. After a reboot an old env file's
# number may belong to anything.
pid_ours() {
  [ -n "${2:-}" ] && live_noted "$1" | awk -v p="$2" '$1 == p { found = 1 } END { exit !found }'
}

# The processes of a name that run on files below a directory, noted or
# not: those naming it in their command line (a data directory, a socket,
# a pid file) and those holding a file there open or working in it. One pid
# a line: `pids_on <names, as an extended regular expression> <dir>...`
# (empty directories are skipped). A stop uses it to find what it must
# leave alone and report.
pids_on() {
  local names=$1 proc pid comm cmd d f target
  shift
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    read -r comm 2>/dev/null <"$proc/comm" || continue
    [[ $comm =~ ^($names)$ ]] || continue
    cmd=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
    for d in "$@"; do
      [ -n "$d" ] || continue
      if [[ " $cmd" =~ [\ =]"$d"(/|\ ) ]]; then
        echo "$pid"
        continue 2
      fi
      for f in "$proc/cwd" "$proc"/fd/*; do
        target=$(readlink "$f" 2>/dev/null) || continue
        if [ "$target" = "$d" ] || [[ $target == "$d/"* ]]; then
          echo "$pid"
          continue 3
        fi
      done
    done
  done
}

# Ends every noted process that still runs, all asked at once, then KILL
# after $2 tenths of a second; and forgets them: `stop_remembered <state
# dir> [tenths]`.
stop_remembered() {
  local pid live
  live=$(live_noted "$1" | awk '{ print $1 }')
  for pid in $live; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $live; do stop_pid "$pid" "${2:-100}"; done
  rm -f "$1/pids"
}

# Shared helpers of the test service scripts. Each service script is called
# as `<service>.sh start|stop <state dir>` and writes KEY=VALUE lines to
# <state dir>/env for the tests.

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then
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

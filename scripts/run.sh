#!/usr/bin/env bash
# Sets up and runs the server and this machine's agent: `scripts/run.sh`
# (stop the database, engine and registry it keeps with `scripts/run.sh stop`).
#
# Everything lives under .run/ in the tree: a MariaDB server with its data,
# a Docker engine of its own when the host runs none, a local image registry
# serving a busybox image, TLS certificates made with openssl, development
# configurations with generated secrets, and the agent's log. The first run
# creates them; later runs reuse them. The agent runs in the background
# while the server runs in the foreground, and stops with it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
run=$root/.run
build=${PELARIX_BUILD_DIR:-$root/build}
cd "$root"

if [ -t 1 ]; then say() { printf '\033[1m==> %s\033[0m\n' "$*"; }; else say() { printf '==> %s\n' "$*"; }; fi

if [ "${1:-}" = stop ]; then
  "$root/tests/services/mariadb.sh" stop "$run/mariadb-state"
  "$root/tests/services/registry.sh" stop "$run/registry-state"
  "$root/tests/services/dockerd.sh" stop "$run/docker-state"
  say "MariaDB, the registry and the Docker engine stopped. Their data stays in $run."
  exit 0
fi

say "Checking packages"
"$root/scripts/install-deps.sh"

say "Building server and agent"
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
mkdir -p "$CCACHE_DIR"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target server agent

mkdir -p "$run"
chmod 700 "$run"

say "Starting MariaDB (data in .run/mariadb)"
port_file=$run/mariadb.port
[ -s "$port_file" ] || { . "$root/tests/services/lib.sh"; free_port >"$port_file"; }
MARIADB_DATA_DIR=$run/mariadb MARIADB_PORT=$(cat "$port_file") \
  "$root/tests/services/mariadb.sh" start "$run/mariadb-state"
. "$run/mariadb-state/env"

certs=$run/certs
if [ ! -s "$certs/ca.crt" ]; then
  say "Making development certificates (.run/certs)"
  "$root/scripts/make-certs.sh" "$certs" pelarix-agent
fi

secret() { openssl rand -hex 24; }
# Three of four character classes, as the password rules ask.
password() { printf 'Px-%s-7' "$(openssl rand -hex 8)"; }

cfg=$run/config.yaml
if [ ! -s "$cfg" ]; then
  say "Writing a development configuration (.run/config.yaml)"
  sed -e "s|^\(  AgentServerName:\).*|\1 pelarix-agent|" \
      -e "s|^\(  Passwd:\).*|\1 \"$MYSQL_PASSWORD\"|" \
      -e "s|^\(  Host:\).*|\1 127.0.0.1:$MYSQL_PORT|" \
      -e "s|^\(  SigningKey:\).*|\1 \"$(secret)\"|" \
      -e "s|^\(  Salt:\).*|\1 \"$(secret)\"|" \
      -e "s|^\(    admin:\).*|\1 \"$(password)\"|" \
      -e "s|^\(    securitor:\).*|\1 \"$(password)\"|" \
      -e "s|^\(    auditor:\).*|\1 \"$(password)\"|" \
      -e "s|^\(CliAccessCode:\).*|\1 \"$(secret)\"|" \
      -e "s|config/certs/|$certs/|" \
      -e "s|^\(  Level:\).*|\1 -1|" \
      "$root/config/config.sample.yaml" >"$cfg"
  chmod 600 "$cfg"
  echo "    The built-in users' first passwords are under Password.InitialPasswords in $cfg."
fi
# The database port may have changed since the file was written.
sed -i "s|^\(  Host:\).*|\1 127.0.0.1:$MYSQL_PORT|" "$cfg"

agent_cfg=$run/agent.yaml
if [ ! -s "$agent_cfg" ]; then
  say "Writing the agent's configuration (.run/agent.yaml)"
  sed -e "s|config/certs/|$certs/|" "$root/config/agent.yaml" >"$agent_cfg"
  chmod 600 "$agent_cfg"
fi
# The long calls' deadlines follow the sample, also in a file that an earlier
# run wrote: a call that outlives its deadline is answered DEADLINE_EXCEEDED
# even when it succeeds.
timeouts=$(awk '/^MethodTimeouts:/ {on = 1; print; next} on && /^  - / {print; next} {on = 0}' \
  "$root/config/agent.yaml")
agent_text=$(TIMEOUTS=$timeouts awk '/^MethodTimeouts:/ {print ENVIRON["TIMEOUTS"]; skip = 1; next}
  skip && /^  - / {next} {skip = 0; print}' "$agent_cfg") && printf '%s\n' "$agent_text" >"$agent_cfg"

# The host's own Docker engine when one answers; otherwise one of ours, its
# data on a btrfs loop file under .run/docker (the engine's storage size
# option needs a file system with quotas).
if docker -H unix:///var/run/docker.sock version >/dev/null 2>&1; then
  say "Using the host's Docker engine"
  docker_host=unix:///var/run/docker.sock
  docker_disk=$(lsblk -ndo PATH 2>/dev/null | head -n1)
else
  say "Starting a Docker engine (data in .run/docker)"
  DOCKERD_BASE=$run/docker DOCKERD_DRIVERS=btrfs "$root/tests/services/dockerd.sh" start "$run/docker-state"
  docker_host=$(sed -n 's/^DOCKER_HOST=//p' "$run/docker-state/env")
  docker_disk=$(sed -n 's/^DOCKER_DISK=//p' "$run/docker-state/env")
fi

say "Starting a local image registry with pelarix/busybox:1 (data in .run/registry)"
. "$root/tests/services/lib.sh"
for f in registry.port registry-auth.port; do [ -s "$run/$f" ] || free_port >"$run/$f"; done
REGISTRY_BASE=$run/registry REGISTRY_PORT=$(cat "$run/registry.port") \
  REGISTRY_AUTH_PORT=$(cat "$run/registry-auth.port") \
  "$root/tests/services/registry.sh" start "$run/registry-state"
registry_env() { sed -n "s/^$1=//p" "$run/registry-state/env"; }
# The agent pulls from the registry that asks for credentials.
sed -i -e "/^Registry:/,/^[^ ]/s|^\(  host:\).*|\1 $(registry_env REGISTRY_AUTH_ADDR)|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  username:\).*|\1 \"$(registry_env REGISTRY_USER)\"|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  password:\).*|\1 \"$(registry_env REGISTRY_PASSWORD)\"|" \
       -e "/^Docker:/,/^[^ ]/s|^\(  Disk:\).*|\1 ${docker_disk:-/dev/null}|" "$agent_cfg"
echo "    Images to install: $(registry_env REGISTRY_AUTH_ADDR)/pelarix/busybox:1"

# Without the host's security-module library the agent uses the stand-in
# built beside it, which keeps its state here.
mkdir -p "$run/qumar"
say "Starting the agent (log in .run/agent.log)"
# In a session of its own, so that Ctrl-C reaches the server alone and this
# script decides what happens to the agent.
DOCKER_HOST=$docker_host QUMAR_STANDIN_DIR=$run/qumar setsid "$build/cmd/agent/agent" -f "$agent_cfg" \
  >>"$run/agent.log" 2>&1 &
agent_pid=$!
stop_agent() {
  if kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
}
trap stop_agent EXIT
trap 'exit 130' INT TERM
sleep 1
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "The agent did not start; see $run/agent.log:" >&2
  tail -n 5 "$run/agent.log" >&2
  exit 1
fi

say "Starting the server (Ctrl-C stops both)"
status=0
"$build/cmd/server/server" --config "$cfg" || status=$?
if [ "$status" -eq 0 ]; then
  # Ended by Ctrl-C: the agent goes with it.
  stop_agent
  say "The server and the agent have stopped"
elif kill -0 "$agent_pid" 2>/dev/null; then
  # A server that failed to start leaves the agent serving, so that its
  # calls can still be made over mutual TLS.
  say "The server ended with status $status (see above); the agent keeps serving on port 12380 (Ctrl-C stops it)"
  wait "$agent_pid"
else
  say "The server ended with status $status, and the agent is not running (see $run/agent.log)"
fi

#!/usr/bin/env bash
# Sets up and runs the server and this machine's agent: `scripts/run.sh`.
# `scripts/run.sh stop` stops everything it started, the server and the
# agent too while they run, and unmounts the containers' volumes; the data
# stays for the next start.
# PELARIX_RUN_DIR puts the state elsewhere than .run; PELARIX_SKIP_BUILD=1
# uses the programs already built in the build directory.
#
# Everything lives under .run/ in the tree: a MariaDB server with its data,
# a Docker engine of its own when the host runs none, Open vSwitch with the
# userspace datapath and one bridge when the host runs none, a local image
# registry serving a busybox image, TLS certificates made with openssl,
# development configurations with generated secrets, and the agent's log.
# The first run creates them; later runs reuse them. The agent runs in the
# background while the server runs in the foreground, and stops with it.
. "$(dirname "$0")/usage.sh"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
run=${PELARIX_RUN_DIR:-$root/.run}
build=${PELARIX_BUILD_DIR:-$root/build}
cd "$root"

if [ -t 1 ]; then say() { printf '\033[1m==> %s\033[0m\n' "$*"; }; else say() { printf '==> %s\n' "$*"; }; fi
. "$root/tests/services/lib.sh"

case "${1:-}" in
"" | stop) ;;
*)
  echo "usage: $0 [stop] (see $0 --help)" >&2
  exit 2
  ;;
esac

# The server and the agent, noted as each starts (tests/services/lib.sh).
programs=$run/programs-state
# The containers' volumes: XFS image files that the agent mounts on loop
# devices, each on the directory "mount" beside it.
volume_images() {
  local img
  for img in "$run"/host/var/lib/docker/storage/*/*/disk.img; do
    if [ -f "$img" ]; then echo "$img"; fi
  done
}
bridge=ovs-br0
bridge_net=10.251.0.1/24

if [ "${1:-}" = stop ]; then
  # The server ends on SIGINT, as on Ctrl-C; the run command in the
  # foreground then stops the agent, and so does the step after.
  server_pid=$(remembered_pid "$programs" server)
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 300); do pid_alive "$server_pid" || break; sleep 0.1; done
  fi
  stop_remembered "$programs" 300

  own_engine=0
  if [ -f "$run/docker-state/env" ] || [ -f "$run/docker-state/started" ]; then own_engine=1; fi
  # It leaves an engine it did not start running, with its files; such an
  # engine is named below with the rest of its kind, and the rest of the
  # stop goes on.
  engine_status=0
  "$root/tests/services/dockerd.sh" stop "$run/docker-state" || engine_status=$?
  # The volumes go after the engine that ran their containers. The host's
  # own engine keeps running its containers: a volume one of them mounts
  # stays.
  in_use=""
  if [ "$own_engine" = 0 ] && docker -H unix:///var/run/docker.sock version >/dev/null 2>&1; then
    in_use=$(docker -H unix:///var/run/docker.sock ps -q | xargs -r docker -H unix:///var/run/docker.sock inspect \
      -f '{{range .Mounts}}{{println .Source}}{{end}}' 2>/dev/null || true)
  fi
  while read -r img; do
    [ -n "$img" ] || continue
    mnt=$(dirname "$img")/mount
    if mountpoint -q "$mnt"; then
      if grep -qxF -- "$mnt" <<<"$in_use"; then
        echo "    $mnt stays mounted: a container of the host's engine uses it" >&2
        continue
      fi
      umount "$mnt" || { echo "    $mnt stays mounted (see above)" >&2; continue; }
    fi
    # Unmounting lets the device of a plain mount go; one attached by other
    # means stays until it is detached.
    for dev in $(losetup -j "$img" | cut -d: -f1); do losetup -d "$dev" 2>/dev/null || true; done
  done < <(volume_images)

  "$root/tests/services/mariadb.sh" stop "$run/mariadb-state"
  "$root/tests/services/registry.sh" stop "$run/registry-state"
  "$root/tests/services/harbor.sh" stop "$run/harbor-state"
  OVS_BASE=$run/ovs "$root/tests/services/ovs.sh" stop "$run/ovs-state"
  # The userspace datapath leaves its links (tap devices) behind when the
  # switch ends: the bridge's and its own, ovs-netdev; the next start makes
  # them again. A switch of the host's own keeps its links.
  if [ -f "$run/ovs/conf.db" ] && ! env -u OVS_RUNDIR ovs-vsctl --timeout=5 show >/dev/null 2>&1; then
    for link in "$bridge" ovs-netdev; do
      if ip -d link show "$link" 2>/dev/null | grep -q 'tun type tap'; then ip link delete "$link"; fi
    done
  fi

  # A MariaDB or Docker engine that runs on the run's files without having
  # been started by it (an earlier version of these scripts noted nothing,
  # or someone started it by hand) is left running, and named.
  # name_left <what> <pid>...: one line each, with how to end it.
  name_left() {
    local what=$1 pid
    shift
    for pid in "$@"; do
      echo "    $what, pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)): end it with kill $pid"
    done
  }
  # shellcheck disable=SC2046 # one pid a word
  left=$(name_left MariaDB $(pids_on 'mariadbd|mysqld' "$run/mariadb")
    name_left "Docker engine" $(pids_on dockerd "$run/docker" "$(cat "$run/docker/btrfs/exec-root" 2>/dev/null || true)"))
  if [ -n "$left" ]; then
    echo "The run's own processes have stopped, but these, which it did not start, still run on its files:" >&2
    echo "$left" >&2
    echo "Once they have ended, scripts/run.sh stop again unmounts what they kept." >&2
    exit 1
  fi
  if [ "$engine_status" != 0 ]; then
    echo "The Docker engine's stop failed (see above)." >&2
    exit 1
  fi
  say "Stopped what the run started. Its data stays in $run; the next start mounts the volumes again."
  exit 0
fi

# A server or agent of an earlier start that still runs keeps the ports.
running=""
for p in server agent; do
  pid=$(remembered_pid "$programs" "$p")
  if [ -n "$pid" ]; then running="$running $p (pid $pid)"; fi
done
if [ -n "$running" ]; then
  echo "An earlier start still runs:$running. scripts/run.sh stop ends it." >&2
  exit 1
fi
rm -f "$programs/pids"

if [ "${PELARIX_SKIP_BUILD:-}" != 1 ]; then
  say "Checking packages"
  "$root/scripts/install-deps.sh"

  say "Building server and agent"
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
  mkdir -p "$CCACHE_DIR"
  # The settings of scripts/test.sh, so that both share one build.
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELARIX_WERROR=ON ${PELARIX_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$(nproc)" --target server agent harbor-standin
fi

# What this script started keeps running when a later step fails; one line
# says how to stop it.
hint_on_failure() {
  [ "$1" -eq 0 ] || [ "$1" -eq 130 ] && return 0
  echo "Start failed. What it started keeps running: scripts/run.sh stop stops it." >&2
}
trap 'hint_on_failure $?' EXIT

mkdir -p "$run"
chmod 700 "$run"

say "Starting MariaDB (data in .run/mariadb)"
port_file=$run/mariadb.port
[ -s "$port_file" ] || free_port >"$port_file"
MARIADB_DATA_DIR=$run/mariadb MARIADB_PORT=$(cat "$port_file") \
  "$root/tests/services/mariadb.sh" start "$run/mariadb-state"
. "$run/mariadb-state/env"

# This machine's address as its agent finds it: the node's address, and
# the one the agent posts its alerts from, since it reaches the server there.
host_ip=$(node_address)
host_name="IP:$host_ip"

certs=$run/certs
# The server's certificate must name the address the agent reaches it at,
# and the agent's must be good for serving only (older runs made it good
# for client use too, which would let one node's key call another's agent):
# its extended key usage names serverAuth alone, since a certificate without
# one is good for either use.
agent_usage() {
  openssl x509 -in "$certs/agent.crt" -noout -ext extendedKeyUsage 2>/dev/null | awk 'NR == 2 { sub(/^ +/, ""); print }'
}
if [ ! -s "$certs/ca.crt" ] ||
  ! openssl x509 -in "$certs/server.crt" -noout -ext subjectAltName 2>/dev/null | grep -qiw "IP Address:$host_ip" ||
  [ "$(agent_usage)" != "TLS Web Server Authentication" ]; then
  say "Making development certificates (.run/certs)"
  rm -rf "$certs"
  "$root/scripts/make-certs.sh" "$certs" pelarix-agent "$host_name"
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
      -e "s|^\(DevMode:\).*|\1 true|" \
      -e "s|config/certs/|$certs/|" \
      -e "s|^\(  Level:\).*|\1 -1|" \
      -e "/^Monitor:/,/^[^ ]/s|^\(  Interval:\).*|\1 10|" \
      -e "/^Verify:/,/^[^ ]/s|^\(  Interval:\).*|\1 30|" \
      "$root/config/config.sample.yaml" >"$cfg"
  chmod 600 "$cfg"
  echo "    The built-in users' first passwords are under Password.InitialPasswords in $cfg."
fi
# The database port may have changed since the file was written.
sed -i "s|^\(  Host:\).*|\1 127.0.0.1:$MYSQL_PORT|" "$cfg"
# Agents' certificates verify against the development CA (a file an
# earlier run wrote may lack the setting).
grep -q '^  AgentCAFile:' "$cfg" || sed -i "s|^\(  AgentServerName:.*\)|\1\n  AgentCAFile: $certs/ca.crt|" "$cfg"

agent_cfg=$run/agent.yaml
if [ ! -s "$agent_cfg" ]; then
  say "Writing the agent's configuration (.run/agent.yaml)"
  sed -e "s|config/certs/|$certs/|" "$root/config/agent.yaml" >"$agent_cfg"
  chmod 600 "$agent_cfg"
fi
# Long calls have time limits of their own (MethodTimeouts); a configuration
# an earlier run wrote gets the current ones.
method_timeouts() { awk '/^MethodTimeouts:/ { on = 1; print; next } on && /^[^ #-]/ { on = 0 } on' "$1"; }
want_timeouts=$(method_timeouts "$root/config/agent.yaml")
if [ "$(method_timeouts "$agent_cfg")" != "$want_timeouts" ]; then
  awk -v block="$want_timeouts" '/^MethodTimeouts:/ { print block; skip = 1; next }
    skip && /^[^ #-]/ { skip = 0 } !skip' "$agent_cfg" >"$agent_cfg.new"
  chmod 600 "$agent_cfg.new"
  mv "$agent_cfg.new" "$agent_cfg"
fi

# Volumes that the last stop took down are mounted again before the engine
# starts, so that the containers find their data. An image that a loop
# device still holds is in use elsewhere and is left alone: a second mount
# of one file system would corrupt it.
while read -r img; do
  [ -n "$img" ] || continue
  mnt=$(dirname "$img")/mount
  if [ ! -d "$mnt" ] || mountpoint -q "$mnt"; then continue; fi
  if losetup -j "$img" | grep -q .; then
    echo "    $img is attached to a loop device but not mounted on $mnt; left alone" >&2
    continue
  fi
  mount "$img" "$mnt" || echo "    $img could not be mounted on $mnt (see above)" >&2
done < <(volume_images)

# The host's own Docker engine when one answers; otherwise one of ours, its
# data on a btrfs loop file under .run/docker (the engine's storage size
# option needs a file system with quotas).
if docker -H unix:///var/run/docker.sock version >/dev/null 2>&1; then
  say "Using the host's Docker engine"
  docker_host=unix:///var/run/docker.sock
  docker_disk=$(lsblk -ndo PATH 2>/dev/null | head -n1)
  verify=false
else
  say "Starting a Docker engine (data in .run/docker)"
  DOCKERD_BASE=$run/docker DOCKERD_DRIVERS=btrfs "$root/tests/services/dockerd.sh" start "$run/docker-state"
  docker_host=$(sed -n 's/^DOCKER_HOST=//p' "$run/docker-state/env")
  docker_disk=$(sed -n 's/^DOCKER_DISK=//p' "$run/docker-state/env")
  verify=true
fi
# The verification has the agent stop every running container that the
# server does not know: only on an engine of our own, never the host's.
sed -i "/^Verify:/,/^[^ ]/s|^\(  Enable:\).*|\1 $verify|" "$cfg"

say "Starting a local image registry with pelarix/busybox:1 (data in .run/registry)"
for f in registry.port registry-auth.port; do [ -s "$run/$f" ] || free_port >"$run/$f"; done
REGISTRY_BASE=$run/registry REGISTRY_PORT=$(cat "$run/registry.port") \
  REGISTRY_AUTH_PORT=$(cat "$run/registry-auth.port") \
  "$root/tests/services/registry.sh" start "$run/registry-state"
registry_env() { sed -n "s/^$1=//p" "$run/registry-state/env"; }
sed -i -e "/^Docker:/,/^[^ ]/s|^\(  Disk:\).*|\1 ${docker_disk:-/dev/null}|" \
       -e "/^Server:/,/^[^ ]/s|^\(  IP:\).*|\1 $host_ip|" "$agent_cfg"
echo "    Images to run by hand: $(registry_env REGISTRY_ADDR)/pelarix/busybox:1"

# The image catalogue's registry: Harbor's management API cannot run here,
# so our stand-in serves it over HTTPS in front of a docker-registry that
# asks for its tokens.
say "Starting the image catalogue's registry (Harbor stand-in, data in .run/harbor)"
[ -s "$run/harbor.port" ] || free_port >"$run/harbor.port"
HARBOR_BASE=$run/harbor HARBOR_PORT=$(cat "$run/harbor.port") HARBOR_ONLY_TOKEN=1 \
  HARBOR_STANDIN=$build/platform/harbor/harbor-standin \
  "$root/tests/services/harbor.sh" start "$run/harbor-state"
harbor_env() { sed -n "s/^$1=//p" "$run/harbor-state/env"; }

# Uploaded images must be signed with this key (SM2, checked over SM3);
# the README shows how. A real installation configures its own.
sign=$run/sign
if [ ! -s "$sign/sign.pub" ]; then
  say "Making a development image-signing key pair (.run/sign)"
  mkdir -p "$sign"
  chmod 700 "$sign"
  openssl genpkey -algorithm SM2 -out "$sign/sign.key" 2>/dev/null
  openssl pkey -in "$sign/sign.key" -pubout -out "$sign/sign.pub"
fi
# A configuration written before the work directories were a setting.
grep -q '^  StorageDir:' "$cfg" || sed -i '/^  ProjectSecurity:/a\  StorageDir: /storage' "$cfg"
sed -i -e "/^Registry:/,/^[^ ]/s|^\(  ServerURL:\).*|\1 $(harbor_env HARBOR_URL)|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  ServerCACertPath:\).*|\1 $(harbor_env HARBOR_CA)|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  ServerAuth:\).*|\1 \"$(harbor_env HARBOR_AUTH)\"|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  VerifySignPublicKeyPath:\).*|\1 $sign/sign.pub|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  StorageDir:\).*|\1 $run/storage|" "$cfg"
echo "    Registry of uploaded images: $(harbor_env HARBOR_URL) (account in .run/harbor/account)"
# The agent pulls the catalogue's images from there, with its account.
sed -i -e "/^Registry:/,/^[^ ]/s|^\(  host:\).*|\1 $(harbor_env HARBOR_URL | sed 's|^https://||')|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  username:\).*|\1 \"$(harbor_env HARBOR_USER)\"|" \
       -e "/^Registry:/,/^[^ ]/s|^\(  password:\).*|\1 \"$(harbor_env HARBOR_PASSWORD)\"|" "$agent_cfg"

# The agent's network calls drive Open vSwitch: the host's own when one
# answers; otherwise one of ours with the userspace datapath (this needs no
# kernel module), its database, sockets and logs in .run/ovs, serving the
# host's network namespace, where the agent attaches the containers. It
# gets one bridge for container interfaces, with an address of its own and
# nothing else of the host's; the agent's calls change the rest.
if env -u OVS_RUNDIR ovs-vsctl --timeout=5 show >/dev/null 2>&1; then
  say "Using the host's Open vSwitch"
  ovs_rundir=""
else
  say "Starting Open vSwitch (userspace datapath; database and sockets in .run/ovs)"
  ovs_rundir=$run/ovs
  OVS_BASE=$ovs_rundir "$root/tests/services/ovs.sh" start "$run/ovs-state"
  OVS_RUNDIR=$ovs_rundir ovs-vsctl --timeout=30 --may-exist add-br "$bridge" \
    -- set Bridge "$bridge" datapath_type=netdev
  # The switch makes the bridge's own port as it reads its database.
  if ! wait_until 100 ip link show "$bridge"; then
    echo "Open vSwitch made no link $bridge; see $ovs_rundir/ovs-vswitchd.log" >&2
    exit 1
  fi
  # The address dies with the switch's link: it is set on every start. A
  # network the host already reaches elsewhere (a route other than the
  # default one that covers it) is not taken.
  if ip -o -4 route show match "$bridge_net" | awk -v b="$bridge" '$1 != "default" && $0 !~ (" dev " b " ")' |
    grep -q .; then
    echo "    The host uses $bridge_net already; $bridge gets no address, and container interfaces cannot join it" >&2
  else
    ip addr replace "$bridge_net" dev "$bridge"
    ip link set "$bridge" up
  fi
  echo "    Bridge $bridge ($bridge_net) for container interfaces"
fi

# Without the host's security-module library the agent uses the stand-in
# built beside it, which keeps its state here.
mkdir -p "$run/qumar"
# The agent's host paths (container volumes, the security module's log,
# which the event forwarder follows) live below .run/host in this run.
host=$run/host
mkdir -p "$host/var/lib/docker/storage" "$host/var/log"
touch "$host/var/log/qumar_container.log"
# The agent listens on the node's address alone, where the server reaches
# it; other addresses of the machine keep the port free.
sed -i "s|^\(ListenOn: *\)\"\{0,1\}[^\" #]*:\([0-9]*\)\"\{0,1\}|\1$host_ip:\2|" "$agent_cfg"
say "Starting the agent (log in .run/agent.log; volumes and the security log below .run/host)"
# In a session of its own, so that Ctrl-C reaches the server alone and this
# script decides what happens to the agent.
# It checks the server's certificate against the development CA.
touch "$run/agent.log"
log_start=$(wc -l <"$run/agent.log")
mkdir -p "$programs"
DOCKER_HOST=$docker_host QUMAR_STANDIN_DIR=$run/qumar PELARIX_HOST_ROOT=$host SSL_CERT_FILE=$certs/ca.crt \
  OVS_RUNDIR=$ovs_rundir setsid "$build/cmd/agent/agent" -f "$agent_cfg" >>"$run/agent.log" 2>&1 &
agent_pid=$!
remember_pid "$programs" "$agent_pid" agent
stop_agent() {
  if kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
}
trap 'exit_status=$?; stop_agent; hint_on_failure "$exit_status"' EXIT
trap 'exit 130' INT TERM
agent_listen=$(sed -n 's/^ListenOn: *"\{0,1\}\([^" #]*\).*/\1/p' "$agent_cfg" | head -n1)
agent_port=${agent_listen##*:}
# The agent is up once it listens; it may first wait for the engine.
for _ in $(seq 120); do
  kill -0 "$agent_pid" 2>/dev/null || break
  ss -ltnpH "sport = :$agent_port" 2>/dev/null | grep -q "pid=$agent_pid," && break
  sleep 0.5
done
if ! kill -0 "$agent_pid" 2>/dev/null; then
  cause=$(tail -n +"$((log_start + 1))" "$run/agent.log" | awk -F'\t' '$2 == "FATAL" { line = $4 } END { print line }')
  echo "The agent did not start: ${cause:-see $run/agent.log}" >&2
  if [[ $cause == *"Address already in use"* ]]; then
    # Listeners on other addresses of the port do not stand in its way.
    holder=$(ss -ltnpH "sport = :$agent_port" 2>/dev/null |
      awk -v a="$agent_listen" '$4 == a || $4 ~ /^(0\.0\.0\.0|\*|\[::\]):/' |
      sed -n 's/.*users:((\(.*\)))/\1/p' | head -n1)
    echo "Port $agent_port is held by ${holder:-another process}." >&2
    echo "Stop it, or change ListenOn in $agent_cfg (now $agent_listen) and run this again." >&2
  fi
  exit 1
fi

say "Starting the server (Ctrl-C stops both)"
port=$(sed -n 's/^  Port: "\(.*\)"/\1/p' "$cfg" | head -n1)
echo "    This machine's agent answers at $host_ip: register it as a node with"
echo "    POST https://127.0.0.1:$port/api/v1/nodes {\"name\": \"local\", \"ip\": \"$host_ip\"} (see README.md)."
status=0
# In the foreground, where Ctrl-C reaches it, and noted first, so that
# `scripts/run.sh stop` from another terminal ends it too.
bash -c '. "$1/tests/services/lib.sh"; remember_pid "$2" $$ server; shift 2; exec "$@"' \
  server "$root" "$programs" "$build/cmd/server/server" --config "$cfg" || status=$?
if [ "$status" -eq 0 ]; then
  # Ended by Ctrl-C: the agent goes with it.
  stop_agent
  say "The server and the agent have stopped"
elif kill -0 "$agent_pid" 2>/dev/null; then
  # A server that failed to start leaves the agent serving, so that its
  # calls can still be made over mutual TLS.
  say "The server ended with status $status (see above); the agent keeps serving at $agent_listen (Ctrl-C stops it)"
  wait "$agent_pid"
else
  say "The server ended with status $status, and the agent is not running (see $run/agent.log)"
fi
exit "$status"

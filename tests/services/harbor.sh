#!/usr/bin/env bash
# Harbor registries for the image catalogue: `harbor.sh start|stop <state dir>`.
#
# Harbor's management API cannot run here, so each "Harbor" is our stand-in
# (platform/harbor) over HTTPS in front of a docker-registry of its own:
#   HARBOR_URL        the registry asks for bearer tokens, which the
#                     stand-in's realm signs (the registry's upload
#                     locations are relative);
#   HARBOR_OPEN_URL   the registry asks for nothing (its upload locations
#                     are absolute).
# Both take the account HARBOR_USER / HARBOR_PASSWORD (HARBOR_AUTH is the
# base64 of "user:password", as the server's configuration holds it) and
# present a certificate that HARBOR_CA verifies. HARBOR_REGISTRY_ADDR and
# HARBOR_OPEN_REGISTRY_ADDR are the docker-registry processes themselves.
# The stand-in program comes from HARBOR_STANDIN, else from the build
# directory PELARIX_BINARY_DIR. The run command keeps the data with
# HARBOR_BASE and the stand-in's port with HARBOR_PORT, and starts only the
# registry with tokens when HARBOR_ONLY_TOKEN=1.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

# write_config <file> <addr> <storage> [realm]: relative upload locations
# with a realm, absolute ones without.
write_config() {
  {
    echo "version: 0.1"
    echo "log: {level: warn, accesslog: {disabled: true}}"
    echo "storage:"
    echo "  filesystem: {rootdirectory: $3}"
    echo "  delete: {enabled: true}"
    if [ -n "${4:-}" ]; then
      echo "http: {addr: $2, secret: $(openssl rand -hex 16), relativeurls: true}"
      echo "auth:"
      echo "  token: {realm: \"$4\", service: harbor-registry, issuer: harbor-token-issuer, rootcertbundle: $base/token.crt}"
    else
      echo "http: {addr: $2, secret: $(openssl rand -hex 16)}"
    fi
  } >"$1"
}

# start_pair <name> <with tokens: 0|1> <stand-in port>: echoes
# "<registry pid> <stand-in pid> <registry addr>".
start_pair() {
  local name=$1 tokens=$2 port=$3
  local addr=127.0.0.1:$(free_port)
  mkdir -p "$base/$name/storage"
  local realm=""
  [ "$tokens" = 1 ] && realm="https://127.0.0.1:$port/service/token"
  write_config "$base/$name/registry.yml" "$addr" "$base/$name/storage" "$realm"
  # docker-registry takes REGISTRY_* variables as configuration: give it
  # none of ours.
  setsid env -i PATH="$PATH" docker-registry serve "$base/$name/registry.yml" >"$base/$name/registry.log" 2>&1 &
  local reg_pid=$!
  remember_pid "$state" "$reg_pid" "docker-registry-$name"
  if ! wait_until 100 curl -s -o /dev/null "http://$addr/v2/"; then
    echo "docker-registry ($name) did not start; see $base/$name/registry.log" >&2
    tail -20 "$base/$name/registry.log" >&2 || true
    return 1
  fi
  local token_args=()
  [ "$tokens" = 1 ] && token_args=(--token-key "$base/token.key" --token-cert "$base/token.crt")
  setsid "$standin" --port "$port" --cert "$base/tls.crt" --key "$base/tls.key" --registry "http://$addr" \
    --account-file "$base/account" --state "$base/$name/state.json" "${token_args[@]}" \
    >"$base/$name/standin.log" 2>&1 &
  local standin_pid=$!
  remember_pid "$state" "$standin_pid" "standin-$name"
  if ! wait_until 100 grep -q "listening on :$port" "$base/$name/standin.log"; then
    # A stand-in that died says nothing in its log: its status does.
    local ended=0
    pid_alive "$standin_pid" || wait "$standin_pid" || ended=$?
    if [ "$ended" -gt 128 ]; then
      echo "harbor stand-in ($name) died of signal $((ended - 128)) ($(kill -l "$ended")) as it started; see $base/$name/standin.log" >&2
    elif [ "$ended" -ne 0 ]; then
      echo "harbor stand-in ($name) ended with status $ended as it started; see $base/$name/standin.log" >&2
    else
      echo "harbor stand-in ($name) did not start; see $base/$name/standin.log" >&2
    fi
    tail -20 "$base/$name/standin.log" >&2 || true
    return 1
  fi
  echo "$reg_pid $standin_pid $addr"
}

case "$cmd" in
start)
  if pid_ours "$state" "$(env_value "$env_file" HARBOR_STANDIN_PID)"; then exit 0; fi
  # A start that failed part-way may have left a registry or stand-in behind.
  stop_remembered "$state"
  standin=${HARBOR_STANDIN:-${PELARIX_BINARY_DIR:?the build directory}/platform/harbor/harbor-standin}
  [ -x "$standin" ] || { echo "no stand-in program at $standin; build the tree first" >&2; exit 1; }
  base=${HARBOR_BASE:-$(mktemp -d /tmp/pelarix-harbor.XXXXXX)}
  mkdir -p "$base"
  chmod 700 "$base"
  if [ ! -s "$base/tls.crt" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -subj /CN=localhost \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$base/tls.key" -out "$base/tls.crt" 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=harbor-token-issuer \
      -keyout "$base/token.key" -out "$base/token.crt" 2>/dev/null
  fi
  user=admin
  [ -s "$base/account" ] || { echo "$user:$(openssl rand -hex 12)" >"$base/account"; chmod 600 "$base/account"; }
  password=$(cut -d: -f2- "$base/account")

  port=${HARBOR_PORT:-$(free_port)}
  read -r reg_pid standin_pid reg_addr < <(start_pair token 1 "$port")
  [ -n "${standin_pid:-}" ] || exit 1
  open_port="" open_reg_pid="" open_standin_pid="" open_reg_addr=""
  if [ "${HARBOR_ONLY_TOKEN:-0}" != 1 ]; then
    open_port=$(free_port)
    read -r open_reg_pid open_standin_pid open_reg_addr < <(start_pair open 0 "$open_port")
    [ -n "${open_standin_pid:-}" ] || exit 1
  fi

  cat >"$env_file" <<ENV
HARBOR_URL=https://127.0.0.1:$port
HARBOR_OPEN_URL=${open_port:+https://127.0.0.1:$open_port}
HARBOR_CA=$base/tls.crt
HARBOR_USER=$user
HARBOR_PASSWORD=$password
HARBOR_AUTH=$(printf '%s' "$user:$password" | base64 -w0)
HARBOR_REGISTRY_ADDR=$reg_addr
HARBOR_OPEN_REGISTRY_ADDR=$open_reg_addr
HARBOR_REGISTRY_PID=$reg_pid
HARBOR_STANDIN_PID=$standin_pid
HARBOR_OPEN_REGISTRY_PID=$open_reg_pid
HARBOR_OPEN_STANDIN_PID=$open_standin_pid
HARBOR_BASE=$base
HARBOR_TEMPORARY=$([ -n "${HARBOR_BASE:-}" ] && echo 0 || echo 1)
ENV
  ;;
stop)
  stop_remembered "$state"
  [ -f "$env_file" ] || exit 0
  base=$(env_value "$env_file" HARBOR_BASE)
  temporary=$(env_value "$env_file" HARBOR_TEMPORARY)
  rm -f "$env_file"
  if [ "$temporary" = 1 ] && [ -n "$base" ]; then rm -rf "$base"; fi
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

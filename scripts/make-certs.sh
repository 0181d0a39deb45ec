#!/usr/bin/env bash
# Makes a development CA and the key pairs both programs use:
# `make-certs.sh <dir> <agent server name> [more names of the server]`.
#   ca.crt/ca.key          the CA
#   server.crt/server.key  the server's HTTPS listener (localhost, 127.0.0.1,
#                          and the names given, such as "IP:10.0.0.5")
#   client.crt/client.key  the server's client certificate towards agents
#                          (client use only)
#   agent.crt/agent.key    the agent's certificate, named <agent server name>
#                          (server use only: the agent presents no certificate
#                          to anyone, so a node's key can never open a call on
#                          another node's agent)
. "$(dirname "$0")/usage.sh"
set -euo pipefail
dir=${1:?directory}
agent_name=${2:-pelarix-agent}
server_names=${3:+,$3}
mkdir -p "$dir"
cd "$dir"
umask 077

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Pelarix Development CA" \
  -keyout ca.key -out ca.crt >/dev/null 2>&1

issue() {  # name, subject CN, subjectAltName, extendedKeyUsage
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$3" "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.crt" >/dev/null 2>&1
  rm -f "$1.csr" "$1.ext"
}
issue server localhost "DNS:localhost,IP:127.0.0.1$server_names" serverAuth
issue client pelarix-server "DNS:pelarix-server" clientAuth
issue agent "$agent_name" "DNS:$agent_name,IP:127.0.0.1" serverAuth
chmod 644 ./*.crt

#!/usr/bin/env bash
# The tests' key pairs: `tests/make-test-certs.sh <dir>`.
#   <dir>/main    scripts/make-certs.sh for the agent name pelarix-agent
#                 (agent.crt for server use only, which an agent must refuse
#                 as a client), and wrong-name.crt/.key: an agent certificate
#                 of the same CA for another name, which a server expecting
#                 pelarix-agent must refuse
#   <dir>/other   the same key pairs from a second, unrelated CA
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail
dir=${1:?directory}
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/make-certs.sh" "$dir/main" pelarix-agent
"$root/scripts/make-certs.sh" "$dir/other" pelarix-agent

cd "$dir/main"
umask 077
openssl req -newkey rsa:2048 -nodes -subj "/CN=not-the-agent" -keyout wrong-name.key -out wrong-name.csr \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:not-the-agent,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
  >wrong-name.ext
openssl x509 -req -in wrong-name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 -extfile wrong-name.ext \
  -out wrong-name.crt >/dev/null 2>&1
rm -f wrong-name.csr wrong-name.ext
chmod 644 ./*.crt

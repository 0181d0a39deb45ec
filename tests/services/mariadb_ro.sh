#!/usr/bin/env bash
# A private MariaDB server whose read_only variable is ON:
# `mariadb_ro.sh start|stop <state dir>`. Same env file as mariadb.sh. The
# test user keeps its rights to set up schemas; read_only is what the server
# under test asks about.
set -euo pipefail
here=$(dirname "$0")

cmd=${1:?start or stop}
state=${2:?state directory}

case "$cmd" in
start)
  "$here/mariadb.sh" start "$state"
  sock=$(sed -n 's/^MYSQL_SOCKET=//p' "$state/env")
  mariadb --no-defaults --socket="$sock" -uroot -e "SET GLOBAL read_only = ON"
  ;;
stop)
  "$here/mariadb.sh" stop "$state"
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

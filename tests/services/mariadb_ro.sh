#!/usr/bin/env bash
# A private MariaDB server whose read_only variable is ON:
# `mariadb_ro.sh start|stop <state dir>`. Same env file as mariadb.sh. The
# test user keeps its rights to set up schemas; read_only is what the server
# under test asks about. MYSQL_RO_USER and MYSQL_RO_PASSWORD name a user
# with every right but SUPER and READ_ONLY ADMIN, which read_only stops
# as it stops a production account.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
here=$(dirname "$0")

cmd=${1:?start or stop}
state=${2:?state directory}

case "$cmd" in
start)
  "$here/mariadb.sh" start "$state"
  sock=$(sed -n 's/^MYSQL_SOCKET=//p' "$state/env")
  ro_pw=$(openssl rand -hex 16)
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE OR REPLACE USER 'pelarix_ro'@'127.0.0.1' IDENTIFIED BY '$ro_pw';
GRANT ALL PRIVILEGES ON *.* TO 'pelarix_ro'@'127.0.0.1';
REVOKE SUPER, READ_ONLY ADMIN ON *.* FROM 'pelarix_ro'@'127.0.0.1';
SET GLOBAL read_only = ON;
SQL
  sed -i '/^MYSQL_RO_/d' "$state/env"
  printf 'MYSQL_RO_USER=pelarix_ro\nMYSQL_RO_PASSWORD=%s\n' "$ro_pw" >>"$state/env"
  ;;
stop)
  "$here/mariadb.sh" stop "$state"
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

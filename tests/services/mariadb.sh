#!/usr/bin/env bash
# A private MariaDB server: `mariadb.sh start|stop <state dir>`.
# The data lives in a temporary directory unless MARIADB_DATA_DIR names a
# lasting one (the run command keeps its database that way). Tests reach it
# through <state dir>/env: MYSQL_HOST, MYSQL_PORT, MYSQL_SOCKET, MYSQL_USER,
# MYSQL_PASSWORD (a user with every right, over TCP), and root over the socket.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

running_pid() {
  [ -f "$env_file" ] || return 1
  local pid
  pid=$(sed -n 's/^MYSQL_PID=//p' "$env_file")
  pid_ours "$state" "$pid" && echo "$pid"
}

case "$cmd" in
start)
  if running_pid >/dev/null; then exit 0; fi
  # A start that failed part-way may have left its server behind.
  stop_remembered "$state" 300
  if [ -n "${MARIADB_DATA_DIR:-}" ]; then
    base=$MARIADB_DATA_DIR
    mkdir -p "$base"
  else
    base=$(mktemp -d /tmp/pelarix-mariadb.XXXXXX)
  fi
  data=$base/data
  sock=$base/mysqld.sock
  port=${MARIADB_PORT:-$(free_port)}
  # The server drops to the mysql user when it can reach the directory;
  # a directory below a private home stays with root.
  user=mysql
  if [ "$(id -u)" -eq 0 ]; then
    chown mysql:mysql "$base"
    su -s /bin/sh mysql -c "test -w '$base'" 2>/dev/null || { user=root; chown root:root "$base"; }
  else
    user=$(id -un)
  fi
  # Temporary tables get names from the process id: a private directory, so
  # servers of other process namespaces that share /tmp never collide.
  tmp=$base/tmp
  mkdir -p "$tmp"
  chown "$user" "$tmp"
  if [ ! -d "$data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$user" --datadir="$data" --tmpdir="$tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$base/install.log" 2>&1 ||
      { cat "$base/install.log" >&2; exit 1; }
  fi
  setsid mariadbd --no-defaults --user="$user" --datadir="$data" --tmpdir="$tmp" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --character-set-server=utf8mb4 --pid-file="$base/mariadb.pid" \
    --log-error="$base/error.log" --skip-name-resolve --max-connections=500 \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 >/dev/null 2>&1 &
  pid=$!
  remember_pid "$state" "$pid" mariadbd
  if ! wait_until 300 mariadb-admin --no-defaults --socket="$sock" -uroot ping; then
    echo "mariadb did not start; see $base/error.log" >&2
    tail -20 "$base/error.log" >&2 || true
    exit 1
  fi
  pw_file=$base/password
  [ -s "$pw_file" ] || { openssl rand -hex 16 >"$pw_file"; chmod 600 "$pw_file"; }
  pw=$(cat "$pw_file")
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'pelarix'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'pelarix'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'pelarix'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'pelarix'@'localhost' WITH GRANT OPTION;
SQL
  cat >"$env_file" <<ENV
MYSQL_HOST=127.0.0.1
MYSQL_PORT=$port
MYSQL_SOCKET=$sock
MYSQL_USER=pelarix
MYSQL_PASSWORD=$pw
MYSQL_PID=$pid
MYSQL_BASE=$base
MYSQL_TEMPORARY=$([ -n "${MARIADB_DATA_DIR:-}" ] && echo 0 || echo 1)
ENV
  ;;
stop)
  stop_remembered "$state" 300
  [ -f "$env_file" ] || exit 0
  base=$(sed -n 's/^MYSQL_BASE=//p' "$env_file")
  temporary=$(sed -n 's/^MYSQL_TEMPORARY=//p' "$env_file")
  rm -f "$env_file"
  if [ "$temporary" = 1 ] && [ -n "$base" ]; then rm -rf "$base"; fi
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

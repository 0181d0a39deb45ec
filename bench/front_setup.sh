# Shared by the front benchmarks (sourced, with root, build and threads
# set): a private MariaDB, the registry's management stand-in, a throwaway
# certificate, the server as it runs in production on a free port with a
# login token for the admin, and nginx serving the version answer as a
# static file with the same certificate and as many workers as the server
# has I/O threads. Everything is stopped and removed when the script exits.
# PELARIX_SERVER_BIN runs another server program (a kept build of an older
# revision, to compare) in place of the one just built.
. "$(dirname "$0")/../scripts/usage.sh"
work=$(mktemp -d /tmp/pelarix-bench.XXXXXX)
chmod 755 "$work"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && stop_pid "$server_pid" 50
  [ -n "$nginx_pid" ] && stop_pid "$nginx_pid" 50
  [ -f "$work/harbor/env" ] && "$root/tests/services/harbor.sh" stop "$work/harbor" >/dev/null 2>&1
  [ -f "$work/mariadb/env" ] && "$root/tests/services/mariadb.sh" stop "$work/mariadb" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# The server as it runs in production, with its database when it needs one.
"$root/tests/services/mariadb.sh" start "$work/mariadb" >/dev/null
. "$work/mariadb/env"
# The registry step of the start-up needs the image registry's management
# API: the stand-in, with one registry behind it.
HARBOR_ONLY_TOKEN=1 HARBOR_STANDIN=$build/platform/harbor/harbor-standin \
  "$root/tests/services/harbor.sh" start "$work/harbor" >/dev/null
. "$work/harbor/env"
key=$(openssl rand -hex 24)
port=$(free_port)
# The pool keeps as many idle connections as the server has workers
# (MaxOpenConn and two per core), so that no request redials one; the pool
# never keeps more than MaxOpenConn.
db_open=64
db_idle=$(( db_open + 2 * $(nproc) ))
cat >"$work/config.yaml" <<EOF
Server: {Port: "$port", CertFile: $work/cert.pem, CertKeyFile: $work/key.pem}
DB: {User: $MYSQL_USER, Passwd: "$MYSQL_PASSWORD", Host: "127.0.0.1:$MYSQL_PORT", DBName: pelarix_bench, Charset: utf8mb4, ParseTime: true, MaxIdleConn: $db_idle, MaxOpenConn: $db_open}
Log: {Level: 0}
Token: {TokenTimeout: 2, RefreshTokenTimeout: 7, SigningKey: "$key"}
Password: {Timeout: 90, MinLength: 8, MaxLength: 32, Salt: "$(openssl rand -hex 16)", InitialPasswords: {admin: "Bench-admin-1", securitor: "Bench-sec-1", auditor: "Bench-aud-1"}}
Page: {DefaultPageSize: 10, MaxPageSize: 100}
Monitor: {Interval: 60}
Verify: {Enable: false, Interval: 300}
Registry: {ServerURL: "$HARBOR_URL", ServerCACertPath: $HARBOR_CA, ServerAuth: $HARBOR_AUTH, StorageDir: $work/storage}
EOF
"${PELARIX_SERVER_BIN:-$build/cmd/server/server}" --config "$work/config.yaml" >"$work/server.log" 2>&1 &
server_pid=$!
wait_until 600 grep -q "HTTPS server listening" "$work/server.log" ||
  { echo "server did not start:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
io_threads=$(( $(nproc) / 2 )); [ "$io_threads" -lt 2 ] && io_threads=2; [ "$io_threads" -gt 8 ] && io_threads=8

# A login token of the built-in admin (user 1), signed like the server signs.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
header=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"name":"admin","role":"admin","id":1,"iss":"zelqopelarix","exp":%d,"nbf":%d}' $((now + 7200)) "$now" | b64url)
sig=$(printf '%s' "$header.$claims" | openssl dgst -sha256 -hmac "$key" -binary | b64url)
token="$header.$claims.$sig"

answer=$(curl -sS --cacert "$work/cert.pem" -H "Authorization: Bearer $token" "https://127.0.0.1:$port/api/v1/version")
echo "server answers: $answer"

# nginx with the same answer as a static file.
nport=$(free_port)
mkdir -p "$work/www/api/v1" "$work/nginx"
printf '%s' "$answer" >"$work/www/api/v1/version"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<EOF
worker_processes $io_threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    default_type "application/json; charset=utf-8";
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_until 100 curl -sf --cacert "$work/cert.pem" "https://127.0.0.1:$nport/api/v1/version" ||
  { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

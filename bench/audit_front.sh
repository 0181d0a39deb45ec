#!/usr/bin/env bash
# The audit step's cost on the web API front: `bench/audit_front.sh [seconds] [connections] [rounds]`.
#
# GET /api/v1/version with a valid login token, over HTTPS with keep-alive,
# through the whole chain (request log, recovery, CORS, token and role check,
# handler), driven by wrk. Beside it an audited route, PUT /api/v1/users/desc
# by the admin: the same chain with the audit step, the handler's update of
# the user, and the audit row written after the reply. In the same run nginx
# (Debian's nginx-light) serves a static file with the same JSON over HTTPS
# with the same certificate and as many worker processes as the server has
# I/O threads. To show the audit step's own cost, one more pair: GET
# /api/v1/users/:id, audited, and the same request with "?polling=true",
# which the step lets pass unrecorded. Prints the request rates and their
# ratios, the server's memory under load, and whether every audited request
# left its row. Around each audited run it reads MariaDB's status counters
# and the CPU time of the server and of MariaDB, once that run's rows are
# written, and prints the statements and the CPU per audited PUT (targets:
# at most 3.2 statements and at most half of the server CPU that the
# revision before the batched audit writes took; `BENCH_CPU_BEFORE_US`
# names that figure, 623 µs by default, as measured on this machine).
# Everything runs on loopback, on free ports, from a temporary directory.
# The routes are measured in turns, `rounds` times for `seconds` each, and
# the medians are compared, so that load from elsewhere on the machine
# weighs on all alike. PELARIX_SERVER_BIN runs a kept server program in
# place of the fresh build, to compare revisions in turns.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
seconds=${1:-6}
connections=${2:-64}
rounds=${3:-3}
threads=4
. "$root/tests/services/lib.sh"

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target server harbor-standin >/dev/null

. "$root/bench/front_setup.sh"

rate() {  # url, extra wrk arguments...; the count of requests sent goes to requests.last
  local url=$1
  shift
  wrk -t "$threads" -c "$connections" -d "${seconds}s" "$@" "$url" >"$work/wrk.out"
  awk '/requests in/ {print $1}' "$work/wrk.out" >"$work/requests.last"
  awk '/^Requests\/sec/ {print $2}' "$work/wrk.out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_url="https://127.0.0.1:$port/api/v1/version"
audited_url="https://127.0.0.1:$port/api/v1/users/desc"
nginx_url="https://127.0.0.1:$nport/api/v1/version"
auth=(-H "Authorization: Bearer $token")
# The audited request: the admin rewrites the auditor's description, again
# and again.
sql() { mariadb --socket="$MYSQL_SOCKET" -uroot -N -e "$1"; }
auditor_id=$(sql "SELECT id FROM pelarix_bench.users WHERE name = 'auditor'")
body="{\"id\": $auditor_id, \"desc\": \"benchmark\"}"
printf 'wrk.method = "PUT"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' "'$body'" >"$work/put.lua"
put=(-s "$work/put.lua" "${auth[@]}")
answer=$(curl -sS --cacert "$work/cert.pem" -X PUT "${auth[@]}" -H "Content-Type: application/json" -d "$body" "$audited_url")
echo "audited route answers: $answer"
user_url="https://127.0.0.1:$port/api/v1/users/$auditor_id"
audit_rows() { sql "SELECT COUNT(*) FROM pelarix_bench.audits WHERE event_desc LIKE '更新用户描述%' AND object_id = $auditor_id"; }
# Statements the server has run (Questions) and a few of their kinds, in one
# statement, so that the measuring adds next to nothing.
counters() {
  sql "SELECT GROUP_CONCAT(VARIABLE_VALUE ORDER BY VARIABLE_NAME SEPARATOR ' ') FROM information_schema.GLOBAL_STATUS
       WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_SELECT', 'COM_INSERT', 'COM_UPDATE', 'COM_STMT_PREPARE')"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user and system time of a process, in clock ticks
hz=$(getconf CLK_TCK)
cpu_before_us=${BENCH_CPU_BEFORE_US:-623}
# One measured run of the audited route: its rate goes to rate.audited and
# its requests, statements and CPU ticks to one line of audited.cost, once
# every row of the run is written. (It carries no "?polling=true", which
# would leave it unrecorded.)
audited_run() {
  local rows0 c0 s0 m0 c1 s1 m1 sent
  rows0=$(audit_rows)
  c0=$(counters)
  s0=$(cpu_ticks "$server_pid")
  m0=$(cpu_ticks "$MYSQL_PID")
  rate "$audited_url" "${put[@]}" >>"$work/rate.audited"
  sent=$(cat "$work/requests.last")
  for _ in $(seq 1 300); do [ "$(audit_rows)" -ge $(( rows0 + sent )) ] && break; sleep 0.1; done
  echo "$sent" >>"$work/requests.audited"
  c1=$(counters)
  s1=$(cpu_ticks "$server_pid")
  m1=$(cpu_ticks "$MYSQL_PID")
  # requests, then the differences of: COM_INSERT COM_SELECT COM_STMT_PREPARE COM_UPDATE QUESTIONS, server ticks, MariaDB ticks
  echo "$sent $c0 $c1 $s0 $s1 $m0 $m1" |
    awk '{ printf "%d %d %d %d %d %d %d %d\n", $1, $7 - $2, $8 - $3, $9 - $4, $10 - $5, $11 - $6, $13 - $12, $15 - $14 }' \
      >>"$work/audited.cost"
}
: >"$work/requests.audited"
wrk -t "$threads" -c "$connections" -d 2s "${auth[@]}" "$ours_url" >/dev/null  # warm-up
rate "$audited_url" "${put[@]}" >/dev/null
cat "$work/requests.last" >>"$work/requests.audited"
: >"$work/audited.cost"
wrk -t "$threads" -c "$connections" -d 2s "$nginx_url" >/dev/null
: >"$work/rate.ours" >"$work/rate.audited" >"$work/rate.nginx" >"$work/rate.rss" >"$work/rate.get" >"$work/rate.polled"
for round in $(seq 1 "$rounds"); do
  ( sleep $(( seconds / 2 + 1 )); awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status" >>"$work/rate.rss" ) &
  rss_pid=$!
  rate "$ours_url" "${auth[@]}" >>"$work/rate.ours"
  wait "$rss_pid"
  audited_run
  rate "$nginx_url" >>"$work/rate.nginx"
  rate "$user_url" "${auth[@]}" >>"$work/rate.get"
  rate "$user_url?polling=true" "${auth[@]}" >>"$work/rate.polled"
  printf 'round %d: version %8.0f, audited PUT %8.0f, nginx %8.0f, GET user %8.0f, unrecorded %8.0f requests/s\n' \
    "$round" "$(tail -1 "$work/rate.ours")" "$(tail -1 "$work/rate.audited")" "$(tail -1 "$work/rate.nginx")" \
    "$(tail -1 "$work/rate.get")" "$(tail -1 "$work/rate.polled")"
  tail -1 "$work/audited.cost" | awk -v hz="$hz" '{ printf "         audited PUT: %.2f statements, server CPU %.0f µs, MariaDB CPU %.0f µs each\n",
    $6 / $1, $7 * 1e6 / hz / $1, $8 * 1e6 / hz / $1 }'
done
ours=$(median <"$work/rate.ours")
audited=$(median <"$work/rate.audited")
theirs=$(median <"$work/rate.nginx")
get=$(median <"$work/rate.get")
polled=$(median <"$work/rate.polled")
rss_kib=$(sort -g "$work/rate.rss" | tail -1)
non200=$(grep -c '\[WEB\] [^2]' "$work/server.log" || true)
# Every audited request leaves its row once the background writes are done
# (the one of curl above included).
sent=$(( $(paste -sd+ "$work/requests.audited") + 1 ))
for _ in $(seq 1 300); do [ "$(audit_rows)" -ge "$sent" ] && break; sleep 0.1; done
rows=$(audit_rows)

echo "connections: $connections, wrk threads: $threads, server I/O threads and nginx workers: $io_threads"
printf 'GET /api/v1/version:    %12.0f requests/s (median of %d rounds)\n' "$ours" "$rounds"
printf 'PUT /api/v1/users/desc: %12.0f requests/s (audited)\n' "$audited"
printf 'nginx static:           %12.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { r = a / b; printf "version / nginx:        %12.2f (target at least 0.70: %s)\n", r, (r >= 0.7 ? "met" : "NOT met") }'
awk -v a="$audited" -v b="$theirs" 'BEGIN { printf "audited / nginx:        %12.2f\n", a / b }'
awk -v a="$audited" -v b="$ours" 'BEGIN { r = a / b; printf "audited / version:      %12.2f (target at least 0.80: %s)\n", r, (r >= 0.8 ? "met" : "NOT met") }'
printf 'GET /api/v1/users/:id:  %12.0f requests/s audited, %.0f unrecorded (polling=true)\n' "$get" "$polled"
awk -v a="$get" -v b="$polled" 'BEGIN { printf "audited / unrecorded:   %12.2f (the audit step alone)\n", a / b }'
printf 'audit rows written: %d of %d audited requests\n' "$rows" "$sent"
# The cost of an audited PUT over all measured rounds.
awk -v hz="$hz" -v before="$cpu_before_us" '
  { n += $1; ins += $2; sel += $3; prep += $4; upd += $5; q += $6; cpu += $7; db += $8 }
  END {
    s = q / n; c = cpu * 1e6 / hz / n
    printf "audited PUT statements: %12.2f each (target at most 3.2: %s; SELECT %.2f, UPDATE %.2f, INSERT %.2f, prepared %.2f)\n",
      s, (s <= 3.2 ? "met" : "NOT met"), sel / n, upd / n, ins / n, prep / n
    printf "audited PUT server CPU: %12.0f µs each (target at most %.0f, half of %.0f: %s)\n",
      c, before / 2, before, (c <= before / 2 ? "met" : "NOT met")
    printf "audited PUT MariaDB CPU:%12.0f µs each\n", db * 1e6 / hz / n
  }' "$work/audited.cost"
printf 'server RSS under load: %d MiB (highest sample)\n' $(( ${rss_kib:-0} / 1024 ))
[ "$non200" -eq 0 ] || echo "warning: $non200 requests were not answered 2xx"

#!/usr/bin/env bash
# Throughput of the web API front:
#   bench/http_front.sh [seconds] [connection counts] [rounds]
# for example `bench/http_front.sh 6 64,256 5` (the defaults).
#
# GET /api/v1/version with a valid login token, over HTTPS with keep-alive,
# through the whole chain (request log, recovery, CORS, token and role check,
# user status, handler), driven by wrk. In the same run nginx (Debian's
# nginx-light) serves a static file with the same JSON over HTTPS with the
# same certificate and as many worker processes as the server has I/O
# threads. For each connection count the two are measured in turns, `rounds`
# times for `seconds` each, so that load from elsewhere on the machine weighs
# on both alike; the medians of the rates and of the 99th percentiles of
# latency are compared, beside the server's highest resident memory under
# load. BENCH_PATH measures another route of the server (against the same
# nginx file), such as /api/v1/users/1, which reads the database on a worker.
# BENCH_BEFORE=<server binary>, such as one built from main before a change,
# runs beside this tree's server on a database of its own and is measured in
# the same rounds, so that both see the same load from elsewhere.
# Everything runs on loopback, on free ports, from a temporary directory.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
seconds=${1:-6}
connection_counts=${2:-64,256}
rounds=${3:-5}
path=${BENCH_PATH:-/api/v1/version}
threads=4
. "$root/tests/services/lib.sh"

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target server harbor-standin >/dev/null

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
. "$root/bench/front_setup.sh"

before=${BENCH_BEFORE:-}
before_pid=""
if [ -n "$before" ]; then
  bport=$(free_port)
  sed -e "s/Port: \"$port\"/Port: \"$bport\"/" -e "s/DBName: pelarix_bench,/DBName: pelarix_bench_before,/" \
    -e "s|StorageDir: $work/storage}|StorageDir: $work/storage-before}|" "$work/config.yaml" >"$work/before.yaml"
  "$before" --config "$work/before.yaml" >"$work/before.log" 2>&1 &
  before_pid=$!
  trap '[ -n "$before_pid" ] && stop_pid "$before_pid" 50; cleanup' EXIT
  wait_until 600 grep -q "HTTPS server listening" "$work/before.log" ||
    { echo "the server before did not start:" >&2; tail -20 "$work/before.log" >&2; exit 1; }
fi

# One wrk run: "<requests/s> <p99 in ms>".
measure() {  # connections, url, extra wrk arguments...
  local connections=$1 url=$2
  shift 2
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$@" "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^Requests\/sec/ { rate = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f\n", rate, p99 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_url="https://127.0.0.1:$port$path"
nginx_url="https://127.0.0.1:$nport/api/v1/version"
before_url="https://127.0.0.1:${bport:-0}$path"
auth=(-H "Authorization: Bearer $token")
summary=()
for connections in ${connection_counts//,/ }; do
  wrk -t "$threads" -c "$connections" -d 2s "${auth[@]}" "$ours_url" >/dev/null  # warm-up
  wrk -t "$threads" -c "$connections" -d 2s "$nginx_url" >/dev/null
  [ -n "$before" ] && wrk -t "$threads" -c "$connections" -d 2s "${auth[@]}" "$before_url" >/dev/null
  : >"$work/rate.ours" >"$work/rate.nginx" >"$work/rate.rss" >"$work/rate.before"
  for round in $(seq 1 "$rounds"); do
    # The server before goes first in every other round, so that neither
    # gains from the order.
    if [ -n "$before" ] && (( round % 2 == 0 )); then
      measure "$connections" "$before_url" "${auth[@]}" >>"$work/rate.before"
    fi
    ( sleep $(( seconds / 2 + 1 )); awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status" >>"$work/rate.rss" ) &
    rss_pid=$!
    measure "$connections" "$ours_url" "${auth[@]}" >>"$work/rate.ours"
    wait "$rss_pid"
    measure "$connections" "$nginx_url" >>"$work/rate.nginx"
    if [ -n "$before" ] && (( round % 2 == 1 )); then
      measure "$connections" "$before_url" "${auth[@]}" >>"$work/rate.before"
    fi
    read -r our_rate our_p99 < <(tail -1 "$work/rate.ours")
    read -r their_rate their_p99 < <(tail -1 "$work/rate.nginx")
    printf '%4d connections, round %d: pelarix %8.0f/s p99 %7.2f ms, nginx %8.0f/s p99 %7.2f ms\n' \
      "$connections" "$round" "$our_rate" "$our_p99" "$their_rate" "$their_p99"
    if [ -n "$before" ]; then
      read -r before_rate before_p99 < <(tail -1 "$work/rate.before")
      printf '%4d connections, round %d: before  %8.0f/s p99 %7.2f ms\n' "$connections" "$round" "$before_rate" "$before_p99"
    fi
  done
  ours=$(cut -d' ' -f1 "$work/rate.ours" | median)
  theirs=$(cut -d' ' -f1 "$work/rate.nginx" | median)
  ours_p99=$(cut -d' ' -f2 "$work/rate.ours" | median)
  theirs_p99=$(cut -d' ' -f2 "$work/rate.nginx" | median)
  rss_kib=$(sort -g "$work/rate.rss" | tail -1)
  summary+=("$(awk -v c="$connections" -v a="$ours" -v b="$theirs" -v pa="$ours_p99" -v pb="$theirs_p99" \
    -v rss="${rss_kib:-0}" -v n="$rounds" 'BEGIN {
      r = a / b; q = pa / pb; m = rss / 1024
      printf "%d connections (medians of %d rounds)\n", c, n
      printf "  pelarix server: %10.0f requests/s, p99 %7.2f ms\n", a, pa
      printf "  nginx static:   %10.0f requests/s, p99 %7.2f ms\n", b, pb
      printf "  ratio:          %10.2f (target at least 0.80: %s)\n", r, (r >= 0.8 ? "met" : "NOT met")
      printf "  p99 ratio:      %10.2f (target at most 2: %s)\n", q, (q <= 2 ? "met" : "NOT met")
      printf "  server RSS under load: %.1f MiB (highest sample; target below 40: %s)", m, (m < 40 ? "met" : "NOT met")
    }')")
  if [ -n "$before" ]; then
    before_rate=$(cut -d' ' -f1 "$work/rate.before" | median)
    before_p99=$(cut -d' ' -f2 "$work/rate.before" | median)
    summary+=("$(awk -v a="$ours" -v b="$before_rate" -v pa="$ours_p99" -v pb="$before_p99" 'BEGIN {
      printf "  server before:  %10.0f requests/s, p99 %7.2f ms (this tree / before: %.2f, p99 %.2f)", b, pb, a / b, pa / pb
    }')")
  fi
done
non200=$(cat "$work/server.log" ${before:+"$work/before.log"} | grep -c '\[WEB\] [^2]' || true)

echo
echo "route: $path; wrk threads: $threads; server I/O threads and nginx workers: $io_threads; load average before: $load_before"
printf '%s\n' "${summary[@]}"
[ "$non200" -eq 0 ] || echo "warning: $non200 requests were not answered 2xx"

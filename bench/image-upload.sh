#!/usr/bin/env bash
# An image upload of `size` GiB through the whole server, against the floor
# of the same work done by plain tools: `bench/image-upload.sh [GiB]`.
#
# The image has four layers of random data (nothing compresses), signed with
# a fresh SM2 key; the upload archive is a gzip tar of image and signature.
# The floor, measured in the same run on the same files: cat of the image
# archive, its SHA-256 and its SM3 signature check with openssl, and a push
# of the same blobs with curl (one POST and one PUT each) to the same
# registry: the Harbor stand-in in front of a docker-registry that asks for
# tokens. The server's time is the upload with curl from its first byte to
# the stream's last event; its resident memory is sampled every 50 ms
# meanwhile. Target: at most 1.2 times the floor, below 100 MB.
. "$(dirname "$0")/../scripts/usage.sh"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELARIX_BUILD_DIR:-$root/build}
gib=${1:-1}
. "$root/tests/services/lib.sh"

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pelarix/ccache}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target server harbor-standin >/dev/null

work=$(mktemp -d /tmp/pelarix-bench.XXXXXX)
server_pid="" sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && stop_pid "$server_pid" 50
  [ -f "$work/harbor/env" ] && "$root/tests/services/harbor.sh" stop "$work/harbor" >/dev/null 2>&1
  [ -f "$work/mariadb/env" ] && "$root/tests/services/mariadb.sh" stop "$work/mariadb" >/dev/null 2>&1
  cp "$work/server.log" /tmp/image-bench-server.log 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
now_ns() { date +%s%N; }
seconds_since() { echo "scale=2; ($(now_ns) - $1) / 1000000000" | bc; }

echo "== making a $gib GiB image (four layers of random data)"
img=$work/img
mkdir -p "$img"
layer_mib=$(( gib * 1024 / 4 ))
layers=() diff_ids=()
for i in 1 2 3 4; do
  mkdir -p "$work/rootfs$i/data"
  head -c "$(( layer_mib * 1024 * 1024 ))" /dev/urandom >"$work/rootfs$i/data/blob$i"
  tar -C "$work/rootfs$i" -cf "$work/layer$i.tar" .
  rm -rf "$work/rootfs$i"
  d=$(sha256sum "$work/layer$i.tar" | cut -d' ' -f1)
  mkdir -p "$img/$d"
  mv "$work/layer$i.tar" "$img/$d/layer.tar"
  layers+=("\"$d/layer.tar\"")
  diff_ids+=("\"sha256:$d\"")
done
join() { local IFS=,; echo "$*"; }
printf '{"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[%s]}}' \
  "$(join "${diff_ids[@]}")" >"$work/config.json"
config=$(sha256sum "$work/config.json" | cut -d' ' -f1)
mv "$work/config.json" "$img/$config.json"
printf '[{"Config":"%s.json","RepoTags":["bench:1"],"Layers":[%s]}]' "$config" "$(join "${layers[@]}")" \
  >"$img/manifest.json"
tar -C "$img" -cf "$work/bench.tar" .
openssl genpkey -algorithm SM2 -out "$work/sign.key" 2>/dev/null
openssl pkey -in "$work/sign.key" -pubout -out "$work/sign.pub"
openssl dgst -sm3 -sign "$work/sign.key" -out "$work/imagesm2.sig" "$work/bench.tar"
# Random data does not compress: gzip would store it anyway, so it is
# stored here at once instead of searched for matches for half a minute.
tar -C "$work" -cf - imagesm2.sig bench.tar |
  python3 -c 'import sys, zlib
c = zlib.compressobj(0, zlib.DEFLATED, 31)
for b in iter(lambda: sys.stdin.buffer.read(1 << 20), b""):
    sys.stdout.buffer.write(c.compress(b))
sys.stdout.buffer.write(c.flush())' >"$work/upload.tar.gz"

echo "== starting MariaDB, the Harbor stand-in and the server"
"$root/tests/services/mariadb.sh" start "$work/mariadb" >/dev/null
. "$work/mariadb/env"
HARBOR_ONLY_TOKEN=1 HARBOR_STANDIN=$build/platform/harbor/harbor-standin \
  "$root/tests/services/harbor.sh" start "$work/harbor" >/dev/null
. "$work/harbor/env"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
key=$(openssl rand -hex 24)
port=$(free_port)
cat >"$work/config.yaml" <<EOF
Server: {Port: "$port", CertFile: $work/cert.pem, CertKeyFile: $work/key.pem}
DB: {User: $MYSQL_USER, Passwd: "$MYSQL_PASSWORD", Host: "127.0.0.1:$MYSQL_PORT", DBName: pelarix_bench, Charset: utf8mb4, ParseTime: true, MaxIdleConn: 16, MaxOpenConn: 64}
Log: {Level: 0}
Token: {TokenTimeout: 2, RefreshTokenTimeout: 7, SigningKey: "$key"}
Password: {Timeout: 90, MinLength: 8, MaxLength: 32, Salt: "$(openssl rand -hex 16)", InitialPasswords: {admin: "Bench-admin-1", securitor: "Bench-sec-1", auditor: "Bench-aud-1"}}
Page: {DefaultPageSize: 10, MaxPageSize: 100}
Monitor: {Interval: 60}
Verify: {Enable: false, Interval: 300}
Registry: {ServerURL: "$HARBOR_URL", ServerCACertPath: $HARBOR_CA, ServerAuth: $HARBOR_AUTH, VerifySignPublicKeyPath: $work/sign.pub, StorageDir: $work/storage, Image: {MaxSizeGB: $(( gib + 1 ))}}
EOF
"$build/cmd/server/server" --config "$work/config.yaml" >"$work/server.log" 2>&1 &
server_pid=$!
wait_until 600 grep -q "HTTPS server listening" "$work/server.log" ||
  { echo "server did not start:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
header=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"name":"admin","role":"admin","id":1,"iss":"zelqopelarix","exp":%d,"nbf":%d}' $((now + 7200)) "$now" | b64url)
token="$header.$claims.$(printf '%s' "$header.$claims" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"

echo "== floor: cat, sha256, SM3 verification, curl push of the blobs"
sync
start=$(now_ns)
cat "$work/bench.tar" >/dev/null
openssl dgst -sha256 "$work/bench.tar" >/dev/null
openssl dgst -sm3 -verify "$work/sign.pub" -signature "$work/imagesm2.sig" "$work/bench.tar" >/dev/null
repo=library/floor
bearer=$(curl -sS --cacert "$HARBOR_CA" -X POST \
  -d "Username=$HARBOR_USER&Password=$HARBOR_PASSWORD&scope=repository:$repo:pull,push&service=harbor-registry" \
  "$HARBOR_URL/service/token" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
for blob in "$img"/*/layer.tar "$img/$config.json"; do
  digest=sha256:$(basename "$(dirname "$blob")")
  [ "$blob" = "$img/$config.json" ] && digest=sha256:$config
  location=$(curl -sS --cacert "$HARBOR_CA" -H "Authorization: Bearer $bearer" -X POST -D - -o /dev/null \
    "$HARBOR_URL/v2/$repo/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  case "$location" in http*) ;; *) location=$HARBOR_URL$location ;; esac
  curl -sS --cacert "$HARBOR_CA" -H "Authorization: Bearer $bearer" -H 'Content-Type: application/octet-stream' \
    -X PUT --data-binary "@$blob" -o /dev/null -w '' "$location&digest=$digest"
done
floor=$(seconds_since "$start")
echo "   floor: ${floor}s"

echo "== the server's upload"
: >"$work/rss"
( while kill -0 "$server_pid" 2>/dev/null; do
    awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status" >>"$work/rss"; sleep 0.05
  done ) &
sampler_pid=$!
start=$(now_ns)
curl -sS -N --cacert "$work/cert.pem" -H "Authorization: Bearer $token" -H 'X-Image-Metadata-Name: bench' \
  -H 'X-Image-Metadata-Version: 1' -F "file=@$work/upload.tar.gz" "https://127.0.0.1:$port/api/v1/images" \
  >"$work/events"
ours=$(seconds_since "$start")
kill "$sampler_pid" 2>/dev/null || true
sampler_pid=""
last=$(grep '^data:' "$work/events" | tail -1)
echo "   server: ${ours}s, last event: $last"
peak=$(sort -n "$work/rss" | tail -1)
echo
echo "upload ${ours}s, floor ${floor}s, ratio $(echo "scale=2; $ours / $floor" | bc) (target 1.2)"
echo "server memory during the upload: $(( peak / 1024 )) MB at most (target below 100 MB)"
[ "$last" = 'data: {"status": "completed"}' ] || { echo "the upload did not complete:" >&2; tail -5 "$work/server.log" >&2; exit 1; }

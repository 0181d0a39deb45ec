#!/usr/bin/env bash
# Private image registries: `registry.sh start|stop <state dir>`.
#
# Two docker-registry processes on 127.0.0.1 over one storage directory:
#   REGISTRY_ADDR        open to anyone;
#   REGISTRY_AUTH_ADDR   behind htpasswd (bcrypt) basic authentication with
#                        REGISTRY_USER / REGISTRY_PASSWORD.
# Both serve, pushed through the registry's own HTTP API:
#   pelarix/busybox:1    one layer with busybox-static as /bin/busybox and a
#                        few of its applets (sh, sleep, df, ps, ...), /etc/profile.d
#                        and /usr/bin;
#   pelarix/busybox-client:1  the same layer under another image id, for the
#                        engine client's tests: they remove and load their
#                        image while the agent's tests, on the same engine,
#                        remove theirs by id;
#   pelarix/busybox-metrics:1  the same layer under a third image id, for the
#                        metrics tests and benchmark, whose containers run
#                        while the agent's tests remove their image;
#   pelarix/busybox-app:1 and :2  the same layer under two more image ids,
#                        the two versions of the server's container tests,
#                        whose containers run while the agent's tests
#                        remove their image;
#   pelarix/busybox-volumes:1  the same layer under a fourth image id, for the
#                        server's node, volume, backup and template tests,
#                        which pull it and keep it while the agent's tests
#                        remove theirs;
#   pelarix/broken:1     a manifest whose only layer's data is missing, so
#                        a pull fails part-way.
# The run command keeps its registry's data with REGISTRY_BASE and its ports
# with REGISTRY_PORT and REGISTRY_AUTH_PORT.
. "$(dirname "$0")/../../scripts/usage.sh"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmd=${1:?start or stop}
state=${2:?state directory}
mkdir -p "$state"
env_file=$state/env

sha() { sha256sum "$1" | cut -d' ' -f1; }

# push_blob <addr> <repo> <file>: uploads the file as a blob.
push_blob() {
  local addr=$1 repo=$2 file=$3 digest location
  digest=sha256:$(sha "$file")
  if curl -fsS -o /dev/null -I "http://$addr/v2/$repo/blobs/$digest" 2>/dev/null; then return 0; fi
  location=$(curl -fsS -X POST -D - -o /dev/null "http://$addr/v2/$repo/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  case "$location" in http*) ;; *) location=http://$addr$location ;; esac
  case "$location" in *\?*) location="$location&digest=$digest" ;; *) location="$location?digest=$digest" ;; esac
  curl -fsS -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$file" "$location" -o /dev/null
}

# push_image <addr> <repo:tag> <rootfs dir> <work dir> [history text]:
# one-layer image; the history text makes the image id. Echoes the layer's
# blob digest.
push_image() {
  local addr=$1 ref=$2 rootfs=$3 work=$4 created_by=${5:-pelarix test image}
  local repo=${ref%:*} tag=${ref##*:}
  mkdir -p "$work"
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$rootfs" -cf "$work/layer.tar" .
  gzip -n -c "$work/layer.tar" >"$work/layer.tar.gz"
  local diff_id layer_digest layer_size config_digest config_size
  diff_id=sha256:$(sha "$work/layer.tar")
  layer_digest=sha256:$(sha "$work/layer.tar.gz")
  layer_size=$(stat -c %s "$work/layer.tar.gz")
  printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/usr/bin:/bin"],"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":["%s"]},"history":[{"created_by":"%s"}]}' \
    "$diff_id" "$created_by" >"$work/config.json"
  config_digest=sha256:$(sha "$work/config.json")
  config_size=$(stat -c %s "$work/config.json")
  printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%s,"digest":"%s"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%s,"digest":"%s"}]}' \
    "$config_size" "$config_digest" "$layer_size" "$layer_digest" >"$work/manifest.json"
  push_blob "$addr" "$repo" "$work/layer.tar.gz"
  push_blob "$addr" "$repo" "$work/config.json"
  curl -fsS -X PUT -H 'Content-Type: application/vnd.docker.distribution.manifest.v2+json' \
    --data-binary "@$work/manifest.json" "http://$addr/v2/$repo/manifests/$tag" -o /dev/null
  echo "$layer_digest"
}

# write_config <file> <addr> <storage> [htpasswd]
write_config() {
  {
    echo "version: 0.1"
    echo "log: {level: warn, accesslog: {disabled: true}}"
    echo "storage:"
    echo "  filesystem: {rootdirectory: $3}"
    echo "  delete: {enabled: true}"
    echo "http: {addr: $2, secret: $(openssl rand -hex 16)}"
    if [ -n "${4:-}" ]; then echo "auth: {htpasswd: {realm: pelarix, path: $4}}"; fi
  } >"$1"
}

start_registry() {
  local config=$1 log=$2 addr=$3
  # docker-registry takes REGISTRY_* variables as configuration: give it
  # none of ours.
  setsid env -i PATH="$PATH" docker-registry serve "$config" >"$log" 2>&1 &
  local pid=$!
  remember_pid "$state" "$pid" docker-registry
  if ! wait_until 100 curl -s -o /dev/null "http://$addr/v2/"; then
    echo "docker-registry did not start; see $log" >&2
    tail -20 "$log" >&2 || true
    return 1
  fi
  echo "$pid"
}

case "$cmd" in
start)
  if pid_ours "$state" "$(env_value "$env_file" REGISTRY_PID)"; then exit 0; fi
  # A start that failed part-way may have left a registry behind.
  stop_remembered "$state"
  base=${REGISTRY_BASE:-$(mktemp -d /tmp/pelarix-registry.XXXXXX)}
  mkdir -p "$base/storage"
  addr=127.0.0.1:${REGISTRY_PORT:-$(free_port)}
  auth_addr=127.0.0.1:${REGISTRY_AUTH_PORT:-$(free_port)}
  user=pelarix
  pw_file=$base/password
  [ -s "$pw_file" ] || { openssl rand -hex 12 >"$pw_file"; chmod 600 "$pw_file"; }
  password=$(cat "$pw_file")
  htpasswd -nbB "$user" "$password" | sed '/^$/d' >"$base/htpasswd"

  write_config "$base/open.yml" "$addr" "$base/storage"
  write_config "$base/auth.yml" "$auth_addr" "$base/storage" "$base/htpasswd"
  pid=$(start_registry "$base/open.yml" "$base/open.log" "$addr")
  auth_pid=$(start_registry "$base/auth.yml" "$base/auth.log" "$auth_addr")

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  rootfs=$work/rootfs
  mkdir -p "$rootfs/bin" "$rootfs/usr/bin" "$rootfs/etc/profile.d" "$rootfs/tmp"
  cp /bin/busybox "$rootfs/bin/busybox"
  for applet in sh sleep cat ls echo env true id mkdir df ps; do ln -s busybox "$rootfs/bin/$applet"; done
  push_image "$addr" pelarix/busybox:1 "$rootfs" "$work/busybox" >/dev/null
  push_image "$addr" pelarix/busybox-client:1 "$rootfs" "$work/busybox-client" "pelarix client test image" >/dev/null
  push_image "$addr" pelarix/busybox-metrics:1 "$rootfs" "$work/busybox-metrics" "pelarix metrics test image" >/dev/null
  push_image "$addr" pelarix/busybox-app:1 "$rootfs" "$work/busybox-app-1" "pelarix application test image 1" >/dev/null
  push_image "$addr" pelarix/busybox-app:2 "$rootfs" "$work/busybox-app-2" "pelarix application test image 2" >/dev/null
  push_image "$addr" pelarix/busybox-volumes:1 "$rootfs" "$work/busybox-volumes" "pelarix volumes test image" >/dev/null

  broken=$work/broken-rootfs
  mkdir -p "$broken"
  echo "this layer's data is removed from the registry" >"$broken/broken"
  layer=$(push_image "$addr" pelarix/broken:1 "$broken" "$work/broken")
  hex=${layer#sha256:}
  rm -f "$base/storage/docker/registry/v2/blobs/sha256/${hex:0:2}/$hex/data"

  cat >"$env_file" <<ENV
REGISTRY_ADDR=$addr
REGISTRY_AUTH_ADDR=$auth_addr
REGISTRY_USER=$user
REGISTRY_PASSWORD=$password
REGISTRY_PID=$pid
REGISTRY_AUTH_PID=$auth_pid
REGISTRY_BASE=$base
REGISTRY_TEMPORARY=$([ -n "${REGISTRY_BASE:-}" ] && echo 0 || echo 1)
ENV
  ;;
stop)
  stop_remembered "$state"
  [ -f "$env_file" ] || exit 0
  base=$(env_value "$env_file" REGISTRY_BASE)
  temporary=$(env_value "$env_file" REGISTRY_TEMPORARY)
  rm -f "$env_file"
  if [ "$temporary" = 1 ] && [ -n "$base" ]; then rm -rf "$base"; fi
  ;;
*)
  echo "usage: $0 start|stop <state dir>" >&2
  exit 2
  ;;
esac

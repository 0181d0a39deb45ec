#!/usr/bin/env bash
# Writes a busybox image archive in Docker's image-save format, made from
# the host's busybox-static without any registry or engine:
# `scripts/busybox-image.sh <archive.tar> [repository:tag]`.
#
# The image has /bin/busybox with the applets a shell user and the agent's
# container sampler need (sh, echo, cat, ls, sleep, df, ps, ...), and the
# key file and program that the README's template protects:
# /etc/app.conf and /usr/bin/app, a script that runs until it is stopped.
# It runs /bin/sh. `docker load` takes the archive, and so does the image
# upload of the server once the archive is signed (see the README).
. "$(dirname "$0")/usage.sh"
set -euo pipefail

out=${1:?usage: $0 <archive.tar> [repository:tag]}
ref=${2:-busybox:latest}
[ -x /bin/busybox ] || { echo "busybox-static is not installed (/bin/busybox)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rootfs=$work/rootfs
mkdir -p "$rootfs/bin" "$rootfs/etc" "$rootfs/tmp" "$rootfs/usr/bin"
cp /bin/busybox "$rootfs/bin/busybox"
for applet in sh echo cat ls sleep true env id df ps mkdir rm grep; do ln -s busybox "$rootfs/bin/$applet"; done
echo "pelarix busybox image" >"$rootfs/etc/motd"
printf 'listen=8080\n' >"$rootfs/etc/app.conf"
printf '#!/bin/sh\n# The demo application: reads its configuration and waits.\ncat /etc/app.conf >/dev/null\nexec sleep 2147483647\n' \
  >"$rootfs/usr/bin/app"
chmod 755 "$rootfs/usr/bin/app"

sha() { sha256sum "$1" | cut -d' ' -f1; }
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$rootfs" -cf "$work/layer.tar" .
layer=$(sha "$work/layer.tar")
printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/usr/bin:/bin"],"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"history":[{"created_by":"scripts/busybox-image.sh"}]}' \
  "$layer" >"$work/config.json"
config=$(sha "$work/config.json")

image=$work/image
mkdir -p "$image/$layer"
mv "$work/layer.tar" "$image/$layer/layer.tar"
mv "$work/config.json" "$image/$config.json"
printf '[{"Config":"%s.json","RepoTags":["%s"],"Layers":["%s/layer.tar"]}]' "$config" "$ref" "$layer" \
  >"$image/manifest.json"
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$image" -cf "$out" .
echo "$out: $ref"

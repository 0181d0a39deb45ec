#!/usr/bin/env bash
# Walks the README's "Using the API" section as a reader would: starts
# scripts/run.sh with its state in a temporary directory, then runs every
# ```sh block of that section in order, from a directory where the README's
# paths (.run/..., scripts/...) hold. `scripts/readme-walk.sh`
#
# A step fails when an answer has an HTTP status of 400 or more, a JSON
# "code" other than 0, or an upload stream ending "failed", unless the
# command's comment names that code ("code":N); every other "key":value or
# "key" in a command's comment must appear in its answer. The walk needs
# ports 18099 and 12380, and skips (status 77) when they are taken.
# PELARIX_SKIP_BUILD=1 uses the programs already built; PELARIX_WALK_KEEP=1
# keeps the directory of the walk.
. "$(dirname "$0")/usage.sh"
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
export PELARIX_BUILD_DIR=${PELARIX_BUILD_DIR:-$root/build}

for port in 18099 12380; do
  if ss -ltnH "sport = :$port" | grep -q .; then
    echo "readme walk skipped: port $port is in use" >&2
    exit 77
  fi
done

walk=$(mktemp -d /tmp/readme-walk.XXXXXX)
mkdir -p "$walk/.run"
ln -s "$root/scripts" "$walk/scripts"
run_pid=

cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    # The server ends on Ctrl-C, and run.sh stops the agent with it.
    pkill -INT -f "$PELARIX_BUILD_DIR/cmd/server/server --config $walk/.run/config.yaml" 2>/dev/null
    for _ in $(seq 60); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
    kill -TERM -- "-$run_pid" 2>/dev/null
  fi
  PELARIX_RUN_DIR=$walk/.run "$root/scripts/run.sh" stop >/dev/null 2>&1
  # The volumes the agent mounted from loop files.
  grep " $walk/" /proc/mounts | awk '{ print $2 }' | sort -r | while read -r m; do umount -l "$m"; done
  losetup -nO NAME,BACK-FILE | awk -v w="$walk/" 'index($2, w) == 1 { print $1 }' | xargs -r -n1 losetup -d
  if [ "${PELARIX_WALK_KEEP:-}" = 1 ]; then echo "walk kept in $walk"; else rm -rf "$walk"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting scripts/run.sh (log in $walk/run.log)"
(cd "$walk" && PELARIX_RUN_DIR=$walk/.run exec setsid "$root/scripts/run.sh" >"$walk/run.log" 2>&1) &
run_pid=$!
up=
for _ in $(seq 900); do
  if ! kill -0 "$run_pid" 2>/dev/null; then break; fi
  code=$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:18099/api/v1/version)
  if [ "$code" != 000 ]; then up=1; break; fi
  sleep 1
done
if [ -z "$up" ]; then
  echo "scripts/run.sh did not bring the server up:" >&2
  tail -n 30 "$walk/run.log" >&2
  exit 1
fi

# The README's section as one script, with a check after each command whose
# comment says what its answer holds.
python3 - "$root/README.md" >"$walk/walk.sh" <<'PY'
import re, sys

text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("## Using the API"):text.index("## What it does not do")]
blocks = re.findall(r"^```sh\n(.*?)^```", section, re.S | re.M)
fragment = re.compile(r'"([\w-]+)"(?::("[^"]*"|-?\d+(?:\.\d+)?|true|false))?')

def scan(line, quote=None):
    """Where a comment outside quotes starts (-1: none), and the quote still
    open after `line` when it starts inside `quote`."""
    i = 0
    while i < len(line):
        ch = line[i]
        if ch == "\\" and quote != "'":
            i += 2
            continue
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1] in " \t"):
            return i, quote
        i += 1
    return -1, quote

out = []
for block in blocks:
    quote = None
    depth = 0
    for line in block.splitlines():
        out.append(line)
        start_quote = quote
        _, quote = scan(line, quote)
        # Comments are looked for as if the line began outside quotes.
        c, _ = scan(line)
        if start_quote is None:
            words = (line[:c] if c >= 0 else line).split()
            depth += sum(w in ("do", "then", "{") or w.endswith("{") for w in words)
            depth -= sum(w in ("done", "fi", "}") or w.startswith("}") for w in words)
        if c < 0 or quote or line.rstrip().endswith("\\") or depth > 0:
            continue
        wanted = ["\"%s\":%s" % (k, v) if v else "\"%s\"" % k for k, v in fragment.findall(line[c:])]
        if wanted:
            out.append("walk_expect " + " ".join("'%s'" % w.replace("'", "'\\''") for w in wanted))
print("\n".join(out))
PY

cat >"$walk/prelude.sh" <<'SH'
# curl as the README calls it, keeping each answer for the checks below.
curl() {
  local failed
  # An error the previous command's comment did not expect fails the walk.
  [ -s "$WALK_DIR/pending" ] && cat "$WALK_DIR/pending" >>"$WALK_DIR/failed"
  : >"$WALK_DIR/pending"
  command curl -D "$WALK_DIR/headers" "$@" | tee "$WALK_DIR/last"
  local status code
  status=$(awk '/^HTTP\// { s = $2 } END { print s }' "$WALK_DIR/headers")
  code=$(head -c 64 "$WALK_DIR/last" | sed -n 's/^{"code":\(-\{0,1\}[0-9]*\).*/\1/p')
  failed=
  [ "${status:-0}" -ge 400 ] && failed="HTTP $status"
  [ -n "$code" ] && [ "$code" != 0 ] && failed="code $code"
  grep -q '^data: {"status": "failed"}' "$WALK_DIR/last" && failed="upload failed"
  if [ -n "$failed" ]; then
    printf 'line %s: curl %s\n  %s: %s\n' "${BASH_LINENO[0]}" "$*" "$failed" "$(head -c 400 "$WALK_DIR/last")" \
      >"$WALK_DIR/pending"
  fi
  return 0
}
# Checks that the last answer holds each fragment; an expected code clears
# the error it made.
walk_expect() {
  local f
  for f in "$@"; do
    if [[ $f == '"code":'* ]] && [ "$f" != '"code":0' ]; then
      if head -c 64 "$WALK_DIR/last" | grep -qF "{$f"; then : >"$WALK_DIR/pending"; continue; fi
    elif grep -qF -- "$f" "$WALK_DIR/last"; then
      continue
    fi
    printf 'line %s: the answer lacks %s: %s\n' "${BASH_LINENO[0]}" "$f" "$(head -c 400 "$WALK_DIR/last")" \
      >>"$WALK_DIR/failed"
  done
}
SH

echo "== walking README.md"
: >"$walk/failed"
: >"$walk/pending"
(cd "$walk" && WALK_DIR=$walk timeout 1200 bash -c '. ./prelude.sh; . ./walk.sh' >"$walk/walk.log" 2>&1)
status=$?
cat "$walk/pending" >>"$walk/failed"
if [ "$status" -ne 0 ]; then echo "the walk ended with status $status" >>"$walk/failed"; fi
if [ -s "$walk/failed" ]; then
  echo "== README walk failed:" >&2
  cat "$walk/failed" >&2
  echo "== the walk's output:" >&2
  tail -n 40 "$walk/walk.log" >&2
  echo "== the server's and agent's last lines:" >&2
  tail -n 20 "$walk/run.log" >&2
  tail -n 20 "$walk/.run/agent.log" >&2
  exit 1
fi
echo "== README walk passed"

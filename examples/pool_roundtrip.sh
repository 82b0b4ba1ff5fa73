#!/usr/bin/env bash
# Sends a task into the message pool and reads it back, with curl alone:
#   1. starts the service in pool mode on a free loopback port, with a pool in a temporary folder;
#   2. POST /contact/send drops an envelope file into pool/messages/outbox;
#   3. the file is copied into pool/messages/inbox, as another participant of the pool would;
#   4. GET /contact/read opens the inbox and shows the task again.
# Then the same with an envelope sealed under aes-256-gcm and a shared password.
#
#   examples/pool_roundtrip.sh                 # uses build/*/src/vorn-web-agent or the installed one
#   VWA_BINARY=/usr/bin/vorn-web-agent examples/pool_roundtrip.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VWA_BINARY:-$(ls -t "$root"/build/*/src/vorn-web-agent 2>/dev/null | head -n1 || true)}"
bin="${bin:-$(command -v vorn-web-agent || true)}"
[[ -x "$bin" ]] || { echo "no vorn-web-agent binary: build it (scripts/run) or set VWA_BINARY" >&2; exit 2; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the service with the given extra options; sets pid, url and key from its first lines:
#   API-KEY: <key>
#   vorn-web-agent alive: pid=<pid> listen=<host:port>
start() {
  mkfifo "$work/out"
  "$bin" -bind 127.0.0.1:0 -auth-print -pool-mode pool -pool-root "$work/pool" \
    -quaestor-root "$work/quaestor" -state-dir "$work/state" "$@" >"$work/out" 2>"$work/log" &
  pid=$!
  exec 3<"$work/out"
  local line
  IFS= read -r -t 10 line <&3 && key="${line#API-KEY: }"
  IFS= read -r -t 10 line <&3 && url="http://${line##*listen=}"
  [[ "$line" == *"listen="* ]] || { echo "the service did not start" >&2; cat "$work/log" >&2; exit 1; }
  echo "service at $url, pool root $work/pool"
}

# The value of a string member of a compact JSON reply.
member() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# Another participant takes the file from our outbox and drops it into our inbox: under a name
# that does not end in .sarn first, so a reader never meets a half-copied file.
deliver() {
  local dir="$1" file="$2" inbox="$work/pool/pool/messages/inbox"
  cp "$dir/$file" "$inbox/$file.tmp"
  mv "$inbox/$file.tmp" "$inbox/$file"
  echo "copied $file from outbox to inbox"
}

check() {
  if [[ "$2" == *"$3"* ]]; then echo "ok: $1"; else echo "FAILED: $1" >&2; exit 1; fi
}

# --- a plain envelope ("none": the packet in Base64) ---
start
echo "== POST /contact/send"
reply=$(curl -sS -H "X-API-Key: $key" "$url/contact/send" \
  -d '{"text":"build the docs","kind":"task","target":"docs-bot"}')
echo "$reply"
check "send answered" "$reply" '"ok":true'
deliver "$(member dir <<<"$reply")" "$(member file <<<"$reply")"

echo "== GET /contact/read"
reply=$(curl -sS "$url/contact/read")
echo "$reply"
check "read back" "$reply" '"count":1,'
check "the same task" "$reply" '"payload":{"kind":"task","namespace":"default","target":"docs-bot","text":"build the docs","via":"vorn-web-agent"}'

kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
rm -rf "$work/pool" "$work/out"
exec 3<&-

# --- a sealed envelope (aes-256-gcm under a password every participant shares) ---
password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
start -pool-alg aes-256-gcm -pool-password "$password"   # the service wipes it from its argv
echo "== POST /contact/send, sealed"
reply=$(curl -sS -H "X-API-Key: $key" "$url/contact/send" -d '{"text":"rotate the logs","kind":"task"}')
echo "$reply"
check "sealed send answered" "$reply" '"alg":"aes-256-gcm"'
deliver "$(member dir <<<"$reply")" "$(member file <<<"$reply")"

echo "== GET /contact/read without the password"
reply=$(curl -sS "$url/contact/read")
echo "$reply"
check "without the password the file is a bad entry" "$reply" '"count":0,'
# The password goes in the query; curl reads the URL from standard input so that it stays out of
# the process list.
echo "== GET /contact/read?password=..."
reply=$(printf 'url = "%s/contact/read?password=%s"\n' "$url" "$password" | curl -sS -K -)
echo "$reply"
check "with the password it opens" "$reply" '"text":"rotate the logs"'

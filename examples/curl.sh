#!/usr/bin/env bash
# The agent endpoints by hand, with curl. Prints each reply.
#
#   VWA_URL=http://127.0.0.1:18646 VWA_API_KEY=<key> examples/curl.sh
set -euo pipefail

url="${VWA_URL:-http://127.0.0.1:18646}"
key="${VWA_API_KEY:?set VWA_API_KEY to the service key}"

# Prints the command as one could type it (the key replaced by its variable), then runs it.
show() {
  local out='$' a
  for a in "$@"; do
    if [[ "$a" == *"$key"* ]]; then
      out+=" \"${a//"$key"/\$VWA_API_KEY}\""
    elif [[ "$a" =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=" $a"
    else
      out+=" '$a'"
    fi
  done
  echo "$out"
  "$@"
  echo
}

# The key, in either header form.
show curl -sS -H "X-API-Key: $key" "$url/api-key"
show curl -sS -H "Authorization: Bearer $key" "$url/api-key"

# A missing or wrong key: 401 {"error":"unauthorized",...}
show curl -sS -i "$url/api-key"

# Chat completion: the last message comes back after "vorn-web-agent echo: ".
show curl -sS "$url/v1/chat/completions" \
  -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  -d '{"model":"any","messages":[{"role":"user","content":"hello"}]}'

# MCP over JSON-RPC 2.0: one request per POST.
for body in \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}' \
  '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"health"}}'; do
  show curl -sS "$url/mcp" -H "X-API-Key: $key" -H 'Content-Type: application/json' -d "$body"
done

# Sourced by scripts/bench_http.sh and scripts/callgrind_routes, not run: nginx set up to answer a
# route with the status, Content-Type and body that our server gave for the same request, so that
# the two servers compared send the same reply bytes, and the wrk script that loads a route.
#
# A ROUTE is "GET:/path" or "POST:/path:BODYFILE". The callers set $work (a directory of their
# own) and $key (the API key every request presents).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# curl's arguments for ROUTE's request, its reply body to $2 and its head to $3 (when given).
route_curl_args() {
  local method path body
  IFS=: read -r method path body <<<"$1"
  route_args=(-s -o "$2" -H "X-API-Key: $key" -X "$method")
  [[ -n ${3:-} ]] && route_args+=(-D "$3")
  [[ "$method" == POST ]] && route_args+=(-H "Content-Type: application/json" --data-binary "@$body")
  return 0
}

# nginx_location ADDRESS INDEX ROUTE: asks our server at ADDRESS for ROUTE and prints the nginx
# location that answers it with the same bytes; our reply stays in $work/reply.INDEX.
nginx_location() {
  local address=$1 i=$2 method path _
  IFS=: read -r method path _ <<<"$3"
  route_curl_args "$3" "$work/reply.$i" "$work/head.$i"
  curl "${route_args[@]}" "http://$address$path"
  local status ctype
  status=$(head -1 "$work/head.$i" | awk '{print $2}')
  ctype=$(grep -i '^content-type:' "$work/head.$i" | head -1 | cut -d' ' -f2- | tr -d '\r')
  # nginx interpolates $ and ends the text at an unescaped quote; the replies compared here
  # must not need either.
  if grep -q "[\$'\\\\]" "$work/reply.$i"; then
    echo "reply of $3 holds \$, ' or \\; nginx cannot return it verbatim" >&2
    return 1
  fi
  # $(cat) drops the final line feed that every reply ends with; it is put back here.
  echo "    location = ${path%%\?*} { default_type \"$ctype\"; return $status '$(cat "$work/reply.$i")"$'\n'"'; }"
}

# nginx_conf PORT WORKERS LOCATIONS [DIRECTIVES]: writes $work/nginx.conf, with DIRECTIVES (say,
# "master_process off;") among the main ones.
nginx_conf() {
  cat >"$work/nginx.conf" <<EOF
worker_processes $2;
daemon off;
${4:-}
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$1;
$3
  }
}
EOF
}

# nginx_wait PORT [TRIES]: returns once nginx answers on PORT (TRIES polls 50 ms apart, default 100).
nginx_wait() {
  for _ in $(seq "${2:-100}"); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# nginx_check PORT INDEX ROUTE: fails unless nginx on PORT answers ROUTE with $work/reply.INDEX.
nginx_check() {
  local method path _
  IFS=: read -r method path _ <<<"$3"
  route_curl_args "$3" "$work/nginx.reply.$2"
  curl "${route_args[@]}" "http://127.0.0.1:$1$path"
  if ! cmp -s "$work/reply.$2" "$work/nginx.reply.$2"; then
    echo "nginx does not answer $3 with our reply bytes" >&2
    return 1
  fi
}

# wrk_script ROUTE OUT: writes the wrk script that sends ROUTE's request.
wrk_script() {
  local method path body
  IFS=: read -r method path body <<<"$1"
  {
    echo "wrk.method = \"$method\""
    echo "wrk.headers[\"X-API-Key\"] = \"$key\""
    if [[ "$method" == POST ]]; then
      echo "wrk.headers[\"Content-Type\"] = \"application/json\""
      echo "local f = io.open(\"$(realpath "$body")\", \"rb\"); wrk.body = f:read(\"*a\"); f:close()"
    fi
  } >"$2"
}

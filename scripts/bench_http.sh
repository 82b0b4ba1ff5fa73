#!/usr/bin/env bash
# Side-by-side load test: our server and nginx answering the same bytes, pinned to the same cores,
# loaded in turn by wrk from other cores. Prints requests/s and p99 latency of every run and the
# median ratio ours/nginx per route and connection count, and the CPU time each server spent per
# request (less disturbed by a busy machine than the rate).
#
#   scripts/bench_http.sh [options] [ROUTE...]
#
# ROUTE is "GET:/path" or "POST:/path:BODYFILE" (default: GET:/health). The nginx side answers
# each route with the status, Content-Type and body that our server gave for the same request.
#
# Options:
#   --binary PATH         the service binary (started with --bind, --api-key and --state-dir)
#   --bench-server PATH   the HTTP-layer bench server (bench/http_server_bench), used when no
#                         --binary is given; default: build/http-rel/bench/http_server_bench
#   --cores LIST          cores for both servers (default 0,1); ours gets as many I/O threads
#   --wrk-cores LIST      cores for wrk (default 2-5)
#   --connections N       wrk connections (default 64); --c1000 adds a second pass at 1000
#   --duration D          length of one wrk run (default 10s)
#   --rounds N            alternating runs per server (default 3)
#   --profile             after the rounds, one more run per server under `perf stat`: system
#                         calls (by name), context switches and the server's voluntary sleeps
#                         (each one a wake-up), per request
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/nginx_replies.sh"
binary=""
bench_server="$root/build/http-rel/bench/http_server_bench"
cores="0,1"
wrk_cores="2-5"
connections=(64)
duration="10s"
rounds=3
profile=0
routes=()
key="bench-key-0123456789abcdef"

while [[ $# -gt 0 ]]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --bench-server) bench_server=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --wrk-cores) wrk_cores=$2; shift 2 ;;
    --connections) connections=("$2"); shift 2 ;;
    --c1000) connections+=(1000); shift ;;
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --profile) profile=1; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) routes+=("$1"); shift ;;
  esac
done
[[ ${#routes[@]} -gt 0 ]] || routes=("GET:/health")
if ((profile)) && ! command -v perf >/dev/null; then
  echo "missing perf for --profile (apt-get install linux-perf)" >&2; exit 1
fi
for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

ncores=$(taskset -c "$cores" nproc)
# One wrk thread per core it may use: with fewer, the load generator saturates first and the
# figures measure wrk rather than the servers.
wrk_threads=$(taskset -c "$wrk_cores" nproc)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- our server -----------------------------------------------------------------------------
if [[ -n "$binary" ]]; then
  taskset -c "$cores" "$binary" --bind 127.0.0.1:0 --api-key "$key" --state-dir "$work/state" \
    >"$work/ours.out" 2>"$work/ours.err" &
  what="service binary $(basename "$binary")"
  ours_pid=$!
else
  [[ -x "$bench_server" ]] || { echo "no bench server at $bench_server (build the http_server_bench target)" >&2; exit 1; }
  taskset -c "$cores" "$bench_server" --bind 127.0.0.1:0 --threads "$ncores" >"$work/ours.out" 2>"$work/ours.err" &
  what="bench server $(basename "$bench_server")"
  ours_pid=$!
fi
pids+=($!)
ours=""
for _ in $(seq 100); do
  line=$(grep -m1 -o '[0-9.]*:[0-9]*$' "$work/ours.out" 2>/dev/null || true)
  if [[ -n "$line" ]]; then ours=$line; break; fi
  sleep 0.05
done
[[ -n "$ours" ]] || { echo "our server did not start:" >&2; cat "$work/ours.err" >&2; exit 1; }

# --- the same replies from nginx ---------------------------------------------------------------
nginx_port=$(free_port)
locations=""
i=0
for route in "${routes[@]}"; do
  locations+="$(nginx_location "$ours" "$i" "$route")"$'\n' || exit 1
  i=$((i + 1))
done
nginx_conf "$nginx_port" "$ncores" "$locations" "worker_rlimit_nofile 65535;"
taskset -c "$cores" nginx -e "$work/nginx.err" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
pids+=($!)
nginx_wait "$nginx_port" || true

# Both sides must send the same reply for the comparison to mean anything.
i=0
for route in "${routes[@]}"; do
  nginx_check "$nginx_port" "$i" "$route" || exit 1
  i=$((i + 1))
done

# --- load ------------------------------------------------------------------------------------
# CPU time (user + system, clock ticks) of a process and its children: a measure of work per
# request that a busy machine disturbs less than the request rate.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

run_wrk() {  # url script connections server-pid -> "reqs p99 cpu-us-per-request errors"
  local out before after
  before=$(cpu_ticks "$4")
  out=$(taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$3" -d"$duration" --latency -s "$2" "$1")
  after=$(cpu_ticks "$4")
  local rps p99 n us errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  us=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}')
  errs=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)
  echo "$rps $p99 $us ${errs:-none}"
}

# Voluntary context switches of a process's threads and its children's: each is a sleep, so a
# wake-up the kernel had to deliver.
sleeps() {
  local total=0 pid task
  for pid in "$1" $(pgrep -P "$1" || true); do
    for task in /proc/"$pid"/task/*; do
      total=$((total + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}

profile_wrk() {  # url script connections server-pid -> one line of counts per request
  local pids before after out n
  pids=$(printf '%s\n' "$4" $(pgrep -P "$4" || true) | paste -sd,)
  perf stat -x, -e 'syscalls:sys_enter_*' -e context-switches -p "$pids" -o "$work/perf.csv" 2>/dev/null &
  local perf_pid=$!
  sleep 0.3
  before=$(sleeps "$4")
  out=$(taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$3" -d"$duration" -s "$2" "$1")
  after=$(sleeps "$4")
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -F, -v n="$n" -v sl=$((after - before)) '
    $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 { name = substr($3, 20); calls[name] = $1; total += $1 }
    $3 == "context-switches" { cs = $1 }
    END {
      printf "%d requests; per request: %.4f system calls, %.4f context switches, %.4f sleeps; top:", n, total / n, cs / n, sl / n
      k = 0
      while (k < 8) {
        best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
        if (best == "") break
        printf " %s %.3f", best, calls[best] / n; delete calls[best]; k++
      }
      printf "\n"
    }' "$work/perf.csv"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

echo "ours:  $what on cores $cores ($ncores I/O threads), http://$ours"
echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2), $ncores workers on cores $cores, http://127.0.0.1:$nginx_port"
echo "wrk:   -t$wrk_threads on cores $wrk_cores, $duration per run, $rounds alternating rounds"
i=0
for route in "${routes[@]}"; do
  IFS=: read -r method path _ <<<"$route"
  wrk_script "$route" "$work/route.$i.lua"
  for c in "${connections[@]}"; do
    echo
    echo "== $method $path, -c$c"
    run_wrk "http://$ours$path" "$work/route.$i.lua" "$c" "$ours_pid" >/dev/null  # warm-up
    run_wrk "http://127.0.0.1:$nginx_port$path" "$work/route.$i.lua" "$c" "$nginx_pid" >/dev/null
    : >"$work/ours.rps"; : >"$work/nginx.rps"; : >"$work/ours.us"; : >"$work/nginx.us"
    for r in $(seq "$rounds"); do
      # Alternate which server goes first, so drift in the machine does not favour one side.
      order=(ours nginx); (( r % 2 == 0 )) && order=(nginx ours)
      for side in "${order[@]}"; do
        if [[ $side == ours ]]; then
          url="http://$ours$path"; pid=$ours_pid
        else
          url="http://127.0.0.1:$nginx_port$path"; pid=$nginx_pid
        fi
        read -r rps p99 us errs <<<"$(run_wrk "$url" "$work/route.$i.lua" "$c" "$pid")"
        printf '  round %d  %-5s  %10s req/s  p99 %8s  %6s CPU us/req  errors: %s\n' \
          "$r" "$side" "$rps" "$p99" "$us" "$errs"
        echo "$rps" >>"$work/$side.rps"
        echo "$us" >>"$work/$side.us"
      done
    done
    mo=$(median <"$work/ours.rps"); mn=$(median <"$work/nginx.rps")
    uo=$(median <"$work/ours.us"); un=$(median <"$work/nginx.us")
    printf '  median  ours %.0f req/s, nginx %.0f req/s, ratio ours/nginx %.3f\n' "$mo" "$mn" \
      "$(awk -v a="$mo" -v b="$mn" 'BEGIN {print a / b}')"
    printf '  median  CPU per request: ours %.2f us, nginx %.2f us, ratio ours/nginx %.3f\n' "$uo" "$un" \
      "$(awk -v a="$uo" -v b="$un" 'BEGIN {print a / b}')"
    if ((profile)); then
      echo "  profile ours:  $(profile_wrk "http://$ours$path" "$work/route.$i.lua" "$c" "$ours_pid")"
      echo "  profile nginx: $(profile_wrk "http://127.0.0.1:$nginx_port$path" "$work/route.$i.lua" "$c" "$nginx_pid")"
    fi
  done
  i=$((i + 1))
done

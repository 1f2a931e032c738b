#!/usr/bin/env bash
# The HTTP API under load, next to nginx serving the same page bytes from a file.
#
# Starts the built service under drawer-emulator (one closed drawer that stays closed) in a
# temporary folder on a free loopback port, request logging on as always; the same binary a
# second time without the emulator (no drawer), to show what the emulator's preload costs; and
# an nginx of its own (unprivileged, temporary prefix, loopback, access log on) with the page
# that the service answers to GET / saved as its index. Then, with the same wrk settings for
# each: GET / from the three in turn for a few rounds, and GET /till/status from the service.
# Prints requests per second and latency percentiles, the ratio service/nginx for GET / (the
# goal: 0.8 or better), and the p50 of PUT /till/open with one connection against the bare
# Open and Status (web_transfer_bench), with the drawer played in-process and, as for the
# service, by drawer-emulator.
#
# Usage: bench/web/http_bench.sh [BUILD_DIR]   (default build-bench; it must hold the
#        targets kestrovane-cashdrawer, drawer-emulator and web_transfer_bench)
# Settings from the environment: WRK_THREADS (2), WRK_CONNECTIONS (16), WRK_DURATION (3s, each
# run), ROUNDS (7, of GET /), PUT_DURATION (5s), TRANSFER_CALLS (500).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-16}
duration=${WRK_DURATION:-3s}
rounds=${ROUNDS:-7}
put_duration=${PUT_DURATION:-5s}
transfer_calls=${TRANSFER_CALLS:-500}

service=$build/kestrovane-cashdrawer
emulator=$build/tools/drawer-emulator
transfer_bench=$build/bench/web/web_transfer_bench
for f in "$service" "$emulator" "$transfer_bench"; do
  [[ -x $f ]] || { echo "http_bench: $f is missing; build it first" >&2; exit 1; }
done
for tool in wrk nginx curl umockdev-wrapper; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kcd-http-bench.XXXXXX)
emulator_pid=""
plain_pid=""
nginx_pid=""

# Stops what this script started, by pid, and removes the folder.
cleanup() {
  local pid
  for pid in "$nginx_pid" "$plain_pid" "$emulator_pid"; do
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nothing listens on.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "http_bench: no free port found" >&2
  return 1
}

# Polls url until it answers with status want, at most 20 s.
wait_for() {
  local url=$1 want=$2
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url" || true) == "$want" ]] && return 0
    sleep 0.1
  done
  echo "http_bench: $url did not answer $want" >&2
  return 1
}

# ---- the service: under one emulated closed drawer, and once more without the emulator ----
# The emulator preloads umockdev into the service, which then wraps read, write, recv, recvmsg,
# send and close; the plain instance shows what that costs GET /.
api_key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

# Writes DIR/config.yaml for PORT, allowing the drawer 06e5:0001.
write_config() {
  mkdir -p "$1"
  cat >"$1/config.yaml" <<EOF
server:
    port: $2
    host: 127.0.0.1
settings:
    timer_interval_ms: 1000
allowed_cash_drawers:
    06e5:0001:
        vidpid: 06e5:0001
        name: Bench Drawer
security:
    api_key: $api_key
EOF
}

service_port=$(free_port)
write_config "$work/service" "$service_port"
(cd "$work/service" && QT_QPA_PLATFORM=offscreen exec "$emulator" --drawer 06e5:0001,status=closed \
  --no-auto-open -- "$service" </dev/null >emulator.out 2>emulator.err) &
emulator_pid=$!
service_url=http://127.0.0.1:$service_port
if ! wait_for "$service_url/till/status" 200; then
  cat "$work/service/emulator.err" "$work/service/cashdrawer.log" >&2 2>/dev/null || true
  exit 1
fi

plain_port=$(free_port)
write_config "$work/plain" "$plain_port"
(cd "$work/plain" && QT_QPA_PLATFORM=offscreen exec "$service" </dev/null >service.out 2>service.err) &
plain_pid=$!
plain_url=http://127.0.0.1:$plain_port
wait_for "$plain_url/" 200 || { cat "$work/plain/service.err" >&2; exit 1; }

# ---- nginx with the same page as a file ----
ngx=$work/nginx
mkdir -p "$ngx/html" "$ngx/temp"
curl -sS -o "$ngx/html/index.html" "$service_url/"
nginx_port=$(free_port)
cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $ngx/nginx.pid;
lock_file $ngx/nginx.lock;
error_log $ngx/error.log warn;
events { worker_connections 1024; }
http {
    access_log $ngx/access.log;
    client_body_temp_path $ngx/temp/body;
    proxy_temp_path $ngx/temp/proxy;
    fastcgi_temp_path $ngx/temp/fastcgi;
    uwsgi_temp_path $ngx/temp/uwsgi;
    scgi_temp_path $ngx/temp/scgi;
    types { text/html html; }
    default_type text/html;
    sendfile on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        root $ngx/html;
        index index.html;
    }
}
EOF
run_as=()
if [[ $(id -u) -eq 0 ]]; then
  # Root starts it as nobody: the folder must be theirs and reachable.
  chmod 755 "$work"
  chown -R nobody:nogroup "$ngx"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${run_as[@]}" nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port
wait_for "$nginx_url/" 200 || { cat "$ngx/error.log" >&2; exit 1; }
cmp -s "$ngx/html/index.html" <(curl -sS "$nginx_url/") || { echo "http_bench: nginx serves other bytes" >&2; exit 1; }

# ---- load ----
# Runs wrk and prints one line: requests per second, latency percentiles, and any failed or
# non-2xx answers. Sets last_rps and last_p50_us.
last_rps=0
last_p50_us=0
load() {
  local label=$1 url=$2 out
  shift 2
  out=$(wrk --latency "$@" "$url")
  last_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p50 p90 p99 total bad
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  last_p50_us=$(awk '{v = $1 + 0; u = $1; sub(/^[0-9.]+/, "", u)
    print (u == "s") ? v * 1e6 : (u == "ms") ? v * 1e3 : (u == "m") ? v * 6e7 : v}' <<<"$p50")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  bad=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ *//' | paste -sd ';' || true)
  printf '%-30s %10.1f req/s   p50 %-9s p90 %-9s p99 %-9s (%s requests%s)\n' \
    "$label" "$last_rps" "$p50" "$p90" "$p99" "$total" "${bad:+; $bad}"
}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# a / b, 0 when b is 0.
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0) ? a / b : 0}'; }

echo "HTTP load: wrk -t$threads -c$connections -d$duration, loopback, $(nproc) cores shared by client and servers"
echo "service = under drawer-emulator (umockdev preloaded), plain = the same binary without it (no drawer)"
wrk_args=(-t"$threads" -c"$connections" -d"$duration")
service_rps=() plain_rps=() nginx_rps=() ratios=()
# The three in turn, round by round, so a machine busy with something else weighs on each alike.
for round in $(seq "$rounds"); do
  load "service GET /   round $round" "$service_url/" "${wrk_args[@]}"
  service_rps+=("$last_rps")
  load "plain   GET /   round $round" "$plain_url/" "${wrk_args[@]}"
  plain_rps+=("$last_rps")
  load "nginx   GET /   round $round" "$nginx_url/" "${wrk_args[@]}"
  nginx_rps+=("$last_rps")
  ratios+=("$(ratio_of "${service_rps[-1]}" "$last_rps")")
done
load "service GET /till/status" "$service_url/till/status" "${wrk_args[@]}"

echo
nginx_median=$(median "${nginx_rps[@]}")
plain_median=$(median "${plain_rps[@]}")
printf 'median req/s for GET /: service %.1f, plain %.1f, nginx %.1f\n' \
  "$(median "${service_rps[@]}")" "$plain_median" "$nginx_median"
ratio=$(median "${ratios[@]}")
printf 'ratio service/nginx for GET / (median of the rounds): %.2f, goal 0.80 or better: %s (rounds: %s)\n' \
  "$ratio" "$(awk -v r="$ratio" 'BEGIN {print (r >= 0.8) ? "met" : "missed"}')" \
  "$(printf '%.2f ' "${ratios[@]}" | sed 's/ $//')"
printf 'ratio plain/nginx for GET / (medians): %.2f\n' "$(ratio_of "$plain_median" "$nginx_median")"

echo
echo "PUT /till/open against the bare drawer operations (one connection, one request at a time)"
export KCD_API_KEY=$api_key
load "service PUT /till/open" "$service_url/till/open" -t1 -c1 -d"$put_duration" \
  -s "$root/bench/web/put_open.lua"
put_p50_us=$last_p50_us
umockdev-wrapper "$transfer_bench" "$transfer_calls"
# The same calls with the drawer played by drawer-emulator, as for the service above.
bare=$("$emulator" --no-auto-open -- "$transfer_bench" "$transfer_calls" --under-emulator | grep '^bare')
echo "$bare"
bare_open_us=$(awk '$2 == "Open" {for (i = 1; i < NF; ++i) if ($i == "p50") print $(i + 1)}' <<<"$bare")
awk -v put="$put_p50_us" -v bare="$bare_open_us" 'BEGIN {
  printf "p50 PUT /till/open %.0f us = bare Open under drawer-emulator %.0f us + %.0f us of HTTP and service (x%.2f)\n",
    put, bare, put - bare, (bare > 0) ? put / bare : 0
}'

echo
log_lines=$(wc -l <"$work/service/cashdrawer.log")
access_lines=$(wc -l <"$ngx/access.log")
opens=$(grep -c 'received: 5e 48 48' "$work/service/emulator.out" || true)
echo "logged: $log_lines lines in the service's cashdrawer.log, $access_lines in nginx's access.log; the drawer got $opens open commands"

#!/usr/bin/env bash
# The HTTP API under load, next to nginx serving the same page bytes from a file.
#
# Starts the built service under drawer-emulator (one closed drawer that stays closed) in a
# temporary folder on a free loopback port, request logging on as always; the same binary a
# second time without the emulator (no drawer), to show what the emulator's preload costs; and
# an nginx of its own (unprivileged, temporary prefix, loopback, access log on) with the page
# that the service answers to GET / saved as its index. Then, with the same wrk settings for
# each: GET / from the three in turn for a few rounds, and GET /till/status and GET /till/ from
# the service.
# Prints requests per second and latency percentiles, the ratio service/nginx for GET /, and
# the p50 of PUT /till/open with one connection against the bare Open and Status
# (web_transfer_bench), with the drawer played in-process and, as for the service, by
# drawer-emulator. Then the same round trip, PUT /till/open and GET /till/status with one
# connection, for a drawer behind an ESC/POS receipt printer (04b8:0202, protocol escpos): a
# third instance of the service, under drawer-emulator with that printer alone, started for
# these runs only. (Beside the drawer, the printer would change the figures above: the routes
# without a vidpid take the first drawer of the registry, which can be the printer, and the
# idle instance would have two devices.)
# Then the same round trip for a drawer behind a receipt printer on the network: a printer-double
# on loopback and an instance of the service without the emulator, with that printer alone in
# printer_drawers, against the bare Open and Status over loopback TCP (web_transfer_bench).
# Last, over TLS: a fourth instance without the emulator, with a TLS port and an ECDSA P-256
# certificate made here, against nginx over TLS with the same certificate and key and the page
# that instance answers to GET /: GET / with keep-alive, and new connections of one request
# each (wrk sends "Connection: close", so each request makes a new connection and handshake;
# wrk offers the last session back, so the handshakes may be resumed ones where the server
# allows it, as it may for both). Rounds alternate between the two, TLS_ROUNDS of each.
# Before any load, the first two instances idle for IDLE_SECONDS: their CPU and the most
# wake-ups of any one thread.
#
# The goals are judged on the plain instance (the service as shipped; the emulated one carries
# umockdev's preload, which wraps every read and write) except those that need the drawer.
# Each goal is appended as "goal|figure|beside it|PASS or short of" to GOALS_FILE when set.
#
# Usage: bench/web/http_bench.sh [BUILD_DIR]   (default build-bench; it must hold the
#        targets kestrovane-cashdrawer, drawer-emulator and web_transfer_bench)
# Settings from the environment: WRK_THREADS (2), WRK_CONNECTIONS (64), WRK_DURATION (5s, each
# run), ROUNDS (5, of GET /), PUT_DURATION (5s), TRANSFER_CALLS (500), IDLE_SECONDS (60),
# POLLERS (15), TLS_ROUNDS (5, of each TLS load), GOALS_FILE.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-5s}
rounds=${ROUNDS:-5}
tls_rounds=${TLS_ROUNDS:-5}
put_duration=${PUT_DURATION:-5s}
transfer_calls=${TRANSFER_CALLS:-500}
idle_seconds=${IDLE_SECONDS:-60}
# The service lets one client address have 16 drawer requests under way (more get 503) and
# every load here comes from 127.0.0.1: the drawer loads stay within that, so their figures are
# of served reads. 15 pollers leave the 16th place to the PUT measured beside them.
per_address=16
pollers=${POLLERS:-15}
drawer_connections=$((connections < per_address ? connections : per_address))
goals_file=${GOALS_FILE:-/dev/null}

# Appends one goal line: what, the figure, what stands beside it, and whether it is met.
goal() { printf '%s|%s|%s|%s\n' "$1" "$2" "$3" "$(awk "BEGIN {print ($4) ? \"PASS\" : \"short of\"}")" >>"$goals_file"; }

service=$build/kestrovane-cashdrawer
emulator=$build/tools/drawer-emulator
printer_double=$build/tools/printer-double
transfer_bench=$build/bench/web/web_transfer_bench
for f in "$service" "$emulator" "$transfer_bench"; do
  [[ -x $f ]] || { echo "http_bench: $f is missing; build it first" >&2; exit 1; }
done
for tool in wrk nginx curl openssl umockdev-wrapper; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kcd-http-bench.XXXXXX)
emulator_pid=""
plain_pid=""
nginx_pid=""
printer_pid=""
tls_pid=""
network_pid=""
double_pid=""

# Stops a process this script started, by pid: TERM, at most 10 s to go, then KILL.
stop() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Stops what this script started and removes the folder.
cleanup() {
  local pid
  for pid in "$tls_pid" "$network_pid" "$double_pid" "$printer_pid" "$nginx_pid" "$plain_pid" \
    "$emulator_pid"; do
    stop "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nothing listens on, below the ephemeral range (32768 and up), where a
# client's connection could hold it and make the service's listen fail.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "http_bench: no free port found" >&2
  return 1
}

# Polls url until it answers with status want, at most 20 s (https takes any certificate).
wait_for() {
  local url=$1 want=$2
  for _ in $(seq 200); do
    [[ $(curl -sk -o /dev/null -w '%{http_code}' "$url" || true) == "$want" ]] && return 0
    sleep 0.1
  done
  echo "http_bench: $url did not answer $want" >&2
  return 1
}

# ---- the service: under one emulated closed drawer, and once more without the emulator ----
# The emulator preloads umockdev into the service, which then wraps read, write, recv, recvmsg,
# send and close; the plain instance shows what that costs GET /.
api_key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

# Writes DIR/config.yaml for PORT, allowing the drawer 06e5:0001, or with a third argument
# "printer" the drawer behind the receipt printer 04b8:0202 instead; with a third argument
# "tls", a TLS port too (the system's pick) with the certificate and key of $tls_dir.
write_config() {
  local allowed='    06e5:0001:
        vidpid: 06e5:0001
        name: Bench Drawer'
  local tls=''
  if [[ ${3:-} == tls ]]; then
    tls="
    tls_port: 0
    tls_cert: $tls_dir/cert.pem
    tls_key: $tls_dir/key.pem"
  fi
  if [[ ${3:-} == printer ]]; then
    allowed='    04b8:0202:
        vidpid: 04b8:0202
        name: Bench Printer
        protocol: escpos
        drawer_pin: 2
        open_level: high'
  fi
  mkdir -p "$1"
  cat >"$1/config.yaml" <<EOF
server:
    port: $2
    host: 127.0.0.1$tls
settings:
    timer_interval_ms: 1000
allowed_cash_drawers:
$allowed
security:
    api_key: $api_key
EOF
}

# Starts the service in DIR under drawer-emulator with the device options given (whose
# devices keep their status when kicked) and stores the emulator's pid in the variable named
# PID_VAR before it waits for GET /till/status on PORT to answer 200.
# Usage: start_emulated PID_VAR DIR PORT EMULATOR_OPTION...
start_emulated() {
  local pid_var=$1 dir=$2 port=$3
  shift 3
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec "$emulator" "$@" --no-auto-open -- "$service" \
    </dev/null >emulator.out 2>emulator.err) &
  printf -v "$pid_var" '%s' "$!"
  if ! wait_for "http://127.0.0.1:$port/till/status" 200; then
    cat "$dir/emulator.err" "$dir/cashdrawer.log" >&2 2>/dev/null || true
    exit 1
  fi
}

# Starts the service in DIR without the emulator and stores its pid in the variable named
# PID_VAR before it waits for GET / on PORT to answer 200.
# Usage: start_plain PID_VAR DIR PORT
start_plain() {
  local pid_var=$1 dir=$2 port=$3
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec "$service" </dev/null >service.out 2>service.err) &
  printf -v "$pid_var" '%s' "$!"
  wait_for "http://127.0.0.1:$port/" 200 || { cat "$dir/service.err" >&2; exit 1; }
}

service_port=$(free_port)
write_config "$work/service" "$service_port"
start_emulated emulator_pid "$work/service" "$service_port" --drawer 06e5:0001,status=closed
service_url=http://127.0.0.1:$service_port

plain_port=$(free_port)
write_config "$work/plain" "$plain_port"
start_plain plain_pid "$work/plain" "$plain_port"
plain_url=http://127.0.0.1:$plain_port

# The service process of a folder (the emulated one runs as the emulator's descendant).
service_pid_in() {
  local pid
  for pid in $(pgrep -f "^$service\$" || true); do
    [[ $(readlink "/proc/$pid/cwd") == "$1" ]] && { echo "$pid"; return 0; }
  done
  echo "http_bench: no service process in $1" >&2
  return 1
}
service_pid=$(service_pid_in "$work/service")
plain_pid_of_service=$(service_pid_in "$work/plain")
rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# CPU time of a process in nanoseconds: the sum over its threads of the scheduler's own
# count (/proc/.../schedstat), exact where the tick counts of /proc/PID/stat come in 10 ms steps.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
# "tid voluntary-switches" for each thread of a process.
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(basename "$t") $(awk '/^voluntary_ctxt_switches:/ {print $2}' "$t/status")"
  done | sort
}
plain_rss_start=$(rss_mb "$plain_pid_of_service")

# ---- idle: both instances, no load, the monitor's timer at 1000 ms ----
echo "idle for ${idle_seconds}s: CPU and wake-ups of the service with no device (plain) and with one drawer registered (service)"
plain_cpu0=$(cpu_ns "$plain_pid_of_service") service_cpu0=$(cpu_ns "$service_pid")
plain_sw0=$(switches "$plain_pid_of_service") service_sw0=$(switches "$service_pid")
sleep "$idle_seconds"
plain_cpu1=$(cpu_ns "$plain_pid_of_service") service_cpu1=$(cpu_ns "$service_pid")
# The most wake-ups per second of one thread over the idle time.
most_wakeups() {
  join <(echo "$1") <(echo "$2") | awk -v s="$idle_seconds" '{w = ($3 - $2) / s; if (w > m) m = w} END {printf "%.2f", m}'
}
plain_wake=$(most_wakeups "$plain_sw0" "$(switches "$plain_pid_of_service")")
service_wake=$(most_wakeups "$service_sw0" "$(switches "$service_pid")")
cpu_percent() { awk -v a="$1" -v b="$2" -v s="$idle_seconds" 'BEGIN {printf "%.4f", (b - a) / 1e9 / s * 100}'; }
plain_idle=$(cpu_percent "$plain_cpu0" "$plain_cpu1")
service_idle=$(cpu_percent "$service_cpu0" "$service_cpu1")
printf 'idle, no device:           %s %% of a core, at most %s wake-ups/s of one thread\n' "$plain_idle" "$plain_wake"
printf 'idle, one drawer (emulated): %s %% of a core, at most %s wake-ups/s of one thread\n' "$service_idle" "$service_wake"
goal "idle CPU, no device (${idle_seconds}s)" "$plain_idle %" "<= 0.05 %" "$plain_idle <= 0.05"
goal "idle CPU, one emulated drawer (${idle_seconds}s)" "$service_idle %" "<= 0.05 %" "$service_idle <= 0.05"
# The monitor's timer (1000 ms) needs one wake-up a second; a little slack for the 30 s pass.
goal "most wake-ups/s of one idle thread, no device" "$plain_wake" "timer: 1/s" "$plain_wake <= 1.1"
goal "most wake-ups/s of one idle thread, one drawer" "$service_wake" "timer: 1/s" "$service_wake <= 1.1"

# ---- nginx with the same page as a file ----
# The TLS server's page is written later, from the TLS instance, into html-tls.
ngx=$work/nginx
mkdir -p "$ngx/html" "$ngx/html-tls" "$ngx/temp"
curl -sS -o "$ngx/html/index.html" "$service_url/"
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
# One certificate and key for the service's TLS port and nginx's.
tls_dir=$work/tls
mkdir -p "$tls_dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$tls_dir/key.pem" \
  -out "$tls_dir/cert.pem" 2>/dev/null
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
    log_format tls '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent reused=\$ssl_session_reused';
    server {
        listen 127.0.0.1:$nginx_tls_port ssl;
        ssl_certificate $tls_dir/cert.pem;
        ssl_certificate_key $tls_dir/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        access_log $ngx/access-tls.log tls;
        root $ngx/html-tls;
        index index.html;
    }
}
EOF
run_as=()
if [[ $(id -u) -eq 0 ]]; then
  # Root starts it as nobody: the folder must be theirs and reachable.
  chmod 755 "$work"
  chown -R nobody:nogroup "$ngx" "$tls_dir"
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
last_p99_us=0
last_total=0
# "1.23ms" and the like in microseconds.
to_us() {
  awk '{v = $1 + 0; u = $1; sub(/^[0-9.]+/, "", u)
    print (u == "s") ? v * 1e6 : (u == "ms") ? v * 1e3 : (u == "m") ? v * 6e7 : v}' <<<"$1"
}
load() {
  local label=$1 url=$2 out
  shift 2
  out=$(wrk --latency "$@" "$url")
  last_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p50 p90 p99 total bad
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  last_p50_us=$(to_us "$p50")
  last_p99_us=$(to_us "$p99")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  last_total=$total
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
service_rps=() plain_rps=() nginx_rps=() ratios=() plain_p99=() nginx_p99=()
plain_requests=1
# The three in turn, round by round, so a machine busy with something else weighs on each alike.
for round in $(seq "$rounds"); do
  load "service GET /   round $round" "$service_url/" "${wrk_args[@]}"
  service_rps+=("$last_rps")
  load "plain   GET /   round $round" "$plain_url/" "${wrk_args[@]}"
  plain_rps+=("$last_rps") plain_p99+=("$last_p99_us")
  plain_requests=$((plain_requests + last_total))
  load "nginx   GET /   round $round" "$nginx_url/" "${wrk_args[@]}"
  nginx_rps+=("$last_rps") nginx_p99+=("$last_p99_us")
  ratios+=("$(ratio_of "${plain_rps[-1]}" "$last_rps")")
done
load "plain   GET /till/status (no drawer)" "$plain_url/till/status" "${wrk_args[@]}"
plain_status_rps=$last_rps
plain_requests=$((plain_requests + last_total))
load "plain   GET /till/ (no drawer)" "$plain_url/till/" "${wrk_args[@]}"
plain_list_rps=$last_rps
plain_requests=$((plain_requests + last_total))
# Memory growth is judged after at least 400k requests.
while ((plain_requests < 400000)); do
  load "plain   GET /   (more requests)" "$plain_url/" "${wrk_args[@]}"
  plain_requests=$((plain_requests + last_total))
done
plain_rss_end=$(rss_mb "$plain_pid_of_service")
load "service GET /till/status (drawer)" "$service_url/till/status" -t"$threads" \
  -c"$drawer_connections" -d"$duration"

echo
nginx_median=$(median "${nginx_rps[@]}")
plain_median=$(median "${plain_rps[@]}")
printf 'median req/s for GET /: service %.1f, plain %.1f, nginx %.1f\n' \
  "$(median "${service_rps[@]}")" "$plain_median" "$nginx_median"
ratio=$(median "${ratios[@]}")
printf 'ratio plain/nginx for GET / (median of the rounds): %.2f (rounds: %s)\n' \
  "$ratio" "$(printf '%.2f ' "${ratios[@]}" | sed 's/ $//')"
printf 'ratio service/nginx for GET / (medians): %.2f\n' \
  "$(ratio_of "$(median "${service_rps[@]}")" "$nginx_median")"
p99_plain=$(median "${plain_p99[@]}") p99_nginx=$(median "${nginx_p99[@]}")
goal "GET / req/s vs nginx, -c$connections, median of $rounds rounds" \
  "$(printf '%.2fx (%.0f req/s)' "$ratio" "$plain_median")" "$(printf 'nginx %.0f req/s' "$nginx_median")" \
  "$ratio >= 1.0"
goal "GET / p99 (median of the rounds)" "$(awk -v u="$p99_plain" 'BEGIN {printf "%.2f ms", u / 1000}')" \
  "$(awk -v u="$p99_nginx" 'BEGIN {printf "nginx %.2f ms", u / 1000}')" "$p99_plain <= $p99_nginx"
status_ratio=$(ratio_of "$plain_status_rps" "$plain_median")
goal "GET /till/status, no drawer, vs own GET /" \
  "$(printf '%.2fx (%.0f req/s)' "$status_ratio" "$plain_status_rps")" ">= 0.8x" "$status_ratio >= 0.8"
list_ratio=$(ratio_of "$plain_list_rps" "$plain_median")
goal "GET /till/, no drawer, vs own GET /" \
  "$(printf '%.2fx (%.0f req/s)' "$list_ratio" "$plain_list_rps")" ">= 0.8x" "$list_ratio >= 0.8"
goal "resident memory after start (first request)" "$plain_rss_start MB" "<= 30 MB" "$plain_rss_start <= 30"
growth=$(awk -v a="$plain_rss_start" -v b="$plain_rss_end" 'BEGIN {printf "%.1f", b - a}')
goal "memory growth after $plain_requests requests" "$growth MB" "<= 2 MB" "$growth <= 2"

echo
echo "PUT /till/open against the bare drawer operations (one connection, one request at a time)"
export KCD_API_KEY=$api_key
load "service PUT /till/open" "$service_url/till/open" -t1 -c1 -d"$put_duration" \
  -s "$root/bench/web/put_open.lua"
put_p50_us=$last_p50_us
put_idle_p99_us=$last_p99_us
# Played in this process; its last lines are a drawer behind a network printer's, used below.
in_process=$(umockdev-wrapper "$transfer_bench" "$transfer_calls")
echo "$in_process"
# The same calls with the drawer and the printer played by drawer-emulator, as for the
# service above.
bare=$("$emulator" --drawer 06e5:0001,status=closed --printer 04b8:0202 --no-auto-open -- \
  "$transfer_bench" "$transfer_calls" --under-emulator | grep '^bare')
echo "$bare"
# The p50 of a bare operation (Open or Status) of the drawer, or with a second argument
# "printer" of the printer's (the drawer's lines name the emulator right after the operation),
# read from the lines given third (those of the run under drawer-emulator by default).
bare_p50_us() {
  awk -v op="$1" -v device="${2:-(drawer-emulator)}" \
    '$2 == op && $3 == device {for (i = 1; i < NF; ++i) if ($i == "p50") print $(i + 1)}' \
    <<<"${3:-$bare}"
}
# Prints "p50 REQUEST X us = bare OP WHERE Y us + Z us of HTTP and service", WHERE being the
# fifth argument ("under drawer-emulator" by default).
round_trip() {
  awk -v request="$1" -v op="$2" -v http="$3" -v bare="$4" -v where="${5:-under drawer-emulator}" 'BEGIN {
    printf "p50 %s %.0f us = bare %s %s %.0f us + %.0f us of HTTP and service (x%.2f)\n",
      request, http, op, where, bare, http - bare, (bare > 0) ? http / bare : 0
  }'
}
round_trip "PUT /till/open" "Open" "$put_p50_us" "$(bare_p50_us Open)"

echo
echo "the same round trip for a drawer behind a receipt printer (04b8:0202, protocol escpos), served alone"
printer_port=$(free_port)
write_config "$work/printer" "$printer_port" printer
start_emulated printer_pid "$work/printer" "$printer_port" --printer 04b8:0202
printer_url=http://127.0.0.1:$printer_port
load "printer PUT /till/open" "$printer_url/till/open" -t1 -c1 -d"$put_duration" \
  -s "$root/bench/web/put_open.lua"
printer_put_p50_us=$last_p50_us
load "printer GET /till/status" "$printer_url/till/status" -t1 -c1 -d"$put_duration"
printer_get_p50_us=$last_p50_us
round_trip "PUT /till/open (printer)" "Open printer" "$printer_put_p50_us" \
  "$(bare_p50_us Open printer)"
round_trip "GET /till/status (printer)" "Status printer" "$printer_get_p50_us" \
  "$(bare_p50_us Status printer)"
stop "$printer_pid"
printer_pid=""
echo "the printer got $(grep -c 'received: 1b 70' "$work/printer/emulator.out" || true) kicks"

echo
echo "the same round trip for a drawer behind a network printer (printer-double on loopback), served alone"
mkdir -p "$work/network"
"$printer_double" --port 0 </dev/null >"$work/network/double.out" 2>"$work/network/double.err" &
double_pid=$!
for _ in $(seq 200); do [[ -s $work/network/double.out ]] && break; sleep 0.05; done
double_port=$(head -n 1 "$work/network/double.out")
network_port=$(free_port)
write_config "$work/network" "$network_port"
printf 'printer_drawers:\n    bench:\n        address: 127.0.0.1:%s\n' "$double_port" \
  >>"$work/network/config.yaml"
start_plain network_pid "$work/network" "$network_port"
network_url=http://127.0.0.1:$network_port
load "network PUT /till/bench/open" "$network_url/till/bench/open" -t1 -c1 -d"$put_duration" \
  -s "$root/bench/web/put_open.lua"
network_put_p50_us=$last_p50_us
load "network GET /till/bench/status" "$network_url/till/bench/status" -t1 -c1 -d"$put_duration"
network_get_p50_us=$last_p50_us
round_trip "PUT /till/bench/open (network)" "Open" "$network_put_p50_us" \
  "$(bare_p50_us Open network "$in_process")" "over loopback TCP"
round_trip "GET /till/bench/status (network)" "Status" "$network_get_p50_us" \
  "$(bare_p50_us Status network "$in_process")" "over loopback TCP"
stop "$network_pid"
network_pid=""
stop "$double_pid"
double_pid=""
echo "the network printer got $(grep -c 'received: 1b 70' "$work/network/double.out" || true) kicks"

echo
echo "one emulated drawer polled by $pollers connections, and PUT /till/open meanwhile"
polled_out=$work/polled.txt
wrk --latency -t1 -c"$pollers" -d"$put_duration" "$service_url/till/status" >"$polled_out" &
poll_pid=$!
load "service PUT /till/open (polled)" "$service_url/till/open" -t1 -c1 -d"$put_duration" \
  -s "$root/bench/web/put_open.lua"
put_loaded_p99_us=$last_p99_us
wait "$poll_pid"
polled_rps=$(awk '/^Requests\/sec:/ {print $2}' "$polled_out")
printf '%-30s %10.1f req/s\n' "service GET /till/status x$pollers" "$polled_rps"
goal "GET /till/status, one drawer, $pollers pollers" "$(printf '%.0f req/s' "$polled_rps")" \
  ">= 1173 (3x 391)" "$polled_rps >= 1173"
put_ratio=$(ratio_of "$put_loaded_p99_us" "$put_idle_p99_us")
goal "PUT /till/open p99 under the pollers" \
  "$(awk -v u="$put_loaded_p99_us" -v r="$put_ratio" 'BEGIN {printf "%.2f ms (%.1fx)", u / 1000, r}')" \
  "$(awk -v u="$put_idle_p99_us" 'BEGIN {printf "idle %.2f ms; <= 3x", u / 1000}')" "$put_ratio <= 3"

echo
log_lines=$(wc -l <"$work/service/cashdrawer.log")
access_lines=$(wc -l <"$ngx/access.log")
opens=$(grep -c 'received: 5e 48 48' "$work/service/emulator.out" || true)
echo "logged: $log_lines lines in the service's cashdrawer.log, $access_lines in nginx's access.log; the drawer got $opens open commands"

echo
echo "over TLS: the service (no emulator) and nginx with the same ECDSA P-256 certificate and key"
tls_plain_port=$(free_port)
write_config "$work/tls-service" "$tls_plain_port" tls
start_plain tls_pid "$work/tls-service" "$tls_plain_port"
tls_port=$(curl -sS "http://127.0.0.1:$tls_plain_port/healthz" | sed -nE 's/.*"tls_port": *([0-9]+).*/\1/p')
[[ -n $tls_port ]] || { echo "http_bench: /healthz names no tls_port" >&2; exit 1; }
tls_url=https://127.0.0.1:$tls_port
nginx_tls_url=https://127.0.0.1:$nginx_tls_port
curl -sSk -o "$ngx/html-tls/index.html" "$tls_url/"
wait_for "$nginx_tls_url/" 200 || { cat "$ngx/error.log" >&2; exit 1; }
cmp -s "$ngx/html-tls/index.html" <(curl -sSk "$nginx_tls_url/") ||
  { echo "http_bench: nginx serves other bytes over TLS" >&2; exit 1; }
echo "negotiated: $(openssl s_client -connect "127.0.0.1:$tls_port" </dev/null 2>/dev/null |
  awk '/^New,/ {print $2, $5; exit}') (openssl s_client, the OpenSSL that wrk uses);" \
  "wrk -t$threads -c$connections -d$duration"
# Runs one load on the service over TLS and on nginx over TLS in turn, TLS_ROUNDS rounds, with
# the wrk arguments given after the first four; prints the ratio of each round and appends the
# goal named GOAL on the median ratio, at least BOUND, figures in UNIT.
# Usage: tls_against_nginx LABEL GOAL UNIT BOUND [WRK_ARG...]
tls_against_nginx() {
  local label=$1 name=$2 unit=$3 bound=$4 round
  shift 4
  local ours=() theirs=() ratios=()
  for round in $(seq "$tls_rounds"); do
    load "tls     $label round $round" "$tls_url/" "${wrk_args[@]}" "$@"
    ours+=("$last_rps")
    load "nginx   $label round $round" "$nginx_tls_url/" "${wrk_args[@]}" "$@"
    theirs+=("$last_rps")
    ratios+=("$(ratio_of "${ours[-1]}" "$last_rps")")
  done
  local ratio
  ratio=$(median "${ratios[@]}")
  printf 'ratio tls/nginx, %s (median of the rounds): %.2f (rounds: %s)\n' \
    "$name" "$ratio" "$(printf '%.2f ' "${ratios[@]}" | sed 's/ $//')"
  goal "$name, vs nginx, median of $tls_rounds rounds" \
    "$(printf '%.2fx (%.0f %s)' "$ratio" "$(median "${ours[@]}")" "$unit")" \
    "$(printf 'nginx %.0f %s; >= %sx' "$(median "${theirs[@]}")" "$unit" "$bound")" \
    "$ratio >= $bound"
}
tls_against_nginx "GET /     " "GET / over TLS, keep-alive, -c$connections" "req/s" 1.0
# One request a connection: wrk makes a new connection, and handshake, for each.
tls_against_nginx "new conn. " "new TLS connections/s, one GET / each" "conn/s" 0.8 \
  -H "Connection: close"
reused=$(grep -c 'reused=r$' "$ngx/access-tls.log" || true)
echo "nginx over TLS: $reused of $(wc -l <"$ngx/access-tls.log") requests on a resumed session (wrk offers its last one back)"
failed=$(curl -sS "http://127.0.0.1:$tls_plain_port/metrics" | awk '$1 == "kcd_tls_handshake_failures_total" {print $2}')
echo "the service counted $failed failed handshakes (wrk drops the connections it has mid-handshake when its time is up)"
stop "$tls_pid"
tls_pid=""

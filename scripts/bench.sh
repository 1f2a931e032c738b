#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ and runs every one of them, printing their figures.
# Installs wrk and nginx first when they are missing. Figures only: nothing here passes or fails
# on a number; a benchmark that cannot run makes the script fail.
# Usage: scripts/bench.sh   (JOBS=n for the build; the HTTP benchmark reads its own settings,
#                            see bench/web/http_bench.sh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build-bench
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh bench

echo "== building the benchmarks in build-bench/"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKCD_BUILD_TESTS=ON &&
       cmake --build "$build" -j"$jobs" --target kestrovane-cashdrawer drawer-emulator printer-double main_pump_bench \
         main_startup_bench main_hostile_bench shell_log_view_bench usb_monitor_bench web_transfer_bench \
         web_events_bench; } >"$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  echo "bench: the build failed (whole log in build-bench/bench-build.log)" >&2
  exit 1
fi

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

section() { echo; echo "== $*"; }

# The performance goals, one line each ("goal|figure|beside it|PASS or short of"), printed
# together at the end.
export GOALS_FILE=$build/goals.txt
: >"$GOALS_FILE"

section "activity log pump: lines per second (main_pump_bench 50000)"
"$build/bench/main/main_pump_bench" 50000

section "start-up and shutdown of the service (main_startup_bench 10)"
startup=$("$build/bench/main/main_startup_bench" 10)
echo "$startup"
first_answer=$(awk -F'median ' '/first answered GET/ {split($2, a, " "); print a[1]}' <<<"$startup")
printf '%s|%s|%s|%s\n' "start to first answered GET / (median of 10)" "$first_answer ms" "<= 60 ms" \
  "$(awk -v m="$first_answer" 'BEGIN {print (m <= 60) ? "PASS" : "short of"}')" >>"$GOALS_FILE"

section "misbehaving clients: the good client's wait and the service's memory (main_hostile_bench)"
hostile=$("$build/bench/main/main_hostile_bench")
echo "$hostile"
# The two goals of one attack, from its line (the one holding TEXT): the resident memory's peak
# below RSS_BOUND MB, and the slowest answer to CLIENT below 1000 ms.
# Usage: attack_goals TEXT GOAL RSS_BOUND CLIENT
attack_goals() {
  local line rss wait
  line=$(grep -F "$1" <<<"$hostile")
  rss=$(sed -E 's/.*RSS peak +([0-9.]+) MB.*/\1/' <<<"$line")
  wait=$(sed -E 's/.*slowest +([0-9.]+) ms.*/\1/' <<<"$line")
  printf '%s|%s|%s|%s\n' "$2: resident memory (peak)" "$rss MB" "< $3 MB" \
    "$(awk -v m="$rss" -v b="$3" 'BEGIN {print (m < b) ? "PASS" : "short of"}')" >>"$GOALS_FILE"
  printf '%s|%s|%s|%s\n' "$2: $4's slowest answer" "$wait ms" "< 1000 ms" \
    "$(awk -v m="$wait" 'BEGIN {print (m < 1000) ? "PASS" : "short of"}')" >>"$GOALS_FILE"
}
attack_goals '1 MiB of head each' "1,024 unfinished 1 MiB heads" 150 "a new client"
attack_goals 'a 900 kB Host each' "60 unread answers to a 900 kB Host" 150 "a new client"
# Its good client asks over TLS, a new connection and a full handshake each time.
attack_goals '1,000 unfinished TLS handshakes' "1,000 unfinished TLS handshakes" 100 "a new TLS client"
# One address may hold 64 connections: the client from another address is answered.
attack_goals '1,100 connections from one address' "1,100 connections of one address" 150 \
  "a client from another address"
half_record_cpu=$(grep -F 'leaving in their first record' <<<"$hostile" |
  sed -E 's/.*service CPU +([0-9.]+) s.*/\1/')
printf '%s|%s|%s|%s\n' "200 TLS clients leaving in their first record: service CPU" \
  "$half_record_cpu s" "< 0.5 s" \
  "$(awk -v c="$half_record_cpu" 'BEGIN {print (c < 0.5) ? "PASS" : "short of"}')" >>"$GOALS_FILE"

section "log view under a flood of lines (shell_log_view_bench 10000)"
"$build/bench/shell/shell_log_view_bench" 10000

section "USB presence monitor on emulated drawers (usb_monitor_bench 10)"
umockdev-wrapper "$build/bench/usb/usb_monitor_bench" 10

section "following the drawers: USB reads and change-to-event delay (web_events_bench 40 10)"
umockdev-wrapper "$build/bench/web/web_events_bench" 40 10

section "HTTP API against nginx, and the drawer round trip (bench/web/http_bench.sh)"
bench/web/http_bench.sh "$build"

section "performance goals"
column -t -s'|' -N goal,figure,"beside it",verdict "$GOALS_FILE"

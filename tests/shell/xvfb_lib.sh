# Helpers for driving the shell on a private X server; sourced by the real-window tests and
# scripts/screenshots.sh. Needs: Xvfb, trayer, xdotool, xwininfo, dbus-daemon. The caller sets
# $class (the program's window class, its file name) before using the icon and menu helpers.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [[ -f $work/app.err ]] && { echo "--- program stderr"; cat "$work/app.err"; }; exit 1; }

# wait_for SECONDS COMMAND...: polls the condition until it holds or the time is up.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# stop_pid PID: ends one process started here and waits until it is gone.
stop_pid() {
  kill "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}

# start_session_bus: a private D-Bus session bus, as every desktop session has; exports
# DBUS_SESSION_BUS_ADDRESS. Without one, Qt's accessibility bridge asks libdbus to autolaunch a
# bus, which forks the program; under AddressSanitizer a fork taken while another thread holds
# the allocator's lock can hang the child, and with it the GUI thread.
start_session_bus() {
  local lines
  mapfile -t lines < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null)
  [[ ${#lines[@]} == 2 && -n ${lines[0]} ]] || fail "no D-Bus session bus (dbus-daemon)"
  export DBUS_SESSION_BUS_ADDRESS=${lines[0]}
  pids=("${lines[1]}" "${pids[@]}")
}

# start_x_server: Xvfb (and a session bus); exports DISPLAY. Xvfb's own -displayfd search
# starts at :0, so tests started together land on the same few numbers, and a server shutting
# down removes its socket after its lock: a newcomer on that number is then unreachable. A
# random number in a high range avoids most clashes; a server that does not come up is stopped
# and started again on another number.
start_x_server() {
  local attempt n xvfb
  unset QT_QPA_PLATFORM
  start_session_bus
  for attempt in 1 2 3 4 5; do
    n=$(( 100 + RANDOM % 800 ))
    export DISPLAY=":$n"
    Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    pids=("$xvfb" "${pids[@]}")
    # The lock names the server that holds the number: ours, not another test's.
    server_up() {
      kill -0 "$xvfb" 2>/dev/null && [[ $(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock") == "$xvfb" ]] &&
        xwininfo -root >/dev/null 2>&1
    }
    wait_for 10 server_up && return 0
    stop_pid "$xvfb"
  done
  echo "--- Xvfb"; cat "$work/xvfb.log"
  fail "no X server after $attempt tries"
}

# start_tray_host: trayer, the system-tray host, on $DISPLAY; returns once its panel is shown.
start_tray_host() {
  local attempt tray
  for attempt in 1 2 3; do
    trayer --edge top --align right --widthtype pixel --width 120 --height 32 \
      >"$work/trayer.log" 2>&1 &
    tray=$!
    pids=("$tray" "${pids[@]}")
    panel_up() { kill -0 "$tray" 2>/dev/null && xwininfo -root -tree | grep -q '("panel" "trayer")'; }
    wait_for 10 panel_up && return 0
    stop_pid "$tray"
  done
  echo "--- trayer"; cat "$work/trayer.log"
  fail "no tray host after $attempt tries"
}

# start_x_session: an X server with a tray host.
start_x_session() {
  start_x_server
  start_tray_host
}

# end_with_sigterm PID: sends SIGTERM to the program started here; fails unless it ends within
# 15 s with status 0.
end_with_sigterm() {
  local app=$1 status
  kill -TERM "$app"
  exited() { ! kill -0 "$app" 2>/dev/null; }
  wait_for 15 exited || fail "program still running 15 s after SIGTERM"
  wait "$app"; status=$?
  [[ $status == 0 ]] || fail "exit status $status after SIGTERM"
}

# The icon is the program's window embedded in trayer's panel; prints its centre.
icon_centre() {
  xwininfo -root -tree | awk -v cls="(\"$class\" " '
    /\("panel" "trayer"\)/ { inpanel = 1; next }
    inpanel && index($0, cls) {
      n = split($NF, p, "+"); if (n >= 3) { print p[2] + 8, p[3] + 8; exit }
    }'
}
icon_embedded() { [[ -n $(icon_centre) ]]; }

# visible_count: the program's windows shown, tooltips left out (one shows on the icon after
# a while, and is no menu).
visible_count() {
  local w n=0
  for w in $(xdotool search --onlyvisible --classname "$class" 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP ||
      n=$(( n + 1 ))
  done
  echo "$n"
}
# open_menu_and_pick DOWNS: right-clicks the icon, waits for the menu, walks down, picks.
# The disabled version item is skipped by the keyboard, so Down once is "Connection String".
open_menu_and_pick() {
  local before; before=$(visible_count)
  menu_open() { (( $(visible_count) > before )); }
  # A click that lands while the window just picked is still settling can be swallowed: the
  # icon is clicked again until the menu shows.
  local try
  for try in 1 2 3 4 5; do
    xdotool mousemove "$ix" "$iy" click 3
    wait_for 2 menu_open && break
    (( try < 5 )) || fail "menu did not open"
  done
  for _ in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
}
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
shown() { [[ -n $(window_named "$1") ]]; }


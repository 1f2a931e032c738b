# Helpers for driving the shell on a private X server; sourced by the real-window test and
# scripts/screenshots.sh. Needs: Xvfb, trayer, xdotool, xwininfo. The caller sets $class
# (the program's window class, its file name) before using the icon and menu helpers.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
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

# start_x_session: Xvfb on a display number it picks itself (so parallel runs never share
# one), then trayer; exports DISPLAY.
start_x_session() {
  local display=""
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  got_display() { [[ -s $work/display ]]; }
  wait_for 10 got_display || fail "Xvfb did not start"
  display=":$(head -n 1 "$work/display")"
  export DISPLAY=$display
  unset QT_QPA_PLATFORM
  wait_for 10 xwininfo -root >/dev/null 2>&1 || fail "Xvfb did not answer on $display"

  trayer --edge top --align right --widthtype pixel --width 120 --height 32 >"$work/trayer.log" 2>&1 &
  pids=("$!" "${pids[@]}")
  panel_up() { xwininfo -root -tree | grep -q '("panel" "trayer")'; }
  wait_for 10 panel_up || fail "trayer did not start"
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

visible_count() { xdotool search --onlyvisible --classname "$class" 2>/dev/null | wc -l; }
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


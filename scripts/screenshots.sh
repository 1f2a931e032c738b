#!/usr/bin/env bash
# Takes the README's screenshots of the real service on a private X server (Xvfb with the trayer
# tray host): the tray menu, the icon's tooltip with the drawer's state, the connection-string
# window (with the TLS port on, so both strings show) and the "Logs" window, written to
# docs/screenshots/ as tray-menu.png, tray-tooltip.png, connection-string.png and logs.png.
# The service runs in a temporary folder under one emulated drawer, with a made-up API key and
# the self-signed certificate it makes there, so no secret ends up in a picture (the
# connection-string window's QR codes hold the key too).
# Usage: scripts/screenshots.sh   (builds the service and drawer-emulator in build/, or in
#                                  $KCD_BUILD_DIR)
# Needs: Xvfb, trayer, xdotool, xwininfo, curl, ImageMagick (import, convert).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=$root/${KCD_BUILD_DIR:-build}
out=$root/docs/screenshots
for tool in Xvfb trayer xdotool xwininfo curl import convert; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (make deps)" >&2; exit 1; }
done
scripts/build-targets.sh kestrovane-cashdrawer drawer-emulator >/dev/null

# Sets $work, the fail/wait_for helpers and the clean-up of everything put in $pids.
# shellcheck source=SCRIPTDIR/../tests/shell/xvfb_lib.sh
source tests/shell/xvfb_lib.sh
set +e  # the helpers test conditions with plain commands
start_x_session
class=kestrovane-cashdrawer

# The default port when it is free, so the connection string looks as it will for users.
free_port() {
  local port
  for port in 12345 $(seq 23456 23556); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
port=$(free_port)
[[ -n $port ]] || fail "no free port"
tls_port=$((port + 1))
(exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && fail "port $tls_port is taken"
key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
cd "$work"
cat >config.yaml <<EOF
info:
    name: Kestrovane CashDrawer
    description: Kestrovane CashDrawer
    author: Kestrovane
    license: MIT
    version: 0.1.0
server:
    port: $port
    host: 127.0.0.1
    tls_port: $tls_port
settings:
    timer_interval_ms: 1000
allowed_cash_drawers:
    06e5:0001:
        vidpid: 06e5:0001
        name: M-S Cash Drawer M-S Cash Drawer USB Device
security:
    api_key: $key
EOF
# With its input at an end the emulator just keeps the drawer plugged and waits for the service.
"$build_dir/tools/drawer-emulator" -- "$build_dir/kestrovane-cashdrawer" \
  </dev/null >"$work/emulator.out" 2>"$work/app.err" &
pids=("$!" "${pids[@]}")

wait_for 20 icon_embedded || fail "tray icon never embedded"
read -r ix iy < <(icon_centre)
drawer_added() { grep -q 'cashdrawer added' cashdrawer.log 2>/dev/null; }
wait_for 20 drawer_added || fail "the emulated drawer was not registered"

# A few requests, as a point-of-sale client would make them, fill the activity log.
url=http://127.0.0.1:$port
curl -s "$url/till/" >/dev/null
curl -s "$url/till/status" >/dev/null
curl -s -X PUT -H "x-api-key: $key" "$url/till/open" >/dev/null
curl -s "$url/till/status" >/dev/null
curl -s -X PUT -H "x-api-key: wrong" "$url/till/open" >/dev/null
logged() { (( $(grep -c . cashdrawer.log) >= 8 )); }
wait_for 10 logged || fail "the requests did not reach cashdrawer.log"

# geometry WINDOW: "X Y WIDTH HEIGHT" on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
# framed IN OUT: a thin border and a soft shadow on white, as the picture of a window.
framed() {
  convert "$1" -bordercolor '#9aa0a6' -border 1 \
    \( +clone -background '#000000' -shadow 35x6+0+4 \) +swap \
    -background white -layers merge +repage -strip "$2"
}
mkdir -p "$out"

# 1. The tray menu, opened with a right click on the icon, "Connection String" highlighted.
visible() { xdotool search --onlyvisible --classname "$class" 2>/dev/null | sort; }
before=$(visible)
menu=""
new_window() { menu=$(comm -13 <(echo "$before") <(visible) | head -n 1); [[ -n $menu ]]; }
# The menu opens at the pointer: a click near the icon's bottom edge leaves the icon in sight.
icon_bottom=$(xwininfo -root -tree | awk -v cls="(\"$class\" " '
  /\("panel" "trayer"\)/ { inpanel = 1; next }
  inpanel && index($0, cls) { split($(NF - 1), s, "[x+]"); n = split($NF, p, "+"); print p[3] + s[2] - 4; exit }')
for try in 1 2 3 4 5; do
  xdotool mousemove "$ix" "${icon_bottom:-$iy}" click 3
  wait_for 2 new_window && break
  (( try < 5 )) || fail "menu did not open"
done
xdotool key Down
sleep 0.3
panel=$(xwininfo -root -tree | awk '/\("panel" "trayer"\)/ { print $1; exit }')
# panel_and_popup WINDOW OUT: the part of the screen holding the tray panel and WINDOW (a menu or
# a tooltip) with a margin, on a plain backdrop.
panel_and_popup() {
  local px py pw ph wx wy ww wh left right
  read -r px py pw ph < <(geometry "$panel")
  read -r wx wy ww wh < <(geometry "$1")
  left=$(( (wx < px ? wx : px) - 16 )) right=$(( (wx + ww > px + pw ? wx + ww : px + pw) + 16 ))
  (( left < 0 )) && left=0
  import -window root "$work/screen.png"
  convert -size 1024x768 xc:'#dfe3e8' \
    \( "$work/screen.png" -crop "${pw}x${ph}+${px}+${py}" \) -geometry "+${px}+${py}" -composite \
    \( "$work/screen.png" -crop "${ww}x${wh}+${wx}+${wy}" \) -geometry "+${wx}+${wy}" -composite \
    -crop "$(( right - left ))x$(( wy + wh + 16 ))+${left}+0" +repage -strip "$2"
}
panel_and_popup "$menu" "$out/tray-menu.png"
xdotool key Escape
menu_closed() { ! xwininfo -id "$menu" 2>/dev/null | grep -q IsViewable; }
wait_for 5 menu_closed || fail "the menu did not close"

# 2. The icon's tooltip: the drawer and its last known state, shown while the pointer rests on
# the icon. The drawer was opened above and reads open.
before=$(visible)
tip=""
new_tip() { tip=$(comm -13 <(echo "$before") <(visible) | head -n 1); [[ -n $tip ]]; }
for try in 1 2 3 4 5; do
  xdotool mousemove 0 0 sleep 0.2 mousemove "$ix" "$iy"
  wait_for 3 new_tip && break
  (( try < 5 )) || fail "the tooltip did not show"
done
sleep 0.3
panel_and_popup "$tip" "$out/tray-tooltip.png"
xdotool mousemove 0 400
tip_closed() { ! xwininfo -id "$tip" 2>/dev/null | grep -q IsViewable; }
wait_for 5 tip_closed || fail "the tooltip did not close"

# 3. The connection-string window, with the TLS connection string below the plain one.
open_menu_and_pick 1
wait_for 10 shown '^Kestrovane CashDrawer v' || fail "the connection-string window did not map"
sleep 0.5
import -window "$(window_named '^Kestrovane CashDrawer v')" "$work/connection.png"
framed "$work/connection.png" "$out/connection-string.png"

# 4. The log window; it opens over the connection-string window.
open_menu_and_pick 3
wait_for 10 shown '^Logs$' || fail "the Logs window did not map"
sleep 0.5
import -window "$(window_named '^Logs$')" "$work/logs.png"
framed "$work/logs.png" "$out/logs.png"

for f in tray-menu tray-tooltip connection-string logs; do
  echo "wrote docs/screenshots/$f.png ($(identify -format '%wx%h' "$out/$f.png"))"
done

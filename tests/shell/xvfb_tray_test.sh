#!/usr/bin/env bash
# Drives a real tray icon on a private X server: Xvfb, the program and the trayer tray host,
# then clicks through its menu like a user and checks the windows, the clipboard and the
# connection-string window's QR code (grabbed from the screen and read with zbarimg).
#   xvfb_tray_test.sh service PROGRAM   the service binary, run in a temporary folder
#   xvfb_tray_test.sh demo PROGRAM      the shell-only stand-in (tests/shell/shell_demo)
# Exits 77 (skipped) when the X tools are missing.
set -uo pipefail
mode=$1 program=$(readlink -f "$2")
for tool in Xvfb trayer xdotool xclip xwininfo import zbarimg python3 dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
source "$(dirname "$0")/xvfb_lib.sh"
# The demo starts beside a running tray host. The service starts first, as a program the
# desktop autostarts may, and the tray host only once the service has said it waits for one.
if [[ $mode == service ]]; then start_x_server; else start_x_session; fi
cd "$work"
if [[ $mode == service ]]; then
  # The service listens on a port the system picks; its connection string names that port.
  key=xvfbTestKey0123456789
  printf 'server:\n    port: 0\n    host: 127.0.0.1\nsecurity:\n    api_key: %s\n' "$key" >config.yaml
  expected_re="^kestrovane_cashdrawer://$key@[0-9.]+:0\$"
  "$program" >"$work/app.out" 2>"$work/app.err" &
else
  # The stand-in listens on nothing: the port is only text in the string it shows.
  connection="kestrovane_cashdrawer://0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef@127.0.0.1:12345"
  expected_re="^${connection//./\\.}\$"
  "$program" "$connection" >"$work/app.out" 2>"$work/app.err" &
fi
app=$!
pids=("$app" "${pids[@]}")
class=$(basename "$program")
if [[ $mode == service ]]; then
  waits_for_tray() { grep -q 'No system tray yet' "$work/app.err"; }
  wait_for 20 waits_for_tray || fail "the service did not say it waits for a tray"
  start_tray_host
fi
wait_for 20 icon_embedded || fail "tray icon never embedded"
read -r ix iy < <(icon_centre)
echo "tray icon at $ix,$iy"

open_menu_and_pick 3
wait_for 10 shown '^Logs$' || fail "the Logs window did not map"
logs=$(window_named '^Logs$')
geometry=$(xwininfo -id "$logs" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[[ $geometry == 600x400 ]] || fail "Logs window is $geometry, not 600x400"
echo "Logs window mapped, $geometry"

open_menu_and_pick 1
wait_for 10 shown '^Kestrovane CashDrawer v' || fail "the connection-string window did not map"
main=$(window_named '^Kestrovane CashDrawer v')
read -r mx my mw mh < <(xwininfo -id "$main" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
  /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
# "Copy" is the bottom item of the window; a click on a window still settling may be lost, so
# it is clicked again until the clipboard holds the string.
clipboard() { timeout 5 xclip -selection clipboard -o 2>/dev/null; }
copied() { [[ $(clipboard) =~ $expected_re ]]; }
for try in 1 2 3 4 5; do
  xdotool mousemove $(( mx + mw / 2 )) $(( my + mh - 20 )) click 1
  wait_for 2 copied && break
  (( try < 5 )) || fail "clipboard holds '$(clipboard)', expected /$expected_re/"
done
echo "clipboard: $(clipboard)"

# The QR code, as a camera would see the window: it must read as exactly the copied string.
# The grab is retried until it scans, as the window may not be painted yet.
scanned=""
scans() {
  import -window "$main" "$work/window.png" 2>/dev/null || return 1
  scanned=$(zbarimg --raw -q --nodbus "$work/window.png" 2>/dev/null) && [[ -n $scanned ]]
}
wait_for 10 scans || fail "no QR code could be read from the connection-string window"
[[ $scanned == "$(clipboard)" ]] || fail "the QR code reads '$scanned', not '$(clipboard)'"
echo "QR code: $scanned"

end_with_sigterm "$app"
echo "PASS: ended with status 0 after SIGTERM"

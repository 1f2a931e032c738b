#!/usr/bin/env bash
# Installs the service for the current user on a Linux desktop: the binary, its icon, a menu
# entry, and an XDG autostart entry so that it starts at login; nothing needs root.
# Usage: scripts/install-desktop.sh [--uninstall]
#   PREFIX          where the binary goes, as $PREFIX/bin (default ~/.local)
#   XDG_DATA_HOME   icon, menu entry and the service's working folder (default ~/.local/share)
#   XDG_CONFIG_HOME the autostart entry (default ~/.config)
#   KCD_BUILD_DIR   where the built binary is taken from (default build; `make install` builds it)
# The service keeps config.yaml (with its API key) and cashdrawer.log in
# $XDG_DATA_HOME/kestrovane-cashdrawer; --uninstall leaves that folder alone when it holds them.
set -euo pipefail
cd "$(dirname "$0")/.."

app=kestrovane-cashdrawer
prefix=${PREFIX:-$HOME/.local}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
# The XDG base directory rules ignore relative paths.
[[ $data_home == /* ]] || data_home=$HOME/.local/share
[[ $config_home == /* ]] || config_home=$HOME/.config

binary=$prefix/bin/$app
icon=$data_home/icons/hicolor/256x256/apps/$app.png
entry=$data_home/applications/$app.desktop
autostart=$config_home/autostart/$app.desktop
workdir=$data_home/$app

refresh_caches() {
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data_home/applications" 2>/dev/null || true
  fi
  if command -v gtk-update-icon-cache >/dev/null && [[ -f $data_home/icons/hicolor/index.theme ]]; then
    gtk-update-icon-cache -q -t "$data_home/icons/hicolor" 2>/dev/null || true
  fi
}

if [[ ${1:-} == --uninstall ]]; then
  for f in "$autostart" "$entry" "$icon" "$binary"; do
    if [[ -e $f ]]; then rm -f "$f" && echo "removed $f"; fi
  done
  if [[ -d $workdir ]]; then
    if rmdir "$workdir" 2>/dev/null; then
      echo "removed $workdir"
    else
      echo "kept $workdir (config.yaml with the API key, cashdrawer.log); delete it yourself if unwanted"
    fi
  fi
  refresh_caches
  exit 0
elif [[ $# -gt 0 ]]; then
  echo "usage: $0 [--uninstall]" >&2
  exit 2
fi

built=${KCD_BUILD_DIR:-build}/$app
[[ -x $built ]] || { echo "no $built: build it first (make build)" >&2; exit 1; }

# Characters that a desktop entry would need escaped in Exec= or Path= are refused.
for f in "$binary" "$workdir"; do
  if [[ $f =~ [\"\`\$%\\] ]]; then
    echo "cannot install to $f: choose a PREFIX / XDG_DATA_HOME without \" \` \$ % or \\" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# put SOURCE DEST [MODE]: a new file beside DEST renamed over it, so a running copy of the
# binary is not disturbed ("Text file busy") and no half-written file is ever seen.
put() {
  mkdir -p "$(dirname "$2")"
  local part
  part=$(mktemp "$2.XXXXXX")
  cat "$1" >"$part"
  chmod "${3:-644}" "$part"
  mv -f "$part" "$2"
  echo "installed $2"
}

put "$built" "$binary" 755

put assets/icon/$app.png "$icon"

# The entry gets the binary's full path (quoted when it holds a blank or the like) and the
# working folder; the template's comments are dropped.
exec_arg=$binary
[[ $binary =~ [^A-Za-z0-9/._+-] ]] && exec_arg="\"$binary\""
awk -v exec_line="Exec=$exec_arg" -v path_line="Path=$workdir" '
  /^Exec=/ { print exec_line; print path_line; next }
  /^#/ { next }
  { print }
' packaging/linux/$app.desktop >"$tmp/menu.desktop"
put "$tmp/menu.desktop" "$entry"
{ cat "$tmp/menu.desktop"; echo "X-GNOME-Autostart-enabled=true"; } >"$tmp/autostart.desktop"
put "$tmp/autostart.desktop" "$autostart"

mkdir -p "$workdir"
refresh_caches
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" "$autostart"
fi

echo
echo "Kestrovane CashDrawer starts at your next login (working folder $workdir);"
echo "to start it now: (cd '$workdir' && '$binary' &)"
echo "To open a real drawer without root, install the udev rule in packaging/linux/70-$app.rules (see its first lines)."
case ":$PATH:" in *":$prefix/bin:"*) ;; *) echo "Note: $prefix/bin is not on your PATH." ;; esac

#!/usr/bin/env bash
# The Debian package as a till's IT would use it: built with debhelper and checked by lintian,
# its file list, installed with dpkg, the installed program started from the autostart entry's
# Exec line under Xvfb with a tray host in a temporary HOME (its config.yaml must appear in
# that HOME's data folder and its API must answer), stopped, and the package purged.
#   package_test.sh OUT   OUT: the folder the package is built in
# Installing needs root: as another user the test stops after the file list.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../shell/xvfb_lib.sh"
out=$1
package=kestrovane-cashdrawer

"$here/../../scripts/build-deb.sh" "$out" || fail "the package did not build or lintian objected"
deb=$(ls "$out"/${package}_*_amd64.deb)

# The files it installs, folders left out, against the list kept beside this test.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/files.txt"
if ! diff -u "$here/expected-files.txt" "$work/files.txt"; then
  fail "the package's files differ from tests/package/expected-files.txt"
fi
echo "files: as expected ($(wc -l <"$work/files.txt"))"
dpkg-deb -f "$deb" Depends

if [[ $(id -u) != 0 ]]; then
  echo "PASS (built and checked; install steps skipped: they need root)"
  exit 0
fi

# Installed, it is purged again however the test ends (a copy installed before the test is
# replaced, and purged too).
trap 'cleanup; dpkg --purge "$package" >/dev/null 2>&1' EXIT
DEBIAN_FRONTEND=noninteractive dpkg -i --force-confnew "$deb" </dev/null >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
[[ -x /usr/bin/$package ]] || fail "no /usr/bin/$package after the install"

# The Exec line of the autostart entry, run as the desktop would: split at blanks (it holds no
# quoting), in a new HOME with no XDG_DATA_HOME.
entry=/etc/xdg/autostart/$package.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ -n $exec_line ]] || fail "no Exec line in $entry"
read -r -a command <<<"$exec_line"
echo "autostart: $exec_line"
home=$work/home
mkdir -p "$home"
start_x_session
(cd / && exec env -u XDG_DATA_HOME HOME="$home" "${command[@]}") >"$work/app.out" 2>"$work/app.err" &
app=$!
pids=("$app" "${pids[@]}")

data=$home/.local/share/$package
config_written() { [[ -s $data/config.yaml ]] && grep -q 'api_key:' "$data/config.yaml"; }
wait_for 30 config_written || fail "no config.yaml with a key in $data"
echo "config.yaml written in $data"
[[ $(stat -c %a "$data") == 700 ]] || fail "$data has mode $(stat -c %a "$data"), not 700"
port=$(awk '/^ *port:/ { print $2; exit }' "$data/config.yaml")
key=$(awk '/^ *api_key:/ { print $2; exit }' "$data/config.yaml")

# The API: the health, then the key from config.yaml at the gate of "open" (no drawer is
# connected here: with the key the answer is 404, "No cash drawers found").
status_of() {
  python3 - "$@" <<'PY'
import sys, urllib.request, urllib.error
url, key, method = (sys.argv[1:] + ["", "GET"])[:3]
request = urllib.request.Request(url, method=method, headers={"x-api-key": key} if key else {})
try:
    print(urllib.request.urlopen(request, timeout=5).status)
except urllib.error.HTTPError as e:
    print(e.code)
except Exception:
    print(0)
PY
}
healthy() { [[ $(status_of "http://127.0.0.1:$port/healthz") == 200 ]]; }
wait_for 30 healthy || fail "GET /healthz on port $port did not answer 200"
[[ $(status_of "http://127.0.0.1:$port/till/open" "" PUT) == 401 ]] || \
  fail "PUT /till/open without the key did not answer 401"
[[ $(status_of "http://127.0.0.1:$port/till/open" "$key" PUT) == 404 ]] || \
  fail "PUT /till/open with the key did not answer 404 (no drawer)"
echo "API answers on port $port"

class=$package
wait_for 20 icon_embedded || fail "tray icon never embedded"
echo "tray icon shown"

end_with_sigterm "$app"

dpkg --purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
[[ ! -e /usr/bin/$package && ! -e $entry ]] || fail "files left after the purge"
[[ -f $data/config.yaml ]] || fail "the purge took the user's config.yaml"
echo "PASS: built, lintian-clean, installed, started from autostart, answered, stopped, purged"

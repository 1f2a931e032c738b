#!/usr/bin/env bash
# Runs the service under one emulated USB cash drawer, to try the HTTP API without hardware.
# The service works in demo/ (its config.yaml, with the API key, and cashdrawer.log stay there
# between runs) as the child of tools/drawer-emulator; what you type goes to the emulator
# (plug, unplug, status open|closed, quit). Ctrl-C or "quit" ends both.
# Without a DISPLAY the service runs headless; with one, its tray icon shows as usual.
# Environment: KCD_BUILD_DIR (default build), KCD_DEMO_DIR (default demo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=$root/${KCD_BUILD_DIR:-build}
demo_dir=$root/${KCD_DEMO_DIR:-demo}

scripts/build-targets.sh kestrovane-cashdrawer drawer-emulator printer-double
mkdir -p "$demo_dir"
cd "$demo_dir"

# config_value SECTION KEY: a value from the service's own config.yaml (four-space indented
# block style), without quotes.
config_value() {
  awk -v section="$1:" -v key="$2:" '
    /^[^ #]/ { in_section = ($1 == section); next }
    in_section && $1 == key { sub(/^[^:]*:[ ]*/, ""); gsub(/^["\047]|["\047][ ]*$/, ""); print; exit }
  ' config.yaml
}
# listening HOST PORT: whether something accepts connections there.
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
# The address a local client uses for the configured host.
client_host() { case $1 in "" | 0.0.0.0 | "::" | "[::]") echo 127.0.0.1 ;; *) echo "$1" ;; esac; }

# A port taken by another program would pass for the service below. The service's first start
# writes config.yaml with port 12345.
port=12345 host=127.0.0.1
if [[ -f config.yaml ]]; then
  port=$(config_value server port) host=$(client_host "$(config_value server host)")
fi
if listening "$host" "$port"; then
  echo -n "demo: port $port on $host is taken already; stop what listens there" >&2
  [[ -f config.yaml ]] && echo -n " or change server.port in $demo_dir/config.yaml" >&2
  echo >&2
  exit 1
fi

"$build_dir/tools/drawer-emulator" -- "$build_dir/kestrovane-cashdrawer" <&0 &
emulator=$!
interrupted=0
trap 'interrupted=1' INT TERM
# Ends the emulator (which stops the service) if this script leaves early.
trap '[[ -n ${emulator:-} ]] && kill -TERM "$emulator" 2>/dev/null; wait 2>/dev/null' EXIT

# Waits until the service listens; config.yaml appears on its first start.
ready=0
for _ in $(seq 300); do
  kill -0 "$emulator" 2>/dev/null || break
  (( interrupted )) && break
  if [[ -f config.yaml ]]; then
    port=$(config_value server port) host=$(client_host "$(config_value server host)")
    if [[ -n $port ]] && listening "$host" "$port"; then ready=1; break; fi
  fi
  sleep 0.1
done
if (( !ready )); then
  if (( interrupted )); then
    :
  elif kill -0 "$emulator" 2>/dev/null; then
    echo "demo: the service did not start listening within 30 s (see $demo_dir/cashdrawer.log)" >&2
  else
    echo "demo: the service ended before it listened (see the lines above and $demo_dir/cashdrawer.log)" >&2
  fi
  exit 1
fi
key=$(config_value security api_key)
url="http://$host:$port"

# Listening comes before the first USB scan: the drawer is registered a moment later. The
# requests below are printed once it is, so the first one a reader tries finds the drawer.
registered() { curl -s -m 1 "$url/healthz" 2>/dev/null | grep -q '"drawers": [1-9]'; }
for _ in $(seq 100); do
  registered && break
  kill -0 "$emulator" 2>/dev/null || break
  (( interrupted )) && exit 1
  sleep 0.1
done
registered || echo "demo: the service listens but has not registered the emulated drawer yet (see $demo_dir/cashdrawer.log)" >&2

cat <<EOF

Kestrovane CashDrawer is running in $demo_dir under an emulated drawer 06e5:0001 (closed).
API key: $key

Try, in another terminal:
  the API documentation page:  curl $url/
  the connected drawers:       curl $url/till/
  the drawer's status:         curl $url/till/status
  the same, by its vidpid:     curl $url/till/06e5:0001/status
  open the drawer:             curl -X PUT -H "x-api-key: $key" $url/till/open
  wait until it is shut:       curl "$url/till/status?wait=closed&timeout=60"
  follow the drawer's events:  curl -N $url/till/events
  the activity log:            tail -f $demo_dir/cashdrawer.log

Type here, to the emulated drawer (one command a line):
  status closed     push the drawer shut again (it reports open after each open command)
  status open       report open without a command
  unplug            pull the drawer out (with none left, GET /till/status answers 404)
  plug [VIDPID]     plug it in again, or another one (06e5:0001 to 06e5:0005 are allowed); the
                    service notices within a second when no drawer is plugged, else within 30 s
  quit              stop the service and the emulator (Ctrl-C does the same)

EOF

# The emulator reads this terminal until it ends; a Ctrl-C reaches it and the service directly.
# A trapped signal makes "wait" return early, so it is repeated; bash keeps the status of a
# finished child for the last "wait".
while kill -0 "$emulator" 2>/dev/null; do wait "$emulator" || true; done
wait "$emulator" && status=0 || status=$?
emulator=""
exit "$status"

#!/usr/bin/env bash
# The package's maintainer scripts against a udevadm that records what it is asked: with udev
# running, the install and the removal reload the rules and re-apply them to the drawers the
# rule file names (its vendor and product ids) and to no other device; where udev does not
# answer, nothing is asked of it. Needs no root and no package build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$here/../..
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

rules=$top/packaging/linux/70-kestrovane-cashdrawer.rules
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([^"]*\)".*/\1/p' "$rules")
product=$(sed -n 's/.*ATTR{idProduct}=="\([^"]*\)".*/\1/p' "$rules")
[[ -n $vendor && -n $product ]] || fail "no vendor and product ids in $rules"

mkdir -p "$work/bin"
cat >"$work/bin/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$UDEVADM_CALLS"
[ "$*" != "control --ping" ] || [ "$UDEV_RUNNING" = yes ]
FAKE
chmod +x "$work/bin/udevadm"

# run SCRIPT ARG RUNNING: the calls the script made, one per line.
run() {
  : >"$work/calls"
  (cd "$work" && PATH="$work/bin:$PATH" UDEVADM_CALLS="$work/calls" UDEV_RUNNING=$3 \
    sh "$top/debian/$1" "$2") || fail "$1 $2 exited with status $?"
  cat "$work/calls"
}

drawers="--subsystem-match=usb --attr-match=idVendor=$vendor --attr-match=idProduct=$product"
expect() {  # name got want
  [[ $2 == "$3" ]] || fail "$1: udevadm was asked
$2
instead of
$3"
  echo "$1: as expected"
}
expect "install" "$(run postinst configure yes)" "control --ping
control --reload-rules
trigger --action=add $drawers"
expect "removal" "$(run postrm remove yes)" "control --ping
control --reload-rules
trigger --action=change $drawers"
expect "purge" "$(run postrm purge yes)" "control --ping
control --reload-rules
trigger --action=change $drawers"
expect "install without udev" "$(run postinst configure no)" "control --ping"
expect "removal without udev" "$(run postrm remove no)" "control --ping"
expect "upgrade's removal" "$(run postrm upgrade yes)" ""
echo PASS

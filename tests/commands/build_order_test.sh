#!/usr/bin/env bash
# make run and make demo build in the same folder in either order. make run on a machine
# without the test tools configures build/ with the tests off, and CMake keeps that choice after
# the tools are installed; the demo's build must still get the drawer emulator. And a folder
# the demo configured must still build the service for make run.
# The two build folders are build-order-run-then-demo and build-order-demo-then-run in the source
# folder, beside build/ (the compiler cache serves only folders at the same depth), made anew
# and removed when the test passes.
# Installs and removes nothing: the first folder is configured with the tests off by hand, as
# make run leaves it on a machine without the test tools.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
unset KCD_BUILD_DIR BUILD_TYPE

# The service's build step (the Makefile's "build") and the demo's (scripts/demo.sh and
# scripts/screenshots.sh), as those commands run them.
run_build() { KCD_BUILD_DIR=$1 "$src/scripts/build-targets.sh" kestrovane-cashdrawer >"$1/order-run.log" 2>&1 || { tail -n 40 "$1/order-run.log"; fail "$2: the service's build failed"; }; }
demo_build() { KCD_BUILD_DIR=$1 "$src/scripts/build-targets.sh" kestrovane-cashdrawer drawer-emulator >"$1/order-demo.log" 2>&1 || { tail -n 40 "$1/order-demo.log"; fail "$2: the demo's build failed"; }; }
tests_cached() { grep '^KCD_BUILD_TESTS:BOOL=' "$1/CMakeCache.txt"; }

# make run, then make demo.
first=$src/build-order-run-then-demo
rm -rf "$first" && mkdir -p "$first"
cmake -S "$src" -B "$first" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKCD_BUILD_TESTS=OFF >/dev/null
run_build "$first" "run first"
[[ -x $first/kestrovane-cashdrawer ]] || fail "run first: no service binary"
[[ $(tests_cached "$first") == *=OFF ]] || fail "run first: the folder was not configured as without the test tools"
demo_build "$first" "run first"
[[ -x $first/tools/drawer-emulator ]] || fail "run first: the demo's build made no drawer emulator"
"$first/tools/drawer-emulator" --help >/dev/null || fail "run first: the emulator does not start"
echo "make run, then make demo: the emulator is built"

# make demo, then make run: the folder keeps the tests and the service builds.
second=$src/build-order-demo-then-run
rm -rf "$second" && mkdir -p "$second"
demo_build "$second" "demo first"
[[ -x $second/tools/drawer-emulator ]] || fail "demo first: no drawer emulator"
run_build "$second" "demo first"
[[ -x $second/kestrovane-cashdrawer ]] || fail "demo first: the service's build made no service binary"
[[ $(tests_cached "$second") == *=ON ]] || fail "demo first: the service's build turned the tests off"
"$second/kestrovane-cashdrawer" --version >/dev/null || fail "demo first: the service does not start"
echo "make demo, then make run: the service is built"

rm -rf "$first" "$second"
echo "PASS"

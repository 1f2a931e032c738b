#!/usr/bin/env bash
# Builds the named targets in build/ (or $KCD_BUILD_DIR), configuring the folder first when it
# needs it. make run, make demo and the screenshot script all build through here, so they work
# in any order in the same folder.
# Usage: scripts/build-targets.sh TARGET...
# Environment: KCD_BUILD_DIR (default build), BUILD_TYPE (default RelWithDebInfo, for a folder
# configured here the first time), JOBS (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KCD_BUILD_DIR:-build}
# Run from make (make demo), the inner make would otherwise join the outer one's flags and
# print every folder it enters.
unset MAKEFLAGS MFLAGS MAKELEVEL

# Every target but the service itself (the drawer emulator, the tests, the benchmarks) exists
# only in a folder configured with KCD_BUILD_TESTS on. A folder that make run configured before
# the test tools were installed has it cached off, and the cached choice outlives the install:
# such a folder is configured again with it on. One configured with it on keeps it.
needs_tests=0
for target in "$@"; do
  [[ $target == kestrovane-cashdrawer ]] || needs_tests=1
done
cache=$build_dir/CMakeCache.txt
args=()
if [[ ! -f $cache ]]; then
  args+=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
fi
if ((needs_tests)) && ! grep -q '^KCD_BUILD_TESTS:BOOL=ON$' "$cache" 2>/dev/null; then
  args+=(-DKCD_BUILD_TESTS=ON)
fi
if [[ ${#args[@]} -gt 0 ]]; then
  cmake -S . -B "$build_dir" "${args[@]}" >/dev/null
fi
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" --target "$@"

#!/usr/bin/env bash
# Builds the named targets in build/ (or $KCD_BUILD_DIR), configuring the folder first when it
# has never been configured, the way the Makefile does. Used by the demo and screenshot scripts.
# Usage: scripts/build-targets.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KCD_BUILD_DIR:-build}
# Run from make (make demo), the inner make would otherwise join the outer one's flags and
# print every folder it enters.
unset MAKEFLAGS MFLAGS MAKELEVEL
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)" --target "$@"

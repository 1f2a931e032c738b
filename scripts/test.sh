#!/usr/bin/env bash
# Checks the layout, compiles the tree with clang's lock analysis, then builds and runs every
# test three ways: a plain build, AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer for the tests labelled "threaded"; last, each libFuzzer target runs for a
# short while from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {  # dir, cmake args..., -- ctest args...
  local dir=$1; shift
  local cmake_args=() ctest_args=()
  while [[ $# -gt 0 && $1 != "--" ]]; do cmake_args+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  ctest_args=("$@")
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    grep -v '^\[ *[0-9]*%\]' "$dir/build.log" | tail -n 200
    exit 1
  fi
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "${ctest_args[@]}")
}

scripts/format.sh --check
scripts/thread-safety.sh
run_suite build
run_suite build-asan -DSANITIZE=address,undefined
run_suite build-tsan -DSANITIZE=thread -- -L threaded
scripts/fuzz.sh "${KCD_FUZZ_SECONDS:-20}"

#!/usr/bin/env bash
# Checks the lock annotations: every translation unit of the tree (libraries, program, tools,
# tests, benchmarks) compiled by clang 15 with -Wthread-safety -Werror, at -O0 without debug
# information. The compiles are real ones, so ccache keeps them and a tree that did not change
# is checked again in seconds; nothing is linked (the link steps only touch their output).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsa
echo "== $dir: clang thread-safety compile"
CXX=clang++-15 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
  -DKCD_THREAD_SAFETY=ON -DKCD_BUILD_TESTS=ON \
  "-DCMAKE_CXX_LINK_EXECUTABLE=<CMAKE_COMMAND> -E touch <TARGET>" \
  "-DCMAKE_CXX_CREATE_STATIC_LIBRARY=<CMAKE_COMMAND> -E touch <TARGET>" >/dev/null
# -k: every unit that does not wait on a library that failed is still compiled, so one run
# reports as many failures as it can.
if ! cmake --build "$dir" -j"$(nproc)" -- -k >"$dir/build.log" 2>&1; then
  grep -E 'error|warning|note:' "$dir/build.log" | grep -v '^gmake' | head -n 200
  failed=$(grep -c '\.o\] Error' "$dir/build.log" || true)
  echo "thread-safety: $failed translation units failed (whole log in $dir/build.log)"
  exit 1
fi
echo "thread-safety: every translation unit compiled without a warning ($(find "$dir" -name '*.o' | wc -l) units)"

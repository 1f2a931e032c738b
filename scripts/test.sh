#!/usr/bin/env bash
# Every check of the tree, in the order that fails soonest: the layout, clang's lock analysis,
# a plain build with every test (the Debian package included), AddressSanitizer with
# UndefinedBehaviorSanitizer over every test, ThreadSanitizer over the tests labelled
# "threaded", and last each libFuzzer target for a short while from its seed corpus. Prints the
# time each step took.
# Usage: scripts/test.sh            every check (make test, CI)
#        scripts/test.sh --quick    the layout, the plain build and its tests but the package's
#                                   (make check, the everyday loop)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
quick=0
[[ ${1:-} == --quick ]] && quick=1

times=()
step_start=0
begin() {  # name [title]: the title is printed unless the step prints its own
  step_name=$1 step_start=$SECONDS
  [[ $# -gt 1 ]] && echo "== ${*:2}"
  return 0
}
end() { times+=("$step_name $((SECONDS - step_start))s"); }
summary() { echo "== step times: ${times[*]} (total ${SECONDS}s)"; }
trap summary EXIT

build() {  # dir target cmake-args...
  local dir=$1 target=$2; shift 2
  begin "$dir" "$dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKCD_BUILD_TESTS=ON "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" --target "$target" >"$dir/build.log" 2>&1; then
    grep -v '^\[ *[0-9]*%\]' "$dir/build.log" | tail -n 200
    exit 1
  fi
  end
}

tests() {  # dir ctest-args...
  local dir=$1; shift
  begin "$dir-tests" "$dir: tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
  end
}

begin format
scripts/format.sh --check
end

if ((quick)); then
  build build all
  tests build -LE package
  exit 0
fi

begin thread-safety
scripts/thread-safety.sh
end
build build all
tests build
build build-asan all -DSANITIZE=address,undefined -DKCD_BUILD_BENCH=OFF
tests build-asan
build build-tsan threaded_tests -DSANITIZE=thread -DKCD_BUILD_BENCH=OFF
tests build-tsan -L threaded
begin fuzz
scripts/fuzz.sh "${KCD_FUZZ_SECONDS:-20}"
end

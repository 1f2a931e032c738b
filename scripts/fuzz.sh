#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 15 and runs each for a while from its seed corpus in
# tests/fuzz/corpus. A crash fails the run; its input is left in build-fuzz/crashes/ (add it
# to the seed corpus once fixed, so it stays a regression input).
# Usage: scripts/fuzz.sh [seconds per target]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
dir=build-fuzz
targets=(config path json http)
echo "== $dir: fuzz targets, ${seconds}s each"
CXX=clang++-15 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKCD_FUZZ=ON \
  -DKCD_BUILD_TESTS=OFF >/dev/null
if ! cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >"$dir/build.log" 2>&1; then
  grep -v '^\[ *[0-9]*%\]' "$dir/build.log" | tail -n 100
  exit 1
fi
mkdir -p "$dir/crashes"

# fuzz_one TARGET: runs one target; its verdict goes to $dir/TARGET.verdict.
fuzz_one() {
  local t=$1 work="$dir/corpus/$1"  # the seeds stay as committed; what the run finds goes here
  mkdir -p "$work"
  # timeout guards against a run that does not end (libFuzzer can stall reporting an
  # out-of-memory input); an input that takes over 10 s counts as a crash.
  if timeout -k 10 $((seconds + 120)) "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/crashes/$t-" \
    "$work" "tests/fuzz/corpus/$t" >"$dir/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/$t.log" |
      grep -o '[0-9]*$') inputs, no crash" >"$dir/$t.verdict"
  else
    echo "fuzz $t: CRASH" >"$dir/$t.verdict"
  fi
}

# One target a core at a time: each still gets its full time.
running=0
for t in "${targets[@]}"; do
  rm -f "$dir/$t.verdict"
  fuzz_one "$t" &
  running=$((running + 1))
  if ((running >= $(nproc))); then wait -n || true; running=$((running - 1)); fi
done
wait
passed=0
failed=0
for t in "${targets[@]}"; do
  verdict=$(cat "$dir/$t.verdict" 2>/dev/null || echo "fuzz $t: CRASH")
  echo "$verdict"
  if [[ $verdict == *CRASH ]]; then
    tail -n 40 "$dir/$t.log"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

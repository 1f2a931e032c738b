#!/usr/bin/env bash
# Lays out every C++ file of the repository with clang-format 15 and .clang-format.
# Usage: scripts/format.sh          rewrite the files in place
#        scripts/format.sh --check  change nothing; list the files that are not laid out
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
  echo "== format check"
  bad=()
  for f in "${files[@]}"; do
    if ! clang-format-15 --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [[ ${#bad[@]} -gt 0 ]]; then
    printf 'not laid out by clang-format (run make format):\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files laid out"
else
  clang-format-15 -i "${files[@]}"
fi

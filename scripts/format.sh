#!/usr/bin/env bash
# Lays out every C++ file of the repository with clang-format 15 and .clang-format.
# Usage: scripts/format.sh          rewrite the files in place
#        scripts/format.sh --check  change nothing; list the files that are not laid out
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
  echo "== format check"
  # One clang-format a core, each given a share of the files; its reports name the file.
  mapfile -t bad < <(printf '%s\0' "${files[@]}" |
    xargs -0 -P"$(nproc)" -n 16 clang-format-15 --dry-run --Werror 2>&1 >/dev/null |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [[ ${#bad[@]} -gt 0 ]]; then
    printf 'not laid out by clang-format (run make format):\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files laid out"
else
  clang-format-15 -i "${files[@]}"
fi

#!/usr/bin/env bash
# Checks the lock annotations: every translation unit of the tree (libraries, program, tools,
# tests, benchmarks) compiled by clang 15 with -Wthread-safety -Werror, syntax only.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsa
echo "== $dir: clang thread-safety compile"
CXX=clang++-15 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKCD_THREAD_SAFETY=ON >/dev/null
python3 - "$dir/compile_commands.json" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

# Generated sources (Qt's moc and resources) are not ours to check.
build = os.path.abspath(os.path.dirname(sys.argv[1]))
entries = [e for e in json.load(open(sys.argv[1])) if not e["file"].startswith(build + "/")]

def check(entry):
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    out.insert(1, "-fsyntax-only")
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for name, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            print(f"-- {name}\n{err}", end="")
print(f"thread-safety: {len(entries) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY

#!/usr/bin/env python3
"""Which folder includes which: one line a folder, "folder -> folder folder ...".

Reads the C++ files of bench/, cmd/, internal/, tests/ and tools/, resolves each #include "..."
to a file of the tree (the including file's own folder first, then anywhere in the tree, where
it must name one file only) and prints the arrows between folders. An include of the folder's own
files draws no arrow; an include that names no file of the tree (a system or generated header)
draws none either.

Usage: include-picture.py              print the picture
       include-picture.py --check FILE  compare it with FILE (make test keeps
                                       tests/walls/include_picture.txt); exit 1 when they differ
Either way it exits 1 when a folder outside tests/ includes from tests/, or an include names
more than one file of the tree.
"""
import difflib
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FOLDERS = ("bench", "cmd", "internal", "tests", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def tree_files():
    files = []
    for top in FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    files.append(os.path.relpath(os.path.join(folder, name), ROOT))
    return files


def picture():
    """folder -> set of folders, and the problems found."""
    files = tree_files()
    known = set(files)
    arrows = {}
    problems = []
    for f in files:
        folder = os.path.dirname(f)
        with open(os.path.join(ROOT, f), encoding="utf-8") as src:
            text = src.read()
        for inc in INCLUDE.findall(text):
            local = os.path.normpath(os.path.join(folder, inc))
            if local in known:
                target = local
            else:
                found = [k for k in files if k.endswith("/" + inc)]
                if not found:
                    continue
                if len(found) > 1:
                    problems.append(f'{f}: "{inc}" names {len(found)} files: {" ".join(found)}')
                    continue
                target = found[0]
            to = os.path.dirname(target)
            if to == folder:
                continue
            arrows.setdefault(folder, set()).add(to)
            if to.startswith("tests/") and not folder.startswith("tests/"):
                problems.append(f'{f}: "{inc}" is in tests/, which only tests may include from')
    return arrows, problems


def main(argv):
    arrows, problems = picture()
    lines = [f"{folder} -> {' '.join(sorted(arrows[folder]))}\n" for folder in sorted(arrows)]
    status = 0
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], encoding="utf-8") as f:
            expected = f.readlines()
        if lines != expected:
            sys.stdout.writelines(difflib.unified_diff(expected, lines, argv[2], "the tree"))
            print(f"the folders' includes changed: if that is meant, run\n"
                  f"  scripts/include-picture.py > {os.path.relpath(argv[2], ROOT)}")
            status = 1
        else:
            print(f"include picture: {len(lines)} folders, as in {os.path.relpath(argv[2], ROOT)}")
    elif len(argv) == 1:
        sys.stdout.writelines(lines)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

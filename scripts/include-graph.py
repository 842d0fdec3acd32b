#!/usr/bin/env python3
"""Shows which top-level folders include which, and fails on a cycle.

usage: python3 scripts/include-graph.py [--files]

Each line is one folder and the folders its files include, the lowest layer
first. With --files, every include that crosses folders is listed too.
Exit status 1 when the folders include each other in a circle.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_FOLDERS = ["programs", "driver", "release", "install", "transfer", "run", "package",
                  "vocabulary", "window", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    return path.split("/", 1)[0]


def edges():
    found = {}
    for folder in SOURCE_FOLDERS:
        for directory, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in names:
                if not name.endswith((".h", ".cpp", ".c", ".in")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), ROOT)
                if "/tests/" in path:  # a backend's own tests sit above it
                    continue
                with open(os.path.join(ROOT, path), encoding="utf-8") as source:
                    for included in INCLUDE.findall(source.read()):
                        target = folder_of(included)
                        if target in SOURCE_FOLDERS and target != folder:
                            found.setdefault((folder, target), []).append(f"{path} -> {included}")
    return found


def layers(found):
    """Folders in an order where each includes only earlier ones, or None."""
    remaining = set(SOURCE_FOLDERS)
    order = []
    while remaining:
        ready = sorted(f for f in remaining
                       if not any(a == f and b in remaining for a, b in found))
        if not ready:
            return None, remaining
        order.extend(ready)
        remaining -= set(ready)
    return order, set()


def main():
    found = edges()
    order, stuck = layers(found)
    for folder in order or SOURCE_FOLDERS:
        targets = sorted({b for a, b in found if a == folder})
        print(f"{folder + '/':13} includes {', '.join(t + '/' for t in targets) or 'nothing of ours'}")
        if "--files" in sys.argv:
            for (a, b), lines in sorted(found.items()):
                if a == folder:
                    for line in lines:
                        print(f"    {line}")
    if order is None:
        print("include cycle among: " + ", ".join(sorted(stuck)), file=sys.stderr)
        for (a, b), lines in sorted(found.items()):
            if a in stuck and b in stuck:
                print(f"  {a} -> {b}: {lines[0]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a file under src/ includes a file of a higher level.

The levels are listed in scripts/levels.txt. A lint: it prints one line per
upward include (or per file without a level) and exits 1, or exits 0 quietly.
"""
import fnmatch
import os
import re
import sys

# The tree to check: this checkout, or the one named by --root (the lint's own test).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) == 3 and sys.argv[1] == "--root":
    ROOT = os.path.abspath(sys.argv[2])
LEVELS = os.path.join(ROOT, "scripts", "levels.txt")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOMS = 12
RANKS = {"ground": 0, "services": 1, "roof": ROOMS + 2}  # room N ranks N + 1


def read_levels(path):
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            pattern, level = words[0], " ".join(words[1:])
            if level in RANKS:
                rank = RANKS[level]
            elif len(words) == 3 and words[1] == "room" and words[2].isdigit() and 1 <= int(words[2]) <= ROOMS:
                rank = 1 + int(words[2])
            else:
                sys.exit(f"{path}:{number}: unknown level '{level}' (ground, services, room 1-{ROOMS} or roof)")
            rules.append((pattern, level, rank))
    return rules


def level_of(rules, relative):
    for pattern, level, rank in rules:
        if fnmatch.fnmatchcase(relative, pattern):
            return level, rank
    return None


def main():
    rules = read_levels(LEVELS)
    problems = []
    src = os.path.join(ROOT, "src")
    for directory, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, ROOT)
            mine = level_of(rules, relative)
            if mine is None:
                problems.append(f"{relative}: no level; add it to scripts/levels.txt")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = os.path.join("src", m.group(1))
                    if not os.path.isfile(os.path.join(ROOT, target)):
                        continue  # not one of ours
                    theirs = level_of(rules, target)
                    if theirs is None:
                        continue  # reported on its own
                    if theirs[1] > mine[1]:
                        problems.append(f"{relative}:{number}: upward include of {m.group(1)} ({theirs[0]}) "
                                        f"from {mine[0]}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

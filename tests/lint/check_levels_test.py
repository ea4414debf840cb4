#!/usr/bin/env python3
"""The level check passes on the tree as it stands and fails on a planted
upward include (a ground record including the roof), naming the line."""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
CHECK = os.path.join(SOURCE, "scripts", "check-levels.py")


def run(root):
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as tree:
    shutil.copytree(os.path.join(SOURCE, "src"), os.path.join(tree, "src"))
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", "levels.txt"), os.path.join(tree, "scripts"))

    clean = run(tree)
    if clean.returncode != 0:
        sys.exit("the tree as it stands fails the check:\n" + clean.stdout + clean.stderr)

    planted = os.path.join(tree, "src", "core", "types.h")
    with open(planted, "a", encoding="utf-8") as f:
        f.write('#include "run/loop.h"\n')
    broken = run(tree)
    if broken.returncode != 1 or "src/core/types.h" not in broken.stdout or "upward include of run/loop.h" not in broken.stdout:
        sys.exit("a planted upward include was not reported:\n" + broken.stdout + broken.stderr)

    # A file the levels do not name is reported too.
    with open(os.path.join(tree, "src", "stray.cpp"), "w", encoding="utf-8") as f:
        f.write("int stray;\n")
    with open(planted, "w", encoding="utf-8") as f:
        f.write("#pragma once\n")
    stray = run(tree)
    if stray.returncode != 1 or "src/stray.cpp: no level" not in stray.stdout:
        sys.exit("a file without a level was not reported:\n" + stray.stdout + stray.stderr)
print("level check: passes on the tree, fails on a planted upward include and on a file without a level")

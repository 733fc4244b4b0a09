#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks that every source file names the project's licence in its first
line (after a #! line): `// SPDX-License-Identifier: GPL-3.0-or-later` in
C++ files, `# SPDX-License-Identifier: GPL-3.0-or-later` in Python, shell
and CMake files. The pinned digest tables (tests/engine/pins/) are data the
pin test writes, not sources. Prints every file without it and exits 1 when
there is one.

    scripts/check-spdx.py [project-root]
"""
import os
import sys

LICENCE = "SPDX-License-Identifier: GPL-3.0-or-later"
SKIP_DIRS = {".git", "tests/engine/pins"}


def comment_for(rel):
    name = os.path.basename(rel)
    if name.endswith((".cpp", ".h")):
        return "//"
    if name.endswith((".py", ".sh", ".cmake")) or name == "CMakeLists.txt" or rel == ".ci/run":
        return "#"
    return None


def missing(root):
    out = []
    for dirpath, dirs, files in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirs[:] = sorted(d for d in dirs
                         if os.path.normpath(os.path.join(rel_dir, d)) not in SKIP_DIRS
                         and not (rel_dir == "." and d.startswith("build")))
        for name in sorted(files):
            rel = os.path.normpath(os.path.join(rel_dir, name))
            comment = comment_for(rel)
            if comment is None:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n", 2)
            first = lines[1] if lines[0].startswith("#!") and len(lines) > 1 else lines[0]
            if first != f"{comment} {LICENCE}":
                out.append(rel)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    files = missing(root)
    for rel in files:
        print(f"{rel}: first line is not the licence line ({LICENCE})")
    return 1 if files else 0


if __name__ == "__main__":
    sys.exit(main())

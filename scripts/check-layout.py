#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the include rules of the source folders.

Each product folder may include only the folders written beside it below;
library headers (<libraw/...>, <lensfun/...>, <exiv2/...>) only in their
adapter files; no product file includes testkit/ or tests/. Prints every
breach and exits 1 when there is one.

    scripts/check-layout.py [project-root]
"""
import os
import re
import sys

# Folder of the including file -> folders (include prefixes) it may name.
# The longest matching folder wins.
ALLOWED = {
    "rawkiln/base": ["base/"],
    "rawkiln/dng": ["dng/", "base/"],
    "rawkiln/stages": ["stages/", "base/"],
    "rawkiln/lens": ["lens/", "dng/", "base/"],
    "rawkiln/camconst": ["camconst/", "base/"],
    "rawkiln/engine": ["engine/raw_engine.h", "engine/develop_settings.h", "engine/pipeline.h",
                       "stages/", "lens/", "dng/", "base/"],
    "rawkiln/engine/libraw": ["engine/", "stages/", "lens/", "dng/", "camconst/", "base/",
                              "common/"],
    "rawkiln/cli": ["cli/", "engine/raw_engine.h", "base/"],
    "rawkiln": ["cli/dispatch.h", "engine/libraw/libraw_engine.h"],
    "common": ["common/"],
    "propsift": ["propsift/", "common/"],
}

# System headers of the libraries, and the only files that may include them.
LIBRARY_HEADERS = {
    "libraw/": ["rawkiln/engine/libraw/", "common/", "propsift/raw_size.cpp"],
    "lensfun": ["rawkiln/lens/lensfun_profile.cpp", "rawkiln/lens/lensfun_calibration.cpp"],
    "exiv2/": ["propsift/exiv2_property_source.cpp"],
}

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANGLED = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)


def rules_for(folder):
    best = None
    for key in ALLOWED:
        if folder == key or folder.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def check(root):
    breaches = []
    product_roots = ["rawkiln", "common", "propsift"]
    for top in product_roots:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                folder = os.path.dirname(rel)
                key = rules_for(folder)
                text = open(path, encoding="utf-8").read()
                for inc in QUOTED.findall(text):
                    if inc.startswith(("testkit/", "tests/")):
                        breaches.append(f"{rel}: includes test code \"{inc}\"")
                        continue
                    allowed = ALLOWED.get(key, [])
                    if not any(inc == a or (a.endswith("/") and inc.startswith(a)) for a in allowed):
                        breaches.append(f"{rel}: \"{inc}\" is outside what {key}/ may include")
                for inc in ANGLED.findall(text):
                    for prefix, owners in LIBRARY_HEADERS.items():
                        if inc.startswith(prefix) and not any(rel.startswith(o) for o in owners):
                            breaches.append(f"{rel}: <{inc}> belongs to {', '.join(owners)}")
    return breaches


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    breaches = check(os.path.abspath(root))
    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} include rule breach(es)")
        return 1
    print("include rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())

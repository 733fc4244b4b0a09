#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks that the pages name only what exists.

Reads README.md and every docs/**/*.md page and looks at each `code span` and
each line of a fenced code block:

- a project path (rawkiln/..., bench/..., scripts/..., a short form such as
  lens/ca_mosaic or stages/sharpen.h, or build/<dir>/<target>) must be a
  file or folder of the checkout, or a target the build defines;
- a long option (--word) must be one that some tool, script or bench of
  the project reads (a peer tool's options, in a span that starts with
  that tool's name, are left alone);
- a test named Suite.Name must be defined under tests/, and the pattern of
  `ctest -R pattern` must match at least one test;
- every relative Markdown link and image, [text](target) and ![](target),
  must name a file or folder that exists, taken from the page's own folder
  (an #anchor after the path is not checked).

Prints every name that does not resolve, with its page and line, and exits
1 when there is one. CHANGELOG.md is history and is not checked.

    scripts/check-docs.py [project-root]
"""
import glob
import os
import re
import sys

TOP_FOLDERS = ("rawkiln", "propsift", "common", "testkit", "tests", "fuzz", "bench",
               "tools", "scripts", "docs", "packaging", "samples", ".ci")
# Folders of rawkiln/ that the pages name without the rawkiln/ prefix.
RAWKILN_FOLDERS = ("base", "camconst", "cli", "dng", "engine", "lens", "stages")
SOURCE_SUFFIXES = ("", ".cpp", ".h", ".sh", ".py", ".txt", ".md", ".inc")
# Spans that start with these are another program's command line.
PEER_TOOLS = ("dcraw_emu", "raw-identify", "rawtherapee-cli", "darktable-cli", "exiftool",
              "exiv2", "valgrind", "hyperfine", "cmake", "ctest", "git", "apt-get", "apt",
              "dpkg", "qemu-x86_64", "prlimit", "taskset", "ulimit", "lintian", "cpack",
              "perf", "heaptrack", "farm-bench", "sudo", "convert", "python3", "time",
              "/usr/bin/time", "sha256sum", "xargs", "find", "parallel", "gdb")

SPAN = re.compile(r"`([^`\n]+)`")
LONG_OPTION = re.compile(r"(?<![\w-])--([a-z][a-z0-9-]*)")
TEST_NAME = re.compile(r"^([A-Z][A-Za-z0-9]+)\.([A-Z][A-Za-z0-9_]+)$")
TEST_DEF = re.compile(r"\bTEST(?:_F|_P)?\(\s*([A-Za-z0-9_]+)\s*,\s*([A-Za-z0-9_]+)")
TARGET_DEF = re.compile(r"\badd_executable\(\s*([A-Za-z0-9_.-]+)")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def sourceFiles(root):
    for folder in ("rawkiln", "propsift", "common", "tools", "bench", "scripts", "fuzz",
                   "testkit", "tests", "packaging", ".ci"):
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                yield os.path.join(dirpath, name)


def knownNames(root):
    options, tests, targets = set(), set(), set()
    for path in sourceFiles(root):
        if not path.endswith((".cpp", ".h", ".sh", ".py", ".txt", ".cmake", ".in", ".inc")) \
                and os.path.basename(path) != "run":
            continue
        text = read(path)
        options.update(LONG_OPTION.findall(text))
        tests.update(TEST_DEF.findall(text))
        targets.update(TARGET_DEF.findall(text))
    return options, tests, targets


def pathExists(root, word, targets):
    word = word.rstrip("/.,;:")
    if word.startswith("build") and "/" in word:
        # build/<folder>/<target>, or build/ itself
        return os.path.basename(word) in targets or word.count("/") == 0
    candidates = [word]
    first = word.split("/", 1)[0]
    if first in RAWKILN_FOLDERS:
        candidates.append("rawkiln/" + word)
    for c in candidates:
        for suffix in SOURCE_SUFFIXES:
            if os.path.exists(os.path.join(root, c + suffix)):
                return True
    return False


def looksLikeProjectPath(word):
    if "/" not in word or word.startswith(("/", "~", "..", "http")) or "$" in word:
        return False
    if any(ch in word for ch in "<>*{}|\"'=()"):
        return False
    first = word.split("/", 1)[0]
    return first in TOP_FOLDERS or first in RAWKILN_FOLDERS or first == "build"


def checkSpan(span, root, known, where, faults):
    options, tests, targets = known
    span = span.strip()
    words = span.split()
    if not words:
        return
    # Leading VAR=value assignments of a command line.
    while words and re.match(r"^[A-Z_]+=\S*$", words[0]):
        words = words[1:]
    if not words:
        return
    head = words[0]
    if head == "ctest":
        for i, w in enumerate(words[:-1]):
            if w == "-R":
                pattern = words[i + 1].strip("'\"")
                try:
                    rx = re.compile(pattern)
                except re.error:
                    faults.append(f"{where}: bad ctest pattern {pattern}")
                    continue
                if not any(rx.search(f"{s}.{n}") for s, n in tests):
                    faults.append(f"{where}: no test matches ctest -R {pattern}")
        return
    if head in PEER_TOOLS or head.split("/")[-1] in PEER_TOOLS:
        return
    m = TEST_NAME.match(span)
    if m:
        if (m.group(1), m.group(2)) not in tests:
            faults.append(f"{where}: no test {span}")
        return
    for w in words:
        if looksLikeProjectPath(w) and not pathExists(root, w, targets):
            faults.append(f"{where}: no file, folder or target {w}")
    for opt in LONG_OPTION.findall(span):
        if opt not in options:
            faults.append(f"{where}: no tool reads --{opt}")


MARKDOWN_LINK = re.compile(r"!?\[[^\]\n]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def checkLinks(line, page, where, faults):
    # Spans are code, not links: `[a](b)` inside backticks is left alone.
    for target in MARKDOWN_LINK.findall(SPAN.sub("", line)):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            continue  # a URL, mailto: or an anchor in the same page
        target = target.split("#", 1)[0]
        if not os.path.exists(os.path.join(os.path.dirname(page), target)):
            faults.append(f"{where}: link to {target}, which does not exist")


def checkPage(path, root, known, faults):
    rel = os.path.relpath(path, root)
    fenced = False
    for number, line in enumerate(read(path).splitlines(), 1):
        where = f"{rel}:{number}"
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            checkLinks(line, path, where, faults)
        if fenced:
            # Each command of a shell line, split at pipes and separators.
            code = line.split("#", 1)[0]
            for part in re.split(r"\|\||&&|[|;]", code):
                checkSpan(part, root, known, where, faults)
            continue
        for span in SPAN.findall(line):
            checkSpan(span, root, known, where, faults)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    known = knownNames(root)
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "**", "*.md"),
                                                                 recursive=True))
    faults = []
    for page in pages:
        if os.path.exists(page):
            checkPage(page, root, known, faults)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} names in the pages do not resolve", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

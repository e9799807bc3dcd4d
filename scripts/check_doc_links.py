#!/usr/bin/env python3
"""Checks the relative links of the repository's Markdown files: the file must exist and an
anchor (#part) must name a heading of it, as the repository's web view makes them.

Usage: scripts/check_doc_links.py [FILE.md ...]   (default: every tracked *.md)
Exit status 1 and one line per broken link when any is broken.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`[^`]*`")


def slug(heading):
    """The anchor the web view gives a heading: lower case, punctuation dropped, spaces as -."""
    text = CODE_SPAN.sub(lambda m: m.group(0)[1:-1], heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(path):
    """The lines outside fenced code blocks, with their numbers."""
    inside = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path):
            m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = slug(m.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
        cache[path] = found
    return cache[path]


def broken_links(path):
    for number, line in prose_lines(path):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto:, file:
                continue
            file_part, _, anchor = target.partition("#")
            dest = (path.parent / file_part).resolve() if file_part else path
            if not dest.exists():
                yield number, target, "no such file"
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                yield number, target, "no such heading"


def main(argv):
    if argv:
        files = [pathlib.Path(a).resolve() for a in argv]
    else:
        listed = subprocess.run(["git", "ls-files", "*.md"], cwd=ROOT, capture_output=True,
                                text=True)
        if listed.returncode == 0:
            files = [ROOT / f for f in listed.stdout.split()]
        else:  # a source tree without git: every *.md outside build trees and dependencies
            skip = {"build", "node_modules", ".sandbox", ".git"}
            files = [p for p in sorted(ROOT.rglob("*.md"))
                     if not skip.intersection(p.relative_to(ROOT).parts)]
    failures = 0
    for path in files:
        for number, target, why in broken_links(path):
            print("%s:%d: %s: %s" % (path.relative_to(ROOT), number, target, why))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Every relative link of README.md and of the Markdown files under docs/
resolves: the file (or folder) it names exists in the source tree, and an
anchor (#name) names a heading of that file, as GitHub makes anchors of
headings. Links to other sites (http:, https:, mailto:) are not followed.

    links_test.py SOURCE_DIR

Exit status 0 when every link resolves, 1 otherwise (each broken link listed
with its file and line).
"""

import os
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def lines_outside_code(path):
    """(line number, text) of the lines that lie outside fenced code blocks."""
    inside = False
    with open(path, encoding="utf-8") as markdown:
        for number, line in enumerate(markdown, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, line


def slug(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped but for
    '-' and '_', each blank a '-'; inline code marks go too."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    counts = {}
    for _, line in lines_outside_code(path):
        match = HEADING.match(line)
        if match:
            base = slug(match.group(2))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


def main():
    root = os.path.realpath(sys.argv[1])
    files = [os.path.join(root, "README.md")]
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        files += [os.path.join(folder, name) for name in sorted(names) if name.endswith(".md")]
    broken = []
    checked = 0
    for path in files:
        for number, line in lines_outside_code(path):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                checked += 1
                name, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
                where = f"{os.path.relpath(path, root)}:{number}: {target}"
                if not resolved.startswith(root + os.sep) and resolved != root:
                    broken.append(f"{where}: leaves the source tree")
                elif not os.path.exists(resolved):
                    broken.append(f"{where}: no such file")
                elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
                    broken.append(f"{where}: no heading with the anchor #{anchor}")
    for line in broken:
        print(line, file=sys.stderr)
    print(f"{checked} relative links in {len(files)} files, {len(broken)} broken")
    return 1 if broken or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

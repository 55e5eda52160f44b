#!/usr/bin/env python3
"""The manual pages of docs/man/ against the programs.

    man_pages_test.py MAN_DIR OBJPATCHER OBJPATCHER_SERVICE

- `man --warnings -l PAGE` formats each page without a warning (skipped,
  with a note, where man is missing: Debian package man-db);
- every option and environment variable that `objpatcher-service --help`
  names is in objpatcher-service.8, and every literal word of the tool's
  usage text (its service words, commands and from_text) in objpatcher.1.

Exit status 0 when all hold, 1 otherwise, naming what is missing.
"""

import os
import re
import shutil
import subprocess
import sys


def page_text(path):
    """The page's text with the roff escapes of its words undone: "\\-" is "-",
    font changes and zero-width escapes go."""
    with open(path, encoding="utf-8") as page:
        text = page.read()
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    return re.sub(r"\\f[BIRP]", "", text)


def help_names(help_text):
    """The options (--name, -h) and the environment variables that a --help
    text names: the variables are the first words of the lines of its
    "Environment:" part, split at commas."""
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-h)\b", help_text))
    variables = set()
    inside = False
    for line in help_text.splitlines():
        if line.strip() == "Environment:":
            inside = True
            continue
        if inside:
            match = re.match(r"\s+([A-Z][A-Z0-9_]*(?:,\s*[A-Z][A-Z0-9_]*)*)\s", line)
            if not match:
                break
            variables.update(name.strip() for name in match.group(1).split(","))
    return options, variables


def main():
    man_dir, tool, service = sys.argv[1:4]
    failures = []
    pages = {"objpatcher.1": tool, "objpatcher-service.8": service}

    if shutil.which("man"):
        for page in pages:
            result = subprocess.run(["man", "--warnings", "-l", os.path.join(man_dir, page)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                    env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            if result.returncode != 0 or result.stderr.strip():
                failures.append(f"man --warnings -l {page} (exit status {result.returncode}):\n{result.stderr}")
    else:
        print("man is missing (Debian package man-db): the pages are not formatted")

    help_text = subprocess.run([service, "--help"], capture_output=True, text=True, check=True).stdout
    options, variables = help_names(help_text)
    if not options or len(variables) < 5:
        failures.append(f"objpatcher-service --help names too few options or variables to be read right:\n{help_text}")
    page = page_text(os.path.join(man_dir, "objpatcher-service.8"))
    for name in sorted(options | variables):
        if not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", page):
            failures.append(f"objpatcher-service.8 lacks {name}, which objpatcher-service --help names")

    usage = subprocess.run([tool], capture_output=True, text=True).stdout
    words = set(re.findall(r"\b(?:[A-Z]{3,4}|create|update|delete|from_text)\b", usage.split("Notes:")[0]))
    if "from_text" not in words or "DML" not in words:
        failures.append(f"the tool's usage text could not be read right:\n{usage}")
    page = page_text(os.path.join(man_dir, "objpatcher.1"))
    for word in sorted(words):
        if not re.search(r"\b" + re.escape(word) + r"\b", page):
            failures.append(f"objpatcher.1 lacks {word}, which the tool's usage text names")

    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"checked {len(options)} options and {len(variables)} variables of objpatcher-service --help, "
              f"{len(words)} words of the tool's usage")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

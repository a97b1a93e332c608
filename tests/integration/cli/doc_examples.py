#!/usr/bin/env python3
"""Prints the shell examples of a document as one script, in their order.

Markdown (README.md, docs/user-guide.md): every fenced block marked sh or
console; in a console block the lines that begin with "$ " are the
commands, the rest is what they print. A block right after a line
"<!-- not run by the docs test: ... -->" (it builds or installs the project)
is left out. A man page (roff): every block between .EX and .EE.

The examples are taken from the documents themselves, so a changed example
is what the test runs next time.
"""
import re
import sys

SKIP = re.compile(r"^<!-- not run by the docs test: .+ -->$")


def markdown_examples(text):
    lines = text.splitlines()
    blocks = []
    previous = ""
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\w*)\s*$", lines[i])
        if not fence:
            if lines[i].strip():
                previous = lines[i].strip()
            i += 1
            continue
        kind = fence.group(1)
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        skipped = SKIP.match(previous) is not None
        previous = ""
        if skipped or kind not in ("sh", "console"):
            continue
        if kind == "console":
            body = [line[2:] for line in body if line.startswith("$ ")]
        blocks.append(body)
    return blocks


def roff_unescaped(line):
    for escape, plain in ((r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\e", "\\"), (r"\&", "")):
        line = line.replace(escape, plain)
    return line


def man_examples(text):
    blocks = []
    body = None
    for line in text.splitlines():
        if line.startswith(".EX"):
            body = []
        elif line.startswith(".EE"):
            blocks.append(body)
            body = None
        elif body is not None:
            body.append(roff_unescaped(line))
    return blocks


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    blocks = man_examples(text) if re.search(r"\.[0-9]$", path) else markdown_examples(text)
    if not blocks:
        sys.exit(path + ": no examples found")
    for number, block in enumerate(blocks, 1):
        print("# example %d of %s" % (number, path))
        print("\n".join(block))


main()

#!/usr/bin/env python3
"""Prints which tests a ctest run skipped, and why, from its JUnit file.

usage: skipped_tests.py JUNIT.xml

A skipped GoogleTest test says why between "FILE:LINE: Skipped" and its
"[  SKIPPED ] NAME" line; a Qt Test function on its "SKIP   : NAME REASON"
line; a script that exits with the skip code in its last line of output.
Tests skipped inside a program that ctest runs as one test (the install
test) are found the same way in that test's output. Tests with the same
reason are counted together, a few of them named.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_SKIPPED_AT = re.compile(r"^.*:\d+: Skipped$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+)")
GTEST_MARK = re.compile(r"^\[ *[A-Z]+ *\]")
QT_SKIP = re.compile(r"^SKIP\s*: (\S+) (.*)$")
NAMED_PER_REASON = 3


def skips_in_output(output):
    """(test, reason) for every skip the output of one ctest test tells of."""
    found = []
    reason = None
    for line in output.splitlines():
        if GTEST_SKIPPED_AT.match(line):
            reason = []
            continue
        skipped = GTEST_SKIPPED.match(line)
        if skipped:
            # A suite's summary lists its skipped tests again, without a reason before them.
            if reason is not None:
                found.append((skipped.group(1), " ".join(reason).strip() or "no reason given"))
            reason = None
            continue
        if reason is not None:
            if GTEST_MARK.match(line):
                reason = None
            else:
                reason.append(line.strip())
            continue
        qt = QT_SKIP.match(line)
        if qt:
            found.append((qt.group(1), qt.group(2).strip() or "no reason given"))
    return found


def main():
    tree = ElementTree.parse(sys.argv[1])
    skips = []
    for case in tree.getroot().iter("testcase"):
        # A parameterised test's name goes on with its parameter's bytes.
        name = case.get("name", "").split("  # GetParam()")[0]
        output = case.findtext("system-out") or ""
        inner = skips_in_output(output)
        if case.get("status") in ("notrun", "disabled"):
            if inner:
                skips.extend((name if len(inner) == 1 else name + ": " + test, why) for test, why in inner)
            else:
                lines = [line.strip() for line in output.splitlines() if line.strip()]
                skipped = case.find("skipped")
                why = lines[-1] if lines else (skipped.get("message") if skipped is not None else "")
                skips.append((name, why or "no reason given"))
        else:
            skips.extend((name + ": " + test, why) for test, why in inner)
    if not skips:
        print("No test was skipped.")
        return
    by_reason = collections.OrderedDict()
    for test, why in skips:
        by_reason.setdefault(why, []).append(test)
    print("Skipped tests: %d, for these reasons:" % len(skips))
    for why, tests in sorted(by_reason.items(), key=lambda item: -len(item[1])):
        shown = ", ".join(tests[:NAMED_PER_REASON])
        more = " and %d more" % (len(tests) - NAMED_PER_REASON) if len(tests) > NAMED_PER_REASON else ""
        print("  %4d  %s  (%s%s)" % (len(tests), why, shown, more))


main()

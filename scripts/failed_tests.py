#!/usr/bin/env python3
"""Prints, for every failed test in CTest's JUnit reports, the part of its output that says why.

A CI log is often seen only by its end, where the failing test's own output is long gone: this
repeats it there. For each failed test it prints the lines around the first failure a test
program marks (GoogleTest's "Failure" and "[  FAILED  ]" lines, node's "not ok" lines, a
sanitizer's report), or the output's end when no line is marked.

Usage: failed_tests.py REPORT.xml...; exits 1 when any test failed, 2 when a report cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ET

MARK = re.compile(r"(: Failure$|^\[  FAILED  \] |^\s*not ok \d+ - |^==\d+==ERROR: |runtime error: |^SUMMARY: )")
BEFORE, AFTER, TAIL = 20, 60, 15


def excerpt(output):
    lines = output.splitlines()
    first = next((i for i, line in enumerate(lines) if MARK.search(line)), None)
    if first is None:
        return lines[-(BEFORE + AFTER):]
    start, end = max(0, first - BEFORE), min(len(lines), first + AFTER)
    part = lines[start:end]
    if end < len(lines) - TAIL:
        part += ["[...]"] + lines[-TAIL:]
    elif end < len(lines):
        part += lines[end:]
    return part


def failures(report):
    out = []
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") != "fail" and case.find("failure") is None:
            continue
        output = "".join(e.text or "" for e in case.iter("system-out"))
        out.append((case.get("name", "?"), excerpt(output)))
    return out


def main(argv):
    found = []
    for report in argv[1:]:
        try:
            found += failures(report)
        except (OSError, ET.ParseError) as e:
            print(f"cannot read the test report {report}: {e}")
            return 2
    for name, part in found:
        print(f"--- {name} ---")
        for line in part:
            print(line[:400])
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

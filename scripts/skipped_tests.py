#!/usr/bin/env python3
"""Lists every skipped test and every skipped case inside a test from CTest's JUnit reports.

A test CTest did not run or reported skipped (exit status 77) counts, and so does each case a
test program reported skipped in its own output: GoogleTest's "[  SKIPPED ] Suite.Case" lines
and the "ok N - name # SKIP" lines of node's test runner (TAP). The patterns match whole lines
in exactly those programs' forms, so output that merely mentions the word is not counted.

Usage: skipped_tests.py REPORT.xml...; prints one line per skip ("<test>: <case>: <reason>")
and exits 1 when there is any, 2 when a report cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+)(?: \(\d+ ms\))?$")
# GoogleTest prints "<file>:<line>: Skipped" and then the message, before the case's line.
GTEST_REASON = re.compile(r"^\S+:\d+: Skipped$")
TAP_SKIPPED = re.compile(r"^\s*ok \d+ - (.*?) # SKIP\b ?(.*)$")
CTEST_REASON = re.compile(r"^SKIPPED: (.*)$")


def cases_in(output):
    """The skipped cases in a test program's output, each with its reason, in order."""
    found, seen, reason = [], set(), ""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if GTEST_REASON.match(line):
            reason = lines[i + 1].strip() if i + 1 < len(lines) else ""
            continue
        m = GTEST_SKIPPED.match(line)
        if m:
            if m.group(1) not in seen:
                seen.add(m.group(1))
                found.append((m.group(1), reason))
            reason = ""
            continue
        m = TAP_SKIPPED.match(line)
        if m:
            found.append((m.group(1), m.group(2)))
    return found


def skips(report):
    out = []
    for case in ET.parse(report).getroot().iter("testcase"):
        name = case.get("name", "?")
        output = "".join(e.text or "" for e in case.iter("system-out"))
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            why = next((m.group(1) for m in map(CTEST_REASON.match, output.splitlines()) if m), "")
            if not why and case.find("skipped") is not None:
                why = case.find("skipped").get("message", "")
            out.append(f"{name}: not run: {why}".rstrip(": "))
            continue
        for sub, why in cases_in(output):
            out.append(f"{name}: {sub}: {why}".rstrip(": "))
    return out


def main(argv):
    found = []
    for report in argv[1:]:
        try:
            found += skips(report)
        except (OSError, ET.ParseError) as e:
            print(f"cannot read the test report {report}: {e}")
            return 2
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

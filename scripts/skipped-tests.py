#!/usr/bin/env python3
"""The tests a run skipped and why, from CTest's JUnit reports (--output-junit).

    skipped-tests.py [--summary] RUN=REPORT...

A test skips when the machine lacks what it needs (tests/support/need.h): its
output then names it in a line "missing: WHAT". Without --summary: one line per
reason, with the runs' counts and the first tests' names. With --summary: one
phrase for the end of the run's closing line ("28 tests skipped: 28 missing
WHAT"), or nothing when no test was skipped. A report that cannot be read is
named (its skipped tests are not counted).
"""
import sys
import xml.etree.ElementTree as ElementTree

NO_REASON = "with no reason in their output"


def reason_of(output):
    """The reason a skipped test gave in its output."""
    lines = output.splitlines()
    for line in lines:
        if line.startswith("missing: "):
            return line.strip()
    # GoogleTest's own skip line, followed by the test's message.
    for i, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped") and lines[i + 1].strip():
            return lines[i + 1].strip()
    return NO_REASON


def skipped(report):
    """(test name, reason) of each test the report lists as not run to its end;
    None when the report cannot be read."""
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    found = []
    for case in root.iter("testcase"):
        if case.find("skipped") is None and case.get("status") != "notrun":
            continue
        out = case.find("system-out")
        # A parameterised test's name ends with its parameter ("  # GetParam() = ..."), left out here.
        name = case.get("name", "?").split("  # ", 1)[0]
        found.append((name, reason_of((out.text or "") if out is not None else "")))
    return found


def main(argv):
    summary = "--summary" in argv
    runs = [a.split("=", 1) for a in argv if a != "--summary"]
    if not runs or any(len(r) != 2 for r in runs):
        sys.exit("usage: skipped-tests.py [--summary] RUN=REPORT...")
    # reason -> run -> names, in the order first seen
    by_reason = {}
    unread = []
    for run, report in runs:
        found = skipped(report)
        if found is None:
            unread.append((run, report))
            continue
        for name, reason in found:
            by_reason.setdefault(reason, {}).setdefault(run, []).append(name)
    total = sum(len(names) for per_run in by_reason.values() for names in per_run.values())
    unread_note = "; ".join("the %s run's report %s could not be read" % (run, report) for run, report in unread)
    if total == 0:
        if unread_note:
            print(unread_note if summary else "test.sh: " + unread_note)
        return 0
    ordered = sorted(by_reason.items(), key=lambda item: -sum(len(n) for n in item[1].values()))
    if summary:
        parts = []
        for reason, per_run in ordered:
            count = sum(len(n) for n in per_run.values())
            said = reason[len("missing: "):] if reason.startswith("missing: ") else reason
            parts.append("%d %s%s" % (count, "missing " if reason.startswith("missing: ") else "", said))
        print("%d test%s skipped: %s%s" % (total, "" if total == 1 else "s", ", ".join(parts),
                                          "; " + unread_note if unread_note else ""))
        return 0
    for reason, per_run in ordered:
        count = sum(len(n) for n in per_run.values())
        where = ", ".join("%d %s" % (len(names), run) for run, names in per_run.items())
        several = len(per_run) > 1
        names = [n + (" (%s)" % run if several else "") for run, ns in per_run.items() for n in ns]
        shown = ", ".join(names[:3]) + (" and %d more" % (len(names) - 3) if len(names) > 3 else "")
        print("test.sh: %d test%s skipped (%s), %s: %s" % (count, "" if count == 1 else "s", where, reason, shown))
    reports = [report for run, report in runs if any(run in per_run for per_run in by_reason.values())]
    print("test.sh: the skipped tests' output: %s" % ", ".join(reports))
    if unread_note:
        print("test.sh: " + unread_note)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

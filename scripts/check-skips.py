#!/usr/bin/env python3
"""The skip gate of scripts/test.sh: a skipped test passes only when its stage expected it.

Usage: scripts/check-skips.py STAGE REPORT.xml < EXPECTED

REPORT is the JUnit report of a stage's tests (ctest --output-junit, or a gtest executable's
--gtest_output=xml). EXPECTED holds one line per skip the stage expects: a regular expression
that the whole test name must match, a tab, and why it skips there; blank lines and lines that
begin with '#' are passed over. Every skipped test is listed; exit status 1, with the test and
the reason the test itself gave, when one of them matches no line; 2 when the report cannot be
read. A test that a skip in its own process hides (ctest counts it as passed) is counted too.
"""
import re
import sys
import xml.etree.ElementTree as ET


def expected_skips(text):
    rows = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        pattern, sep, why = line.partition("\t")
        if not sep or not why.strip():
            sys.exit(f"check-skips: expected skip on line {n} has no tab and reason: {line!r}")
        rows.append((re.compile(pattern.strip()), why.strip()))
    return rows


def reason_given(case):
    """What the test said when it skipped: gtest's message, else the line after 'Skipped'."""
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return message if message != "SKIP_REGULAR_EXPRESSION_MATCHED" else "(no reason given)"


def skipped_cases(root):
    for case in root.iter("testcase"):
        name = case.get("name", "")
        # gtest's own report names the suite apart; ctest's names the whole test.
        suite = case.get("classname", "")
        if suite and not name.startswith(suite):
            name = f"{suite}.{name}"
        if case.find("skipped") is not None or case.get("result") == "skipped":
            yield name, reason_given(case)
        elif "[  SKIPPED ]" in (case.findtext("system-out") or ""):
            yield name, reason_given(case)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: scripts/check-skips.py STAGE REPORT.xml < EXPECTED")
    stage, report = sys.argv[1], sys.argv[2]
    rows = expected_skips(sys.stdin.read())
    try:
        root = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"check-skips: {stage}: cannot read {report}: {e}", file=sys.stderr)
        sys.exit(2)
    unexpected = []
    for name, reason in skipped_cases(root):
        why = next((w for p, w in rows if p.fullmatch(name)), None)
        if why is None:
            unexpected.append((name, reason))
            print(f"skip gate: {stage}: UNEXPECTED skip of {name}: {reason}")
        else:
            print(f"skip gate: {stage}: {name} skipped as expected ({why})")
    if unexpected:
        print(f"skip gate: {stage}: {len(unexpected)} test(s) skipped that this stage must run; "
              "a skip counts as a pass in ctest, so the run fails here", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fails when a test of a CTest run skipped for anything but a missing program of the machine.

Reads CTest's JUnit report (ctest --output-junit). A test may skip only through ORVANTIX_SKIP_WITHOUT
(tests/support/HostProcess.h), whose message is "missing prerequisite: <name>", and only for a name of
ALLOWED. A skip because the program misbehaved would otherwise count as a pass.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

ALLOWED = {"jackd", "sox", "sndfile-info", "Xvfb"}
PREREQUISITE = re.compile(r"missing prerequisite: (\S+)")


def main(report_path):
    try:
        cases = ElementTree.parse(report_path).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        print(f"check-test-skips: cannot read {report_path}: {error}", file=sys.stderr)
        return 1

    refused = []
    for case in cases:
        if case.find("skipped") is None:
            continue
        output = case.findtext("system-out") or ""
        names = PREREQUISITE.findall(output)
        if not names or any(name not in ALLOWED for name in names):
            lines = [line for line in output.splitlines() if "Skipped" in line or "prerequisite" in line]
            refused.append((case.get("name"), lines))

    for name, lines in refused:
        print(f"check-test-skips: {name} skipped without a missing prerequisite of the machine", file=sys.stderr)
        for line in lines:
            print(f"    {line}", file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: check-test-skips.py <ctest-junit.xml>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))

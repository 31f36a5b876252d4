"""Prints "PASSED FAILED" for a ctest JUnit report (ctest --output-junit).

A test that ran and has no failure passed; a disabled or skipped one counts
neither way; every other test (failed, not run, timed out) failed.
"""

import sys
import xml.etree.ElementTree as ElementTree


def totals(report_path):
    passed = failed = 0
    for case in ElementTree.parse(report_path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "disabled" or case.find("skipped") is not None:
            continue
        if status == "run" and case.find("failure") is None:
            passed += 1
        else:
            failed += 1
    return passed, failed


if __name__ == "__main__":
    print(*totals(sys.argv[1]))

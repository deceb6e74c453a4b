#!/usr/bin/env python3
"""Prints the output of every test that failed in a CTest log.

Usage: failed_output.py <build folder> [lines per test]
Reads Testing/Temporary/LastTest.log; a test section starts with "N/M Testing: name" and its result
line is "Test Passed." or "Test Failed." (or a time-out / exception message). A CTest entry runs a
whole GoogleTest suite: for each test that failed in it the last lines of that test's own output are
printed, and the entry's last lines after them (a crash or time-out ends there, after the name of
the test that was running).
"""
import re
import sys
from pathlib import Path


def failed_tests(lines):
    """The GoogleTest tests that failed in one entry's output: (name, first line, line after the end)."""
    sections, start = [], {}
    for index, line in enumerate(lines):
        m = re.match(r"^\[ RUN      \] (\S+)", line)
        if m:
            start[m.group(1)] = index
            continue
        m = re.match(r"^\[  FAILED  \] (\S+) \(", line)
        if m and m.group(1) in start:
            sections.append((m.group(1), start.pop(m.group(1)), index + 1))
    return sections


def unfinished_test(lines):
    """The test that was running when the output ended (a crash or a time-out), or None."""
    running = None
    for line in lines:
        m = re.match(r"^\[ RUN      \] (\S+)", line)
        if m:
            running = m.group(1)
        elif running and re.match(r"^\[ +(OK|FAILED|SKIPPED) +\] " + re.escape(running) + r" \(", line):
            running = None
    return running


def main() -> int:
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 2
    build = Path(sys.argv[1])
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.exists():
        return 0
    name, lines, in_output, ended = None, [], False, False
    for line in log.read_text(errors="replace").splitlines():
        m = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if m:
            name, lines, in_output, ended = m.group(1), [], False, False
            continue
        if line == "Output:":
            in_output = True
            continue
        if line == "<end of output>":
            in_output, ended = False, True
            continue
        if in_output:
            lines.append(line)
        elif name and ended and (line.startswith("Test Failed") or line.startswith("Test Not Run")):
            print(f"---- {name}: {line}")
            shown = 0
            for test, first, end in failed_tests(lines):
                print(f"  ---- {test}")
                for kept in lines[max(first, end - keep):end]:
                    print(f"  {kept}")
                shown = end
            running = unfinished_test(lines)
            if running:
                print(f"  ---- ended while running: {running}")
            # what came after the failed tests: the summary, a crash, the leak checker's report
            for kept in lines[max(shown, len(lines) - keep):]:
                print(f"  {kept}")
            name = None
    return 0


if __name__ == "__main__":
    sys.exit(main())

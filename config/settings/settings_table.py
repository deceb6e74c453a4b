#!/usr/bin/env python3
"""Checks config/settings.tsv and turns it into the C++ table the tools compile in.

  settings_table.py TABLE OUTPUT.inc

The table is UTF-8, tab-separated, with the header line
  key  name  type  default  range  restart  meaning
A malformed row stops the build with its line number.
"""
import re
import sys

HEADER = ["key", "name", "type", "default", "range", "restart", "meaning"]
TYPES = {"dword", "qword", "string", "expand_string", "multi_string", "binary"}
NUMBER_RANGE = re.compile(r"^-?\d+\.\.-?\d+$")


def fail(path, line, why):
    sys.stderr.write("%s:%d: %s\n" % (path, line, why))
    sys.exit(1)


def read(path):
    rows = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0].split("\t") != HEADER:
        fail(path, 1, "the first line must be the header: " + "\\t".join(HEADER))
    for number, line in enumerate(lines[1:], start=2):
        cells = line.split("\t")
        if len(cells) != len(HEADER):
            fail(path, number, "%d cells, %d wanted" % (len(cells), len(HEADER)))
        key, name, kind, default, value_range, restart, meaning = cells
        if not key.startswith(("HKLM\\", "HKCU\\")):
            fail(path, number, "the key must begin with HKLM\\ or HKCU\\")
        if not name:
            fail(path, number, "no value name")
        if kind not in TYPES:
            fail(path, number, "type %r is none of %s" % (kind, ", ".join(sorted(TYPES))))
        if restart not in ("yes", "no"):
            fail(path, number, "restart must be yes or no")
        if not meaning:
            fail(path, number, "no meaning")
        if value_range and ".." in value_range:
            if not NUMBER_RANGE.match(value_range) or kind not in ("dword", "qword"):
                fail(path, number, "a range MIN..MAX is for numbers")
            low, high = (int(x) for x in value_range.split(".."))
            if low > high:
                fail(path, number, "range %s is empty" % value_range)
            if default and not (low <= int(default) <= high):
                fail(path, number, "default %s is outside %s" % (default, value_range))
        elif value_range:
            values = value_range.split("|")
            if any(not v for v in values):
                fail(path, number, "an empty choice in %r" % value_range)
            if default and default.lower() not in (v.lower() for v in values):
                fail(path, number, "default %s is none of %s" % (default, value_range))
        if kind in ("dword", "qword") and default and not re.match(r"^-?\d+$", default):
            fail(path, number, "default %r of a number is no number" % default)
        identity = (key.lower(), name.lower())
        if identity in seen:
            fail(path, number, "%s %s is listed twice" % (key, name))
        seen.add(identity)
        rows.append(cells)
    return rows


def literal(text):
    out = '"'
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out += "\\" + c
        elif 32 <= byte < 127:
            out += c
        else:
            out += '""\\x%02x""' % byte
    return out + '"'


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    rows = read(argv[1])
    with open(argv[2], "w", encoding="utf-8") as out:
        out.write("// Made from config/settings.tsv by config/settings/settings_table.py; edit the table instead.\n")
        for key, name, kind, default, value_range, restart, meaning in rows:
            out.write("{%s, %s, %s, %s, %s, %s, %s},\n" % (
                literal(key), literal(name), literal(kind), literal(default), literal(value_range),
                "true" if restart == "yes" else "false", literal(meaning)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

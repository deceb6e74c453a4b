#!/usr/bin/env python3
"""Writes the settings reference (docs/settings.md) from the table of settings (config/settings.tsv).

    scripts/settings_doc.py [TABLE [OUT]]       write OUT (default docs/settings.md)
    scripts/settings_doc.py --check [TABLE [OUT]]
                                                exit 1 when OUT is not what TABLE makes

The table is UTF-8, tab-separated, with the header line
    key  name  type  default  range  restart  meaning
key is the registry key as tarvo-settings takes it (or a pattern with a placeholder such as <trunk>),
type one of dword qword string expand_string multi_string binary, range MIN..MAX, a|b|c or empty,
restart yes or no. A row that breaks these rules stops the script with TABLE:LINE: and the reason
(exit code 2); nothing is written then.
"""
import os
import re
import sys

COLUMNS = ["key", "name", "type", "default", "range", "restart", "meaning"]
TYPES = {
    "dword": "dword (32-bit number, `dword:` and 1 to 8 hexadecimal digits)",
    "qword": "qword (64-bit number, `hex(b):` and 8 bytes, lowest first)",
    "string": "string (`\"text\"`)",
    "expand_string": "expand_string (text with `%VARIABLE%`, `hex(2):` UTF-16LE bytes)",
    "multi_string": "multi_string (list of texts, `hex(7):` UTF-16LE bytes)",
    "binary": "binary (`hex:` bytes)",
}
RANGE = re.compile(r"^(-?(0x[0-9A-Fa-f]+|[0-9]+)\.\.-?(0x[0-9A-Fa-f]+|[0-9]+)|[^|]+(\|[^|]+)+)$")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class TableError(Exception):
    pass


def read_table(path):
    """The rows of the table as dicts, in the table's order."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise TableError(f"{path}: cannot read: {e}") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise TableError(f"{path}:1: empty table, the header line is missing")
    header = lines[0].rstrip("\r").lstrip("\ufeff").split("\t")
    if header != COLUMNS:
        raise TableError(f"{path}:1: header must be '{chr(9).join(COLUMNS)}', is '{chr(9).join(header)}'")
    rows, seen = [], {}
    for number, line in enumerate(lines[1:], start=2):
        line = line.rstrip("\r")
        if not line.strip():
            continue
        cells = line.split("\t")
        if len(cells) != len(COLUMNS):
            raise TableError(f"{path}:{number}: {len(cells)} fields, the header has {len(COLUMNS)}")
        row = dict(zip(COLUMNS, (c.strip() for c in cells)))
        where = f"{path}:{number}"
        if not row["key"] or not row["name"]:
            raise TableError(f"{where}: key and name must not be empty")
        if row["type"] not in TYPES:
            raise TableError(f"{where}: type '{row['type']}' is none of {', '.join(TYPES)}")
        if row["restart"] not in ("yes", "no"):
            raise TableError(f"{where}: restart must be yes or no, is '{row['restart']}'")
        if row["range"] and not RANGE.match(row["range"]):
            raise TableError(f"{where}: range '{row['range']}' is neither MIN..MAX nor a|b|c")
        if not row["meaning"]:
            raise TableError(f"{where}: the meaning is empty")
        ident = (row["key"].lower(), row["name"].lower())
        if ident in seen:
            raise TableError(f"{where}: {row['name']} under {row['key']} is already on line {seen[ident]}")
        seen[ident] = number
        rows.append(row)
    return rows


def cell(text):
    """Text made safe for one cell of a Markdown table."""
    return text.replace("\\", "\\\\").replace("|", "\\|").replace("<", "&lt;").replace("\n", " ")


def code(text):
    """Text as a code span of one table cell (a pipe escaped, the rest as it stands)."""
    return "`" + text.replace("|", "\\|").replace("`", "'") + "`" if text else ""


def render(rows, table_name):
    out = [
        "# Settings reference",
        "",
        "<!-- Written by scripts/settings_doc.py from " + table_name + "; edit the table, not this page. -->",
        "",
        "Every local setting the server and its tools read, with where it lives, its type, its default,",
        "the values it takes and whether the server must be restarted for a change to take effect. The",
        "settings are kept in the hive files of the settings folder (`$TARVO_SETTINGS_DIR`, else",
        "`$TARVO_HOME/settings`) and are changed with `tarvo-settings` ([tools](tools.md#tarvo-settings)), for example:",
        "",
        "    tarvo-settings set 'HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options' SIPListenerPort dword:000013c4",
        "",
        "A setting that is not set takes its default. \"Restart: no\" means the running server reads the",
        "value again when it needs it; \"yes\" that it reads it at its start only. The settings of the",
        "configuration store (users, trunks, globals) are not local settings: `tarvo-cds` changes them",
        "([operating](operating.md)).",
        "",
        "Types and how `tarvo-settings set` writes them:",
        "",
    ]
    out += [f"- {TYPES[t]}" for t in TYPES]
    groups = {}
    for row in rows:
        groups.setdefault(row["key"], []).append(row)
    for key in sorted(groups, key=str.lower):
        out += ["", f"## `{key}`", "", "| name | type | default | range | restart | meaning |", "|---|---|---|---|---|---|"]
        for row in sorted(groups[key], key=lambda r: r["name"].lower()):
            out.append("| " + " | ".join([
                f"\"{cell(row['name'])}\"", row["type"], code(row["default"]) or "(none)",
                code(row["range"]), row["restart"], cell(row["meaning"])]) + " |")
    out.append("")
    return "\n".join(out)


def main(argv):
    if argv in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if any(a.startswith("-") for a in args) or len(args) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    table = args[0] if args else os.path.join(ROOT, "config", "settings.tsv")
    target = args[1] if len(args) > 1 else os.path.join(ROOT, "docs", "settings.md")
    try:
        rows = read_table(table)
    except TableError as e:
        print(f"settings_doc: {e}", file=sys.stderr)
        return 2
    text = render(rows, os.path.relpath(table, ROOT) if table.startswith(ROOT) else os.path.basename(table))
    if check:
        try:
            with open(target, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print(f"settings_doc: {target} is not up to date with {table}: run scripts/settings_doc.py",
                  file=sys.stderr)
            return 1
        print(f"settings_doc: {target} is up to date ({len(rows)} settings)")
        return 0
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, target)
    print(f"settings_doc: wrote {target} ({len(rows)} settings)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

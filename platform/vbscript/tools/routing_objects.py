#!/usr/bin/env python3
"""Makes the table of the objects a routing script sees, for tarvo-vbs --routing, from the dispatch
tables of the server's script objects and the constants of their type library.

  routing_objects.py OUTPUT.inc TYPELIB.cpp OBJECT.cpp...

Each member row: interface name, member name, kind (G get, P put, M method), the fewest and the most
arguments, the index of the first argument passed by reference (-1: none) and the result's type
(S text, I number, R real, V variant, D object, U unknown, - none).
"""
import re
import sys

PARAMS = re.compile(r"static\s+constexpr\s+Com::SParamInfo\s+(k\w+)\[\]\s*=\s*\{(.*?)\};", re.S)
MEMBER = re.compile(r"M::(Get|Put|PutRef|Method)<[^>]*>\(\s*[^,]+,\s*L\"(\w+)\"\s*(?:,\s*(k\w+))?\s*(?:,\s*(VT_\w+))?\s*\)")
INTERFACE = re.compile(r"MakeInterfaceInfo\(\s*L\"(\w+)\"")
ENTRY = re.compile(r"\{\s*L\"\w+\"\s*,([^{}]*)\}")
CONSTANT = re.compile(r"\{\s*L\"(\w+)\"\s*,\s*(-?\d+)\s*\}")
RESULT = {"VT_BSTR": "S", "VT_I4": "I", "VT_INT": "I", "VT_UINT": "I", "VT_BOOL": "I", "VT_R8": "R",
          "VT_VARIANT": "V", "VT_DISPATCH": "D", "VT_UNKNOWN": "U"}


def members(text):
    rows = []
    start = 0
    for interface in INTERFACE.finditer(text):
        block = text[start:interface.start()]
        start = interface.end()
        params = {}
        for p in PARAMS.finditer(block):
            entries = ENTRY.findall(p.group(2))
            required = sum(1 for e in entries if not re.search(r",\s*true\b", e))
            byref = next((i for i, e in enumerate(entries) if "VT_BYREF" in e), -1)
            params[p.group(1)] = (required, len(entries), byref)
        for m in MEMBER.finditer(block):
            kind = {"Get": "G", "Put": "P", "PutRef": "P", "Method": "M"}[m.group(1)]
            low, high, byref = params.get(m.group(3), (0, 0, -1)) if m.group(3) else (0, 0, -1)
            if m.group(3) and m.group(3) not in params:
                raise SystemExit("%s: parameters %s not found" % (interface.group(1), m.group(3)))
            rows.append((interface.group(1), m.group(2), kind, low, high, byref, RESULT.get(m.group(4), "-")))
    return rows


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], encoding="utf-8") as f:
        typelib = f.read()
    enums = typelib[typelib.find("kPBXResult"):typelib.find("kEnumerations")]
    constants = CONSTANT.findall(enums)
    rows = []
    for path in argv[3:]:
        with open(path, encoding="utf-8") as f:
            rows += members(f.read())
    if not constants or not rows:
        raise SystemExit("no constants or no members found")
    with open(argv[1], "w", encoding="utf-8") as out:
        out.write("// Made by platform/vbscript/tools/routing_objects.py from the script objects' dispatch tables.\n")
        out.write("#define ROUTING_MEMBERS \\\n")
        for r in rows:
            out.write("  {L\"%s\", L\"%s\", '%s', %d, %d, %d, '%s'}, \\\n" % r)
        out.write("\n#define ROUTING_CONSTANTS \\\n")
        for name, value in constants:
            out.write("  {L\"%s\", %s}, \\\n" % (name, value))
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Finds the local settings the server's sources read and compares them with config/settings.tsv.

  scan_settings.py SOURCE_ROOT                 list the value names read, one a line, with where
  scan_settings.py SOURCE_ROOT --check TABLE   exit 1 naming every name read that TABLE lacks

A read is a call of SConfig's GetNumValue, GetStringWithDefault, GetString, GetBool or GetBinary, or
of Plat::GetValue, whose name is a literal or a named constant. A read through a parameter is
followed to the calls of the function that takes it (ReadPort(options, S::H323CallSignalingPort, ..)),
and a read through a table's field to the table's literal entries.
"""
import os
import re
import sys

SKIP_DIRS = {"tests", "bench", "testphone", "build", ".git", "tools"}
READ = re.compile(r"\.(GetNumValue|GetStringWithDefault|GetString|GetBool|GetBinary)\(\s*([^,()]+(?:\([^()]*\))?[^,()]*)")
PLAT_READ = re.compile(r"Plat::GetValue\(\s*[^,]+,\s*[^,]+,\s*([^,]+?),\s*\w+\s*\)")
CONSTANT = re.compile(r"(?:constexpr|const)\s+(?:char|wchar_t)\s*(?:const\s*)?(?:\*\s*(?:const\s+)?)?([A-Za-z_]\w*)\s*(?:\[\])?\s*=\s*L?\"((?:[^\"\\]|\\.)*)\"")
QUALIFIED_CONSTANT = re.compile(r"(?:const\s+)?(?:char|wchar_t)\s*(?:const\s*)?\*\s*const\s+([A-Za-z_]\w*)::([A-Za-z_]\w*)\s*=\s*L?\"((?:[^\"\\]|\\.)*)\"")
SETTING_NAME = re.compile(r"^[A-Za-z][\w ]*$")
LITERAL = re.compile(r"^L?\"((?:[^\"\\]|\\.)*)\"$")
IDENT = re.compile(r"^(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)$")
# "Prefix + std::to_string(n)": the numbered settings Prefix1, Prefix2, ...
NUMBERED = re.compile(r"^((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*|L?\"[^\"]*\")\s*\+\s*std::to_string")
WRAPPER_PARAM = re.compile(r"(?:const\s+char\s*\*|const\s+std::w?string\s*&|const\s+wchar_t\s*\*)\s*(\w+)")
# Reads that are not of a setting: the class registrations, the hive library itself, and the writer of
# defaults, which reads only to see whether a value is there.
NOT_SETTINGS = ("ClassTable.cpp", "Registration.cpp", os.path.join("velklib", "src", "Registry.cpp"),
                "DefaultSettings.cpp", os.path.join("velklib", "src", "Config.cpp"))
# Reads whose names are made at run time: a trace level per trace module, named by its tag.
DYNAMIC = {os.path.join("velklib", "src", "TraceFile.cpp"): "<module>"}


def sources(root):
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for f in files:
            if f.endswith((".cpp", ".h")):
                yield os.path.join(base, f)


def unescape(text):
    return text.replace("\\\\", "\\")


def collect_constants(files):
    constants = {}
    for path, text in files.items():
        for m in CONSTANT.finditer(text):
            constants.setdefault(m.group(1), set()).add(unescape(m.group(2)))
        for m in QUALIFIED_CONSTANT.finditer(text):
            constants.setdefault(m.group(2), set()).add(unescape(m.group(3)))
    return constants


def resolve(arg, constants):
    """The names an argument stands for, or None when it is a variable."""
    arg = arg.strip()
    for wrap in ("FromUtf8(", "Tools::Utf8ToWide(", "Tools::Plat::Utf8ToWide(", "Plat::Utf8ToWide(", "Tools::ToNarrowString(", "std::string("):
        if arg.startswith(wrap) and arg.endswith(")"):
            arg = arg[len(wrap):-1].strip()
    m = LITERAL.match(arg)
    if m:
        return {unescape(m.group(1))}
    m = NUMBERED.match(arg)
    if m:
        base = resolve(m.group(1), constants)
        return {b + "<N>" for b in base} if base else None
    m = IDENT.match(arg)
    if m and m.group(1) in constants and (not m.group(1)[0].islower() or m.group(1).startswith("k")):
        # Constants of one name in several namespaces: the ones that can name a setting.
        return {v for v in constants[m.group(1)] if SETTING_NAME.match(v)} or None
    return None


def enclosing_function(text, pos):
    """The name and parameter list of the function or lambda a position stands in."""
    depth = 0
    i = pos
    while i > 0:
        c = text[i]
        if c == "}":
            depth += 1
        elif c == "{":
            if depth == 0:
                head = text[max(0, i - 400):i]
                m = re.search(r"(\w+)\s*=\s*\[[^\]]*\]\s*\(([^()]*)\)[^{;]*$", head) or \
                    re.search(r"(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:->\s*[\w:<>]+\s*)?$", head)
                if m and m.group(1) not in ("for", "if", "while", "switch", "catch"):
                    return m.group(1), m.group(2)
            else:
                depth -= 1
        i -= 1
    return None, ""


def args_of_call(text, start):
    """The top-level arguments of the call whose '(' is at start."""
    depth, args, cur = 0, [], ""
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
            if depth == 1:
                i += 1
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(cur)
                return args
        elif c == "," and depth == 1:
            args.append(cur)
            cur = ""
            i += 1
            continue
        elif c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur += text[i:j + 1]
            i = j + 1
            continue
        cur += c
        i += 1
    return args


def scan(root):
    files = {}
    for path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            files[path] = f.read()
    constants = collect_constants(files)
    found = {}  # name -> first place it is read
    unresolved = []

    def add(names, where):
        for n in names:
            found.setdefault(n, where)

    for path, text in files.items():
        if path.endswith(NOT_SETTINGS):
            continue
        rel = os.path.relpath(path, root)
        reads = [(m.start(), m.group(2)) for m in READ.finditer(text)]
        reads += [(m.start(), m.group(1)) for m in PLAT_READ.finditer(text)]
        for pos, arg in reads:
            where = "%s:%d" % (rel, text.count("\n", 0, pos) + 1)
            names = resolve(arg, constants)
            if names is not None:
                add(names, where)
                continue
            if any(path.endswith(k) for k in DYNAMIC):
                add({v for k, v in DYNAMIC.items() if path.endswith(k)}, where)
                continue
            variable = re.sub(r"\s+", "", arg)
            variable = re.sub(r"\.c_str\(\)$", "", variable)
            variable = re.sub(r"^(?:Tools::ToNarrowString|Tools::Utf8ToWide|Plat::Utf8ToWide)\((.*)\)$", r"\1", variable)
            suffix = ""
            # A name made of a parameter and a running number.
            made = re.search(r"\b%s\s*=\s*(\w+)\s*\+\s*std::to_string" % re.escape(variable), text[max(0, pos - 600):pos])
            if made:
                variable, suffix = made.group(1), "<N>"
            # A parameter of the enclosing function: the names its callers pass.
            fn, params = enclosing_function(text, pos)
            pnames = WRAPPER_PARAM.findall(params)
            if fn and variable in pnames:
                index = [p.strip() for p in params.split(",")]
                index = next(i for i, p in enumerate(index) if re.search(r"\b%s$" % re.escape(variable), p))
                hits = calls = own_hits = 0
                # A lambda or a function of this file called here is called nowhere else; a function
                # called from other files may be called from any of them.
                callers = [(path, text)] + [(p, t) for p, t in files.items() if p != path]
                for other_path, other in callers:
                    if own_hits and other_path != path:
                        break
                    for call in re.finditer(r"(?<![\w.>:])%s\s*\(" % re.escape(fn), other):
                        args = args_of_call(other, call.end() - 1)
                        calls += 1
                        if len(args) > index:
                            names = resolve(args[index], constants)
                            if names:
                                hits += 1
                                own_hits += other_path == path
                                names = {n + suffix for n in names}
                                add(names, "%s (through %s)" % (os.path.relpath(other_path, root), fn))
                # A function nothing calls reads nothing; one whose callers' names are all found is done.
                if hits or calls <= 1:
                    continue
            # A field of a table's entry: the literals or constants that open the entries of the tables
            # defined in the function before the read.
            field = re.match(r"^\w+(?:->|\.)(\w+)$", variable)
            if field:
                start = text.rfind("\n}", 0, pos)
                entries = re.findall(r"\{\s*((?:L?\"[^\"]+\")|(?:[A-Za-z_]\w*::)+[A-Za-z_]\w*|k[A-Z]\w*)\s*,",
                                     text[max(0, start):pos])
                names = set()
                for e in entries:
                    names |= resolve(e, constants) or set()
                if names:
                    add(names, where + " (table)")
                    continue
            # A field of a structure whose constructor takes it: the structure's initialisers.
            if field:
                names = set()
                for other in files.values():
                    for ctor in re.finditer(r"\b(\w+)\(([^()]*\b%s\b[^()]*)\)\s*:" % re.escape(field.group(1)), other):
                        params = [p.strip() for p in ctor.group(2).split(",")]
                        idx = [i for i, p in enumerate(params) if re.search(r"\b%s$" % re.escape(field.group(1)), p)]
                        if not idx:
                            continue
                        for o in files.values():
                            for init in re.finditer(r"\b%s\s+\w+\s*\{" % re.escape(ctor.group(1)), o):
                                args = args_of_call(o, init.end() - 1)
                                if len(args) > idx[0]:
                                    names |= resolve(args[idx[0]], constants) or set()
                if names:
                    add(names, where + " (initialisers)")
                    continue
            unresolved.append((where, arg.strip()))
    return found, unresolved


def read_table(path):
    names, patterns = set(), []
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            cells = line.rstrip("\n").split("\t")
            if len(cells) != len(header):
                continue
            name = cells[1].lower()
            if "<n>" in name:
                patterns.append(name)
            names.add(name)
    return names, patterns


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    found, unresolved = scan(argv[1])
    if len(argv) == 4 and argv[2] == "--check":
        names, _ = read_table(argv[3])
        missing = sorted(n for n in found if n.lower() not in names)
        for n in missing:
            print("setting %s (read at %s) is not in %s" % (n, found[n], argv[3]))
        for where, arg in unresolved:
            print("a setting read at %s through %s: name it with a constant or a literal" % (where, arg))
        return 1 if missing or unresolved else 0
    for n in sorted(found, key=str.lower):
        print("%s\t%s" % (n, found[n]))
    for where, arg in unresolved:
        print("?\t%s\t%s" % (where, arg))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

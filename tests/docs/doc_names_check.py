#!/usr/bin/env python3
"""Checks that what the user documentation names exists.

    doc_names_check.py ROOT BIN [FILE.md...]

FILEs (default: README.md, DEVELOPERS.md, bench/README.md and docs/*.md of ROOT) are read as Markdown:
- every relative link must reach a file or folder of ROOT, and its #anchor a heading of the target page;
- every path of the repository in code (inline or in a block), scripts and commands among them, must
  exist: a path whose first part is a top-level entry of ROOT (scripts/run.sh, platform/cdrdb/sql);
- every program named in code (the first word of a command or an inline span, or build/.../bin/NAME)
  that is one of ours (tarvosrv, tarvo-*) must be in BIN, the programs of the build tree;
- every benchmark program named in code (NAME_bench) must have its source bench/NAME_bench.cpp.
Prints one line per fault, FILE:LINE: what, and exits 1 when there is any.
"""
import os
import re
import sys

LINK = re.compile(r"(?<!\!)\[([^\]]*)\]\(([^)\s]+)\)")
INLINE = re.compile(r"(`+)(.+?)\1")
PROGRAM = re.compile(r"^(tarvosrv|tarvo-[a-z0-9]+(-[a-z0-9]+)*)$")
BENCH = re.compile(r"^[a-z0-9_]+_bench$")
BIN_PATH = re.compile(r"^(?:\./)?build/[^/]+/bin/([^/]+)$")
ENV_ASSIGN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
WRAPPERS = {"sudo", "exec", "env", "time", "nohup", "taskset", "setpriv", "ionice", "nice"}


def slug(heading):
    """The anchor a heading gets, as the common Markdown renderers make it."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, counts, fenced = set(), {}, False
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.lstrip().startswith("```"):
                    fenced = not fenced
                m = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
                if m:
                    base = slug(m.group(1))
                    n = counts.get(base, 0)
                    counts[base] = n + 1
                    found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def blocks(text):
    """(line number, line, is a line of a code block) for each line: fenced blocks, and indented
    blocks that begin after a blank line."""
    fenced = in_indented = False
    previous_blank = True
    for number, line in enumerate(text.split("\n"), start=1):
        stripped = line.strip()
        if stripped.startswith("```"):
            fenced = not fenced
            previous_blank = False
            continue
        if fenced:
            yield number, line, True
            continue
        indented = line.startswith("    ") and bool(stripped)
        in_indented = indented and (in_indented or previous_blank)
        if stripped:
            previous_blank = False
        else:
            previous_blank = True
        yield number, line, in_indented


def code_pieces(text):
    """(line number, code text) for each code-block line and each inline code span."""
    for number, line, is_code in blocks(text):
        if is_code:
            yield number, line.strip()
        else:
            for m in INLINE.finditer(line):
                yield number, m.group(2).strip()


def links(text):
    for number, line, is_code in blocks(text):
        if not is_code:
            for m in LINK.finditer(INLINE.sub("", line)):
                yield number, m.group(2)


def tokens(code):
    for word in code.split():
        word = word.strip("'\"(),;[]{}")
        if word.endswith((".", ":")) and not word.endswith(("..", "/.")):
            word = word.rstrip(".:")
        if word:
            yield word


def command_words(code):
    """The program a command line runs, after variable assignments and wrappers such as sudo."""
    words = code.split()
    i = 0
    while i < len(words):
        w = words[i]
        if ENV_ASSIGN.match(w) or w in WRAPPERS or w.startswith("-") or w in ("|", "&&", ";"):
            i += 1
            continue
        if re.match(r"^[0-9]+(,[0-9]+)*$", w):  # taskset's CPU list
            i += 1
            continue
        yield w.strip("'\"")
        return


def check(root, bin_dir, files):
    faults = []
    top = {e for e in os.listdir(root) if e not in ("build", ".git") and not e.startswith(".")}
    programs = set(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else set()
    for doc in files:
        rel = os.path.relpath(doc, root)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for number, target in links(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, frag = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(dest):
                faults.append(f"{rel}:{number}: link to {target}: no such file")
            elif frag and dest.endswith(".md") and frag not in anchors(dest):
                faults.append(f"{rel}:{number}: link to {target}: no heading #{frag} in {os.path.relpath(dest, root)}")
        for number, code in code_pieces(text):
            first = next(command_words(code), "")
            named = set()
            for word in [first] + list(tokens(code)):
                m = BIN_PATH.match(word)
                if m:
                    named.add(m.group(1))
                    continue
                if "$" in word or "<" in word or "*" in word or word.startswith("/") or "://" in word:
                    continue
                parts = word.split("/")
                if len(parts) > 1 and parts[0] in top:
                    path = re.sub(r":\d+$", "", word.rstrip("/"))
                    if not os.path.exists(os.path.join(root, path)):
                        faults.append(f"{rel}:{number}: {path}: no such file or folder in the repository")
            if PROGRAM.match(os.path.basename(first)):
                named.add(os.path.basename(first))
            for name in sorted(named):
                if PROGRAM.match(name) and name not in programs:
                    faults.append(f"{rel}:{number}: program {name} is not built in {bin_dir}")
            bench = os.path.basename(first)
            if BENCH.match(bench) and not os.path.exists(os.path.join(root, "bench", bench + ".cpp")):
                faults.append(f"{rel}:{number}: benchmark {bench} has no bench/{bench}.cpp")
    return list(dict.fromkeys(faults))


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, bin_dir = os.path.abspath(argv[0]), argv[1]
    files = [os.path.abspath(f) for f in argv[2:]]
    if not files:
        files = [os.path.join(root, f) for f in ("README.md", "DEVELOPERS.md", os.path.join("bench", "README.md"))]
        docs = os.path.join(root, "docs")
        if os.path.isdir(docs):
            files += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
        files = [f for f in files if os.path.exists(f)]
    if not os.path.isdir(bin_dir):
        print(f"doc_names_check: {bin_dir}: no such folder of programs", file=sys.stderr)
        return 2
    faults = check(root, bin_dir, files)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"doc_names_check: {len(files)} pages, every file, link and program they name exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Owners of the live heap from the first two leak-checker reports of one process
(bench/heap_owners_preload.c; a report at the process's exit may follow): the heap by allocating
place in the second report less the first, divided by a count (the calls
held between the two), largest first.

    bench/heap_owners.py STDERR_FILE COUNT [--depth N] [--top N] [--root DIR]

A block's owner is the first N frames of its allocation path inside the source tree (DIR, by
default this file's parent folder), so `operator new` and the standard library's frames are skipped.
"""
import argparse
import collections
import functools
import os
import re
import sys

LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (.+?) (\S+):(\d+)(?::\d+)?$")


def reports(path):
    """The reports of the file, each a list of (bytes, objects, frames)."""
    found, current, entry = [], None, None
    with open(path, errors="replace") as text:
        for line in text:
            if "ERROR: LeakSanitizer" in line:
                current = []
                found.append(current)
                entry = None
                continue
            if current is None:
                continue
            m = LEAK.match(line)
            if m:
                entry = (int(m.group(2)), int(m.group(3)), [])
                current.append(entry)
                continue
            m = FRAME.match(line)
            if m and entry is not None:
                entry[2].append((m.group(1), m.group(2), int(m.group(3))))
            elif not line.strip():
                entry = None
    return found


@functools.lru_cache(maxsize=None)
def exists(path):
    return os.path.isfile(path)


def owner(frames, root, depth):
    mine = []
    for function, path, line in frames:
        if not os.path.isabs(path):  # relative to the build folder, as ccache leaves it
            while path.startswith("../"):
                path = path[3:]
            path = os.path.join(root, path)
        full = os.path.normpath(path)
        if full.startswith(root + os.sep) and "/build/" not in full and exists(full):
            short = re.sub(r"\(.*\)", "()", function)
            mine.append(f"{short} {os.path.relpath(full, root)}:{line}")
            if len(mine) == depth:
                break
    return " <- ".join(mine) if mine else "(outside the tree) " + (frames[0][0] if frames else "?")


def totals(report, root, depth):
    sums = collections.Counter()
    counts = collections.Counter()
    for size, objects, frames in report:
        key = owner(frames, root, depth)
        sums[key] += size
        counts[key] += objects
    return sums, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("count", type=int)
    parser.add_argument("--depth", type=int, default=1)
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    found = reports(args.file)
    if len(found) < 2:
        sys.exit(f"heap_owners: {len(found)} report(s) in {args.file}, two needed")
    before, before_n = totals(found[0], args.root, args.depth)
    after, after_n = totals(found[1], args.root, args.depth)
    diff = {k: after[k] - before[k] for k in set(before) | set(after)}
    total = sum(diff.values())
    print(f"{total / args.count:10.0f} bytes a unit in all ({sum(after.values())} - {sum(before.values())} bytes, "
          f"/ {args.count})")
    for key, value in sorted(diff.items(), key=lambda kv: -kv[1])[: args.top]:
        blocks = (after_n[key] - before_n[key]) / args.count
        print(f"{value / args.count:10.0f} {blocks:6.1f}  {key}")


if __name__ == "__main__":
    main()

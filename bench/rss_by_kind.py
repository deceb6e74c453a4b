#!/usr/bin/env python3
"""Where a process's resident memory lives, from /proc/PID/smaps: the main heap, the allocator's
other arenas, thread stacks, mapped files and the rest, with the thread count.

    bench/rss_by_kind.py PID

An arena is a writable anonymous mapping that starts on a 64 MiB boundary (the C library's heaps
of its other arenas); a thread stack one directly above a guard page (no access)."""
import sys

ARENA = 64 << 20


def mappings(pid):
    current = None
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
            if current:
                yield current
            start, end = (int(x, 16) for x in fields[0].split("-"))
            current = {"start": start, "end": end, "perms": fields[1],
                       "path": fields[5] if len(fields) > 5 else "", "rss": 0}
        elif fields[0] == "Rss:" and current is not None:
            current["rss"] = int(fields[1])
    if current:
        yield current


def main():
    pid = sys.argv[1]
    maps = list(mappings(pid))
    kinds = {}
    guard_ends = {m["end"] for m in maps if m["perms"].startswith("---") and not m["path"]}
    for m in maps:
        anonymous_rw = not m["path"] and m["perms"].startswith("rw")
        if m["path"] == "[heap]":
            kind = "main heap"
        elif anonymous_rw and m["start"] % ARENA == 0:
            kind = "other arenas"
        elif m["path"] == "[stack]" or (anonymous_rw and m["start"] in guard_ends):
            kind = "thread stacks"
        elif m["path"].startswith("/"):
            kind = "mapped files"
        else:
            kind = "other anonymous"
        kinds[kind] = kinds.get(kind, 0) + m["rss"]
    threads = next((line.split()[1] for line in open(f"/proc/{pid}/status") if line.startswith("Threads:")), "?")
    total = sum(kinds.values())
    print(f"resident {total / 1024:.1f} MiB, {threads} threads: " +
          ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])))


if __name__ == "__main__":
    main()

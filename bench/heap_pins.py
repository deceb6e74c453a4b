#!/usr/bin/env python3
"""Which live blocks keep the C library's arenas resident: walks every chunk of a running process's
heaps (its main heap and the heaps of its other arenas, glibc 2.36 on x86-64), finds the resident
pages that hold free memory beside a few live blocks (pages a trim cannot give back) and names the
live blocks on them: by the class whose virtual table the block starts with, else by size.

    bench/heap_pins.py PID [--top N]

Read /proc/PID/mem and /proc/PID/pagemap as root while the process is quiet (after a load, say):
a heap that changes under the walk is reported and skipped. Blocks the per-thread caches or the
fast bins hold look live here; run it after the housekeeping's trim has consolidated them."""
import argparse
import bisect
import collections
import os
import re
import struct
import subprocess

ARENA = 64 << 20
PAGE = 4096
HEAP_INFO = 48  # ar_ptr, prev, size, mprotect_size, pagesize, pad
TOP_IN_STATE = 96  # mutex, flags, have_fastchunks, pad, ten fast bins: then top


def maps(pid):
    out = []
    for line in open(f"/proc/{pid}/maps"):
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        out.append((start, end, fields[1], int(fields[2], 16), fields[5] if len(fields) > 5 else ""))
    return out


class Memory:
    def __init__(self, pid):
        self.mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
        self.pagemap = open(f"/proc/{pid}/pagemap", "rb", buffering=0)
        self.copies = []

    def read(self, address, length):
        self.mem.seek(address)
        return self.mem.read(length)

    def q(self, address):
        for base, blob in self.copies:
            if base <= address and address + 8 <= base + len(blob):
                return struct.unpack_from("<Q", blob, address - base)[0]
        return struct.unpack("<Q", self.read(address, 8))[0]

    def copy(self, start, length):
        """Reads [start, start + length) once; later reads of it come from the copy."""
        self.copies.append((start, self.read(start, length)))

    def resident(self, start, end):
        """Page addresses of [start, end) that are in memory."""
        self.pagemap.seek(start // PAGE * 8)
        data = self.pagemap.read((end - start) // PAGE * 8)
        pages = set()
        for i in range(len(data) // 8):
            entry = struct.unpack_from("<Q", data, i * 8)[0]
            # Present and mapped by this process alone: not the shared zero page that a read of a
            # page given back maps.
            if entry >> 63 and (entry >> 56) & 1:
                pages.add(start + i * PAGE)
        return pages


def vtables(mappings):
    """Virtual tables of the program and its libraries: sorted addresses and their class names."""
    found = []
    for path in sorted({m[4] for m in mappings if m[4].startswith("/") and "x" in m[2]}):
        base = min(m[0] - m[3] for m in mappings if m[4] == path)
        try:
            out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True).stdout
        except OSError:
            continue
        if not out:
            out = subprocess.run(["nm", "-C", "-D", "--defined-only", path], capture_output=True, text=True).stdout
        pie = open(path, "rb").read(18)[16] == 3  # ET_DYN: addresses are offsets from the load base
        for line in out.splitlines():
            match = re.match(r"([0-9a-f]+) \w vtable for (.+)", line)
            if match:
                address = int(match.group(1), 16) + (base if pie else 0)
                found.append((address, match.group(2)))
    found.sort()
    return [a for a, _ in found], [n for _, n in found]


def walk(memory, first, end, top):
    """The chunks from `first` up to the top chunk (or `end`): (address, size, in use)."""
    chunks = []
    p = first
    while p < end:
        size = memory.q(p + 8) & ~7
        if size == 16 or size == 0:  # the fence posts that close a heap the arena grew past
            return chunks if end - p <= 64 else None
        if size < 32 or p + size > end or (p == first and size > end - first):
            return None
        if p == top:
            chunks.append((p, size, False))
            return chunks
        following = p + size
        in_use = following + 8 < end and memory.q(following + 8) & 1 == 1
        chunks.append((p, size, in_use))
        p = following
    return None


def heap_chunks(memory, start, end):
    """Chunks of the heap of another arena mapped at `start`: the arena's first heap holds the
    arena's state (its top chunk at TOP_IN_STATE) before the first chunk, a later one only its
    header; where the first chunk starts is found by walking to the top chunk or the fence posts."""
    ar_ptr = memory.q(start)
    size = memory.q(start + 16)
    memory.copy(start, size)
    top = memory.q(ar_ptr + TOP_IN_STATE)
    first_heap = ar_ptr == start + HEAP_INFO
    candidates = range(ar_ptr + 2112, ar_ptr + 2400, 8) if first_heap else range(start + 32, start + 80, 8)
    for first in candidates:
        chunks = walk(memory, first, start + size, top)
        if chunks:
            return chunks
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--save", help="write the live blocks to this file (for --since later)")
    parser.add_argument("--since", help="name only the live blocks that were not live in this saved walk")
    args = parser.parse_args()
    mappings = maps(args.pid)
    memory = Memory(args.pid)
    heaps = [(start, end) for start, end, perms, offset, path in mappings
             if path == "" and perms.startswith("rw") and start % ARENA == 0]
    walked = []
    for start, end in heaps:
        # Before the walk: reading a page the allocator gave back maps the zero page, which the page
        # map shows as present.
        resident = memory.resident(start, end)
        chunks = heap_chunks(memory, start, end)
        if chunks is None:
            print(f"heap at {start:#x}: chunks not found (changed under the walk?)")
            continue
        walked.append((start, end, chunks, resident))
    live = {(address, size) for _, _, chunks, _ in walked for address, size, in_use in chunks if in_use}
    if args.save:
        with open(args.save, "w") as out:
            out.writelines(f"{address} {size}\n" for address, size in sorted(live))
        print(f"{len(live)} live blocks written to {args.save}")
        return
    old = None
    if args.since:
        old = {tuple(int(x) for x in line.split()) for line in open(args.since)}
    addresses, names = vtables(mappings)
    text = [(m[0], m[1], os.path.basename(m[4])) for m in mappings if m[4].startswith("/")]

    def name_of(chunk_address, size):
        word = memory.q(chunk_address + 16)
        i = bisect.bisect_right(addresses, word) - 1
        if i >= 0 and word - addresses[i] < 512:
            return names[i]
        for lo, hi, path in text:
            if lo <= word < hi:
                return f"(points into {path}) {size} B"
        data = memory.read(chunk_address + 16, min(size - 16, 64))
        if len(data) >= 8 and all(data[i + 1:i + 4] == b"\0\0\0" and 32 <= data[i] < 127 for i in range(0, 8, 4)):
            return f"wide text {size} B"
        if len(data) >= 8 and all(32 <= c < 127 for c in data[:8]):
            return f"text {size} B"
        return f"{size} B"

    pinned_by = collections.Counter()
    totals = collections.Counter()
    for start, end, chunks, resident in walked:
        live_on = collections.defaultdict(list)
        free_on = collections.Counter()
        for address, size, in_use in chunks:
            for page in range(address // PAGE * PAGE, address + size, PAGE):
                if page not in resident:
                    continue
                if in_use:
                    live_on[page].append((address, size))
                else:
                    free_on[page] += min(address + size, page + PAGE) - max(address, page)
        for page in resident:
            if page not in live_on:
                totals["resident, nothing live"] += 1
            elif free_on[page] == 0:
                totals["resident, all live"] += 1
            else:
                blocks = live_on[page]
                if old is not None:
                    blocks = [b for b in blocks if b not in old]
                    if not blocks:
                        totals["resident, live and free, only blocks live before"] += 1
                        continue
                totals["resident, live and free"] += 1
                share = free_on[page] / PAGE / len(blocks)
                for address, size in blocks:
                    pinned_by[name_of(address, size)] += share
    print(f"pages of the other arenas' heaps: {dict(totals)}")
    which = "live blocks" if old is None else "blocks that were not live before"
    print(f"free memory on pages kept by {which}: {sum(pinned_by.values()) * PAGE / 1048576:.1f} MiB, by block:")
    for name, pages in pinned_by.most_common(args.top):
        print(f"  {pages * PAGE / 1024:9.0f} KiB  {name}")


if __name__ == "__main__":
    main()

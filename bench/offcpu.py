#!/usr/bin/env python3
"""Where the server's threads wait: off-CPU time by blocking stack, from a sched_switch recording.

    perf record -e sched:sched_switch -g -C CORES -o FILE -- sleep 10   # the cores the server runs on
    perf script -i FILE -F comm,tid,time,event,trace,ip,sym | bench/offcpu.py PID [DEPTH]

Each time one of PID's threads is switched out, the time until it is switched in again is charged to
the stack it left from (DEPTH frames of our own code, the nearest first, kernel frames left out) and to
its state: S (waiting for something), D (uninterruptible: disk), R (preempted: it wanted the core).
The server must be pinned to the recorded cores, or switch-ins on other cores are missed.
"""
import collections
import os
import re
import sys

pid = int(sys.argv[1])
depth = int(sys.argv[2]) if len(sys.argv) > 2 else 4
tids = {int(t) for t in os.listdir(f"/proc/{pid}/task")} if os.path.isdir(f"/proc/{pid}/task") else set()
head = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+(\d+\.\d+):\s+sched:sched_switch:\s+(.*)$")
field = re.compile(r"(\w+)=(\S+)")

out_at = {}            # tid -> (time, key, state, comm)
by_stack = collections.Counter()
by_state = collections.Counter()
by_comm = collections.Counter()
switches = collections.Counter()
total = 0.0
first = last = None


def flush(event):
    global total, first, last
    if event is None:
        return
    t, fields, frames = event
    first = t if first is None else first
    last = t
    prev, nxt = int(fields.get("prev_pid", -1)), int(fields.get("next_pid", -1))
    if nxt in out_at:
        t0, key, state, comm = out_at.pop(nxt)
        waited = t - t0
        total += waited
        by_stack[(state, key)] += waited
        by_state[state] += waited
        by_comm[comm] += waited
    if prev in tids or (not tids and fields.get("prev_comm", "").startswith("tarvo")):
        own = [f for f in frames if not f.startswith("[k]")]
        key = " < ".join(own[:depth]) or "(kernel only)"
        state = fields.get("prev_state", "?")[:1]
        comm = re.sub(r"\d+$", "#", fields.get("prev_comm", "?"))
        out_at[prev] = (t, key, state, comm)
        switches[state] += 1


event = None
for line in sys.stdin:
    m = head.match(line)
    if m:
        flush(event)
        event = (float(m.group(3)), dict(field.findall(m.group(4))), [])
        continue
    parts = line.strip().split(None, 1)
    if event is not None and len(parts) == 2:
        addr, sym = parts
        sym = re.sub(r"\s*\(.*\)$", "", sym)
        kernel = addr.startswith("ffff")
        sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
        event[2].append(("[k]" if kernel else "") + sym)
flush(event)

span = (last - first) if first is not None else 0
print(f"span {span:.2f} s; switches out: " + ", ".join(f"{s} {n}" for s, n in switches.most_common()))
print(f"off-CPU thread-seconds {total:.2f}; by state: " +
      ", ".join(f"{s} {v:.2f} s ({100 * v / total:.0f} %)" for s, v in by_state.most_common()) if total else "")
print("\nby thread (name, digits folded):")
for comm, v in by_comm.most_common(15):
    print(f"  {100 * v / total:5.1f} %  {v:8.2f} s  {comm}")
print("\nby blocking stack:")
for (state, key), v in by_stack.most_common(40):
    print(f"  {100 * v / total:5.1f} %  {v:8.2f} s  {state}  {key}")

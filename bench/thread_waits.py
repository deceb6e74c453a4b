#!/usr/bin/env python3
"""Counts where a running server's threads are, from one gdb snapshot of all their stacks.

    bench/thread_waits.py PID            # attach, snapshot, detach, print the table
    bench/thread_waits.py --file BT.txt  # the same from a saved `thread apply all bt`

Each thread is put under the first frame of the server's own code above the lock or wait it sits
in (the lock's guard and the C library's frames are skipped), with what it waits on: a mutex, a
condition, poll, or nothing (on the CPU). Idle pool workers (no item in hand) are only counted, so
that the table shows the busy workers and what holds them, then the other threads.
"""
import collections
import re
import subprocess
import sys

# Frames that say what a thread waits on, first match wins.
WAIT_KINDS = [
    ("SGkLock", "gatekeeper lock"),
    ("SGatekeeper::SWaitAndSignal", "gatekeeper lock"),
    ("SCDRManagerImpl::SGuard", "CDR manager lock"),
    ("SManagerLock", "CDR manager lock"),
    ("SRefMutexLock", "a call's mutex"),
    ("SRefMutex::WaitForStore", "a call's mutex"),
    ("pthread_cond_", "condition"),
    ("EventObject::Wait", "event"),
    ("SWordSemaphore::Wait", "event"),
    ("__futex_abstimed_wait", "futex"),
    ("futex_wait", "futex"),
    ("___pthread_mutex_lock", "mutex"),
    ("__lll_lock_wait", "mutex"),
    ("poll", "poll"),
    ("epoll_wait", "poll"),
    ("nanosleep", "sleep"),
    ("recvmmsg", "socket"),
    ("recvfrom", "socket"),
]
# Frames of locking and waiting machinery: the interesting frame is the first one after these.
SKIP = re.compile(
    r"^(__|_?pthread|futex|syscall|clone|start_thread|poll|epoll|nanosleep|lll_|\?\?|std::|"
    r"Wait\b|Wait<|Signal\b|WaitFor|Tools::Plat|Plat::|"
    r"Tools::S(Mutex|Semaphore|WaitAndSignal|RefMutex|RefMutexLock|CriticalSection|SyncPoint|SyncPointAck|"
    r"WordSemaphore|CondMutex|IntCondMutex)::|"
    r"VkTCL::SGatekeeper::SWaitAndSignal|VkGk::SGatekeeperImpl::SGkLock|VkGk::SCDRManagerImpl::SGuard|"
    r"SGuard\b|SManagerLock\b|VkGk::\(anonymous namespace\)::SManagerLock)")

FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(")


def threads(text):
    current = None
    for line in text.splitlines():
        if line.startswith("Thread "):
            if current is not None:
                yield current
            current = {"head": line, "frames": []}
        elif current is not None and line.startswith("#"):
            m = FRAME.match(line)
            current["frames"].append(m.group(1) if m else line)
    if current is not None:
        yield current


def classify(frames):
    joined = " | ".join(frames)
    kind = "on the CPU or elsewhere"
    for needle, name in WAIT_KINDS:
        if needle in joined:
            kind = name
            break
    where = "?"
    for f in frames:
        if not SKIP.match(f):
            where = re.sub(r"\(.*", "", f)
            break
    return kind, where


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--file":
        text = open(sys.argv[2], encoding="utf-8", errors="replace").read()
    elif len(sys.argv) == 2:
        text = subprocess.run(["gdb", "-p", sys.argv[1], "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt"], capture_output=True, text=True,
                              errors="replace").stdout
    else:
        print(__doc__, file=sys.stderr)
        return 2
    table = collections.Counter()
    total = pool_busy = pool_idle = 0
    for t in threads(text):
        total += 1
        frames = t["frames"]
        pool = any("SWorkerThread::Main" in f for f in frames)
        if pool and not any("RunItem" in f for f in frames):
            pool_idle += 1  # between items, waiting to be handed the next
            continue
        kind, where = classify(frames)
        if pool:
            pool_busy += 1
        table[("pool" if pool else "other", kind, where)] += 1
    print(f"threads {total}, pool workers busy {pool_busy}, idle {pool_idle}")
    for (group, kind, where), n in sorted(table.items(), key=lambda kv: (kv[0][0] != "pool", -kv[1])):
        print(f"{n:4d}  {group:5s}  {kind:24s}  {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

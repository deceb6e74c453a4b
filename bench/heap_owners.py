#!/usr/bin/env python3
"""Who owns the heap the held calls keep: the stacks of bytes allocated and not freed, as
bench/sip_load.sh and bench/h323_load.sh write them with HEAP_PROFILE (heaptrack's flame-graph stacks, root first).

    bench/heap_owners.py PROFILE.stacks CALLS [--by REGEX] [--top N] [--frames N]

Prints the bytes a call by owner, the owner being the frame nearest the allocation whose function
matches REGEX (default: our own namespaces outside the containers and the SIP message's insides),
then the largest stacks with their frames nearest the allocation. With PROFILE.leaks beside it (heaptrack's
leak report, written by heap_profile in bench/load_home.sh) it also prints the calls that were up at the
reading, counted by their call hubs, and the bytes a call of those when they are fewer than CALLS."""
import argparse
import collections
import os
import re

DEFAULT_OWNER = (r"^(VkSIP|PBXCtl|VkTCL|VkGk|Scripting|VBScript|Tools|sipstack::Helper|sipstack::SipMessage::SipMessage"
                 r"|sipstack::SipMessage::make|sipstack::SdpContents::SdpContents"
                 r"|SH323|H323|H245Neg|H450|RTP_|Q931|SAsnObject::ReleaseThreadStorage)")
SKIP = re.compile(r"^(operator new|malloc|calloc|realloc|std::|__gnu_cxx::|<unresolved)")


def held_calls(leaks_path):
    """The call hubs made and not freed, by heaptrack's leak report: the calls that were up when the
    heap was read. None without the report."""
    if not os.path.exists(leaks_path):
        return None
    count = 0
    lines = open(leaks_path, errors="replace").read().split("\n")
    for line, following in zip(lines, lines[1:]):
        match = re.match(r"\s*\S+ leaked over (\d+) calls from", line)
        if match and following.strip().startswith("PBXCtl::SPBXCallHub::SPBXCallHub("):
            count += int(match.group(1))
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("stacks")
    parser.add_argument("calls", type=int)
    parser.add_argument("--by", default=DEFAULT_OWNER)
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--frames", type=int, default=5)
    args = parser.parse_args()
    owner_re = re.compile(args.by)
    by_owner = collections.Counter()
    by_stack = collections.Counter()
    total = 0
    for line in open(args.stacks, errors="replace"):
        stack, _, count = line.rstrip("\n").rpartition(" ")
        if not count.isdigit():
            continue
        bytes_ = int(count)
        total += bytes_
        frames = [re.sub(r"\(.*$", "", f).strip() for f in reversed(stack.split(";"))]
        frames = [f for f in frames if f]
        owner = next((f for f in frames if owner_re.search(f)), frames[0] if frames else "?")
        by_owner[owner] += bytes_
        shown = [f for f in frames if not SKIP.match(f)][:args.frames]
        by_stack[" < ".join(shown)] += bytes_
    print(f"not freed: {total} bytes, {total / args.calls:.0f} a call")
    leaks = re.sub(r"\.stacks$", "", args.stacks) + ".leaks"
    up = held_calls(leaks)
    if up is not None:
        print(f"calls up at the reading (call hubs in {leaks}): {up}" +
              (f"; {total / up:.0f} bytes a call of those" if up and up != args.calls else ""))
    print("\nby owner (bytes a call):")
    for owner, bytes_ in by_owner.most_common(args.top):
        print(f"{bytes_ / args.calls:8.0f}  {owner[:160]}")
    print("\nby stack (bytes a call):")
    for stack, bytes_ in by_stack.most_common(args.top):
        print(f"{bytes_ / args.calls:8.0f}  {stack[:220]}")


if __name__ == "__main__":
    main()

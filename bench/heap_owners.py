#!/usr/bin/env python3
"""Who owns the heap the held calls keep: the stacks of bytes allocated and not freed, as
bench/sip_load.sh and bench/h323_load.sh write them with HEAP_PROFILE (heaptrack's flame-graph stacks, root first).

    bench/heap_owners.py PROFILE.stacks CALLS [--by REGEX] [--top N] [--frames N]

Prints the bytes a call by owner, the owner being the frame nearest the allocation whose function
matches REGEX (default: our own namespaces outside the containers and the SIP message's insides),
then the largest stacks with their frames nearest the allocation."""
import argparse
import collections
import re

DEFAULT_OWNER = (r"^(VkSIP|PBXCtl|VkTCL|VkGk|Scripting|VBScript|Tools|sipstack::Helper|sipstack::SipMessage::SipMessage"
                 r"|sipstack::SipMessage::make|sipstack::SdpContents::SdpContents"
                 r"|SH323|H323|H245Neg|H450|RTP_|Q931|SAsnObject::ReleaseThreadStorage)")
SKIP = re.compile(r"^(operator new|malloc|calloc|realloc|std::|__gnu_cxx::|<unresolved)")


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
    print("\nby owner (bytes a call):")
    for owner, bytes_ in by_owner.most_common(args.top):
        print(f"{bytes_ / args.calls:8.0f}  {owner[:160]}")
    print("\nby stack (bytes a call):")
    for stack, bytes_ in by_stack.most_common(args.top):
        print(f"{bytes_ / args.calls:8.0f}  {stack[:220]}")


if __name__ == "__main__":
    main()

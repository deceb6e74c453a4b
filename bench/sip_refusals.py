#!/usr/bin/env python3
# How soon the server refused SIP calls, read from a capture of its port rather than by SIPp, whose one
# thread on a loaded machine reads its answers late and counts that wait into the time it records: for
# every call whose INVITE the server answered 503, the time from the INVITE's first transmission to the
# 503, as the kernel stamped them, apart for the refusals made where the datagram was read and those
# made further in; and for the calls it went on with, the time to its first answer.
# Reads the pcapng file itself (loopback or Ethernet link, IPv4, UDP): tshark's SIP dissector takes
# minutes for a run's few hundred thousand datagrams.
#
#   bench/sip_refusals.py CAPTURE.pcapng SERVER_PORT
import re
import struct
import sys

pcap, port = sys.argv[1], int(sys.argv[2])


def datagrams(path):
    """(seconds, source port, payload) of every UDP datagram over IPv4 in a pcapng file."""
    links, resolution = {}, {}
    with open(path, "rb") as f:
        data = f.read()
    at, order = 0, "<"
    while at + 12 <= len(data):
        kind = struct.unpack_from(order + "I", data, at)[0]
        if kind == 0x0A0D0D0A:  # section header: its byte order
            order = "<" if data[at + 8:at + 12] == b"\x4d\x3c\x2b\x1a" else ">"
            links, resolution = {}, {}
        length = struct.unpack_from(order + "I", data, at + 4)[0]
        if length < 12:
            break
        body = data[at + 8:at + length - 4]
        if kind == 1:  # interface description: link type, and the time stamps' resolution option
            iface = len(links)
            links[iface] = struct.unpack_from(order + "H", body, 0)[0]
            resolution[iface] = 1e-6
            o = 8
            while o + 4 <= len(body):
                code, size = struct.unpack_from(order + "HH", body, o)
                if code == 0:
                    break
                if code == 9:
                    r = body[o + 4]
                    resolution[iface] = 2.0 ** -(r & 0x7F) if r & 0x80 else 10.0 ** -r
                o += 4 + (size + 3) // 4 * 4
        elif kind == 6:  # enhanced packet
            iface, high, low, caplen = struct.unpack_from(order + "IIII", body, 0)
            frame = body[20:20 + caplen]
            link = links.get(iface, 1)
            ip = frame[14:] if link == 1 else frame[16:] if link == 113 else frame[4:] if link == 0 else frame
            if len(ip) >= 28 and ip[0] >> 4 == 4 and ip[9] == 17:
                udp = ip[(ip[0] & 0x0F) * 4:]
                yield ((high << 32) | low) * resolution.get(iface, 1e-6), struct.unpack_from("!H", udp, 0)[0], udp[8:]
        at += length


def fields(payload):
    """(first line, Call-ID, CSeq method) of a SIP message, None for anything else."""
    head = payload.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    call = cseq = None
    for line in head[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name in (b"call-id", b"i"):
            call = value.strip()
        elif name == b"cseq":
            cseq = value.split()[-1] if value.split() else None
    return (head[0], call, cseq) if call else None


# The To tag of a refusal made where the datagram was read ("sr" and 16 hex digits); others come from
# further in (the endpoint's own "Server busy").
DOOR_TAG = re.compile(rb"\r\n(?:To|t)\s*:[^\r]*;\s*tag=sr[0-9a-f]{16}(?![0-9A-Za-z])", re.I)

invites, refused, answered = {}, {}, {}
for t, sport, payload in datagrams(pcap):
    f = fields(payload)
    if not f:
        continue
    first, call, cseq = f
    if sport != port:
        if first.startswith(b"INVITE "):
            invites.setdefault(call, t)
    elif first.startswith(b"SIP/2.0 ") and cseq == b"INVITE":
        if first[8:11] == b"503":
            refused.setdefault(call, (t, DOOR_TAG.search(payload) is not None))
        else:
            answered.setdefault(call, t)


def summary(delays):
    if not delays:
        return "none"
    delays.sort()
    n = len(delays)
    return (f"{n}, within 50 ms {100 * sum(1 for d in delays if d <= 50) / n:.1f} %, median {delays[n // 2]:.1f} ms, "
            f"90 % {delays[n * 9 // 10]:.1f} ms, 99 % {delays[n * 99 // 100]:.1f} ms, most {delays[-1]:.0f} ms")


refusals = [(t - invites[c]) * 1000 for c, (t, _) in refused.items() if c in invites]
firsts = [(t - invites[c]) * 1000 for c, t in answered.items() if c in invites and c not in refused]
print("INVITE -> 503:", summary(refusals))
# The door's refusals where datagrams are read, and those made further in.
for door, name in ((True, "where read"), (False, "further in")):
    print(f"  503 {name}:", summary([(t - invites[c]) * 1000 for c, (t, d) in refused.items()
                                    if c in invites and d == door]))
print("INVITE -> first answer of a call gone on with:", summary(firsts))
print(f"INVITEs {len(invites)}, 503s without their INVITE in the capture {sum(1 for c in refused if c not in invites)}")

#!/usr/bin/env python3
# How soon the server refused calls, read from a capture of its call signalling port rather than by the
# load generator, whose own threads on a loaded machine add their lag to what they time: for every TCP
# connection whose Setup the server answered with Release Complete (and nothing before it), the time
# from the Setup, and from the connection's SYN, to that Release Complete, as the kernel stamped them.
#
# With RAS_PORT (the capture holding that UDP port too), the same for the admission requests the server
# rejected at its door: the time from each ARQ to its AdmissionReject (reason resourceUnavailable),
# matched by the requester's address and the request's sequence number.
#
#   bench/signalling_refusals.py CAPTURE.pcapng SIGNALLING_PORT [RAS_PORT]
import collections
import subprocess
import sys

pcap, port = sys.argv[1], sys.argv[2]
ras_port = sys.argv[3] if len(sys.argv) > 3 else None
out = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp", "-T", "fields", "-E", "separator=;",
                      "-e", "tcp.stream", "-e", "frame.time_epoch", "-e", "tcp.flags.syn", "-e", "tcp.flags.ack",
                      "-e", "tcp.srcport", "-e", "q931.message_type", "-e", "q931.cause_value"],
                     capture_output=True, text=True).stdout
streams = collections.defaultdict(dict)
for line in out.splitlines():
    f = line.split(";")
    if len(f) < 7 or not f[0]:
        continue
    s, t, syn, ack, sport, mtype, cause = f[0], float(f[1]), f[2], f[3], f[4], f[5], f[6]
    d = streams[s]
    if syn in ("1", "True") and ack in ("0", "False"):
        d.setdefault("syn", t)
    for m in mtype.split(","):
        m = str(int(m, 16)) if m.startswith("0x") else m
        if m == "5" and sport != port:  # the caller's Setup
            d.setdefault("setup", t)
        if m == "90" and sport == port:  # the server's Release Complete
            d.setdefault("rc", t)
            d.setdefault("cause", cause.split(",")[0])
        if m in ("1", "2", "7") and sport == port:  # the server's Alerting, Call Proceeding or Connect
            d.setdefault("answer", t)
# Calls the server went on with (Call Proceeding, Alerting or Connect first) are not refusals.
refused = [d for d in streams.values() if "setup" in d and "rc" in d and "answer" not in d]
delays = sorted((d["rc"] - d["setup"]) * 1000 for d in refused)
fromsyn = sorted((d["rc"] - d["syn"]) * 1000 for d in refused if "syn" in d)


def summary(v):
    if not v:
        return "none"
    return (f"{len(v)} refusals, within 50 ms {100*sum(1 for x in v if x <= 50)/len(v):.1f} %, median {v[len(v)//2]:.1f} ms, "
            f"90 % {v[len(v)*9//10]:.1f} ms, most {v[-1]:.0f} ms")
print("Setup -> Release Complete:", summary(delays))
print("SYN -> Release Complete:  ", summary(fromsyn))
print("causes:", collections.Counter(d.get("cause") for d in refused).most_common(4), "streams", len(streams))

if ras_port:
    ras = subprocess.run(["tshark", "-r", pcap, "-d", f"udp.port=={ras_port},h225", "-Y", "h225.RasMessage",
                          "-T", "fields", "-E", "separator=;", "-e", "frame.time_epoch", "-e", "ip.src", "-e", "udp.srcport",
                          "-e", "ip.dst", "-e", "udp.dstport", "-e", "h225.RasMessage", "-e", "h225.requestSeqNum",
                          "-e", "h225.rejectReason"],
                         capture_output=True, text=True).stdout
    asked, rejected, confirmed = {}, [], 0
    for line in ras.splitlines():
        f = line.split(";")
        if len(f) < 8 or not f[5]:
            continue
        t, kind, seq = float(f[0]), int(f[5]), f[6]
        if kind == 9 and f[4] == ras_port:  # an ARQ to the server
            asked.setdefault((f[1], f[2], seq), t)
        elif kind == 10 and f[2] == ras_port:
            confirmed += 1
            # Answered: a later ARQ from the same address, port and sequence number is another call's.
            asked.pop((f[3], f[4], seq), None)
        elif kind == 11 and f[2] == ras_port and f[7] == "7":  # AdmissionReject, resourceUnavailable
            at = asked.pop((f[3], f[4], seq), None)
            if at is not None:
                rejected.append((t - at) * 1000)
    rejected.sort()
    print("ARQ -> AdmissionReject (resourceUnavailable):", summary(rejected), "; admission confirms", confirmed)

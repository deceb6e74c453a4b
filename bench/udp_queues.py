#!/usr/bin/env python3
"""Samples the receive queues of local UDP sockets until SIGTERM, then prints one line per port.

    udp_queues.py INTERVAL_MS NAME=PORT ... [NAME=tcp:PORT ...]

A tcp: port is a listening TCP socket: its queue is the connections the kernel accepted that the
program has not taken yet (counted as connections, not octets).

Each line: the name, the port, the samples taken, and the octets waiting in the socket's receive
queue (the kernel's count, its bookkeeping included) at the median, 90 % and most, with the share of
samples where anything waited. It tells where a datagram waits under load: in the server's socket
before the server reads it, or in the client's before the client reads the answer.
"""
import signal
import subprocess
import sys
import time


def listen_queues(ports):
    # ss asks the kernel through netlink: /proc/net/tcp lists every connection and takes seconds to
    # read on a machine with tens of thousands of them.
    found = {}
    out = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        port = int(fields[3].rsplit(":", 1)[1])
        if port in ports:
            found[port] = max(found.get(port, 0), int(fields[1]))
    return found


def queues(ports):
    found = {}
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            port = int(fields[1].rsplit(":", 1)[1], 16)
            if port in ports:
                rx = int(fields[4].split(":")[1], 16)
                found[port] = max(found.get(port, 0), rx)
    return found


def main():
    interval = int(sys.argv[1]) / 1000
    named = [arg.split("=", 1) for arg in sys.argv[2:]]
    udp = {int(port): name for name, port in named if not port.startswith("tcp:")}
    tcp = {int(port[4:]): name for name, port in named if port.startswith("tcp:")}
    samples = {("udp", port): [] for port in udp}
    samples.update({("tcp", port): [] for port in tcp})
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        seen = {("udp", port): n for port, n in queues(udp).items()}
        if tcp:
            listening = listen_queues(tcp)
            seen.update({("tcp", port): n for port, n in listening.items()})
        for key in samples:
            samples[key].append(seen.get(key, 0))
        time.sleep(interval)
    for (kind, port), values in samples.items():
        name = udp.get(port) if kind == "udp" else tcp.get(port)
        unit = "B" if kind == "udp" else "connections"
        values = sorted(values)
        n = len(values)
        if n == 0:
            continue
        busy = sum(1 for v in values if v > 0)
        print(f"{name} {kind} port {port}: {n} samples, queue median {values[n // 2]} {unit}, "
              f"90 % {values[n * 9 // 10]} {unit}, most {values[-1]} {unit}, non-empty in {100 * busy / n:.0f} %")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Samples the receive queues of local UDP sockets until SIGTERM, then prints one line per port.

    udp_queues.py INTERVAL_MS NAME=PORT ...

Each line: the name, the port, the samples taken, and the octets waiting in the socket's receive
queue (the kernel's count, its bookkeeping included) at the median, 90 % and most, with the share of
samples where anything waited. It tells where a datagram waits under load: in the server's socket
before the server reads it, or in the client's before the client reads the answer.
"""
import signal
import sys
import time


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
    ports = {int(port): name for name, port in named}
    samples = {port: [] for port in ports}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        seen = queues(ports)
        for port in ports:
            samples[port].append(seen.get(port, 0))
        time.sleep(interval)
    for port, name in ports.items():
        values = sorted(samples[port])
        n = len(values)
        if n == 0:
            continue
        busy = sum(1 for v in values if v > 0)
        print(f"{name} port {port}: {n} samples, receive queue median {values[n // 2]} B, "
              f"90 % {values[n * 9 // 10]} B, most {values[-1]} B, non-empty in {100 * busy / n:.0f} %")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A plain UDP peer, not udpchat, that records what arrives.

    plain_peer.py PORT

Binds 0.0.0.0:PORT, prints "ready", and records every datagram until its standard input
closes (or two minutes have passed); then prints one line per datagram in arrival order:
the sender's address, its port and the bytes in hex.
"""

import select
import socket
import sys
import time

LONGEST = 120  # seconds: a peer left behind by a broken run ends by itself


def main():
    port = int(sys.argv[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    got = []
    deadline = time.monotonic() + LONGEST
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s, sys.stdin], [], [], 1)
        if s in ready:
            data, sender = s.recvfrom(70000)
            got.append((sender[0], sender[1], data))
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
    for address, sender_port, data in got:
        print(address, sender_port, data.hex(), flush=True)


if __name__ == "__main__":
    main()

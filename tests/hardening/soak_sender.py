#!/usr/bin/env python3
"""A stranger on the segment: floods a UDP port with datagrams of random sizes and contents.

Every tenth datagram, and the last, is a numbered one ("soak <index>", a NUL, random bytes
after it); the others are 0 to 9000 random bytes, with the sizes around the receiver's
limits drawn often.
The sender never runs more than --window datagrams ahead of what the receiver reports it
has logged, and never faster than --rate a second, so that what is tested is bad input and
not overload. It stops at --seconds whatever it has sent by then, and earlier when the
receiver has logged nothing more for --stall seconds while the sender waits for it.

stdin:  lines, each the number of datagrams the receiver has logged so far.
stdout: "port <n>" once bound, then "sent <count> seconds <elapsed> logged <count> <end>" at
        the end: what the receiver reported last, and why the sender stopped (all, deadline
        or stalled).
--manifest: for every datagram sent, in order: its length (u32, little endian), the length
            of its bytes before the first NUL (u32) and those bytes; the text is written only
            for datagrams a receiver would log (1 to 8192 bytes), and is empty otherwise.
"""

import argparse
import os
import random
import selectors
import socket
import struct
import sys
import time

LARGEST_LOGGED = 8192
LONGEST = 9000
# Sizes either side of what the receiver logs, so that even a short run meets each of them.
EDGE_SIZES = (0, 1, LARGEST_LOGGED - 1, LARGEST_LOGGED, LARGEST_LOGGED + 1, LONGEST)


def logged_by_rule(length):
    return 1 <= length <= LARGEST_LOGGED


def make_datagram(rng, index, last):
    if index % 10 == 9 or last:
        text = b"soak %d" % index
        length = rng.randint(len(text) + 1, LARGEST_LOGGED)
        return text + b"\0" + rng.randbytes(length - len(text) - 1)
    if rng.random() < 0.05:
        length = rng.choice(EDGE_SIZES)
    else:
        length = rng.randint(0, LONGEST)
    return rng.randbytes(length)


class Acks:
    """How far the receiver has got, from the counts it writes to our stdin."""

    def __init__(self):
        self.logged = 0
        self._partial = b""
        self._selector = selectors.DefaultSelector()
        os.set_blocking(sys.stdin.fileno(), False)
        self._selector.register(sys.stdin.fileno(), selectors.EVENT_READ)

    def poll(self, timeout):
        if not self._selector.select(timeout):
            return
        try:
            chunk = os.read(sys.stdin.fileno(), 65536)
        except BlockingIOError:
            return
        if not chunk:  # the receiver is gone; nothing more will be acknowledged
            self._selector.unregister(sys.stdin.fileno())
            return
        lines = (self._partial + chunk).split(b"\n")
        self._partial = lines.pop()
        if lines:
            self.logged = max(self.logged, int(lines[-1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--rate", type=float, default=20000.0)
    parser.add_argument("--window", type=int, default=400)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--stall", type=float, default=10.0)
    parser.add_argument("--manifest", required=True)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port %d" % sock.getsockname()[1], flush=True)

    acks = Acks()
    # Index in the stream of each logged datagram sent, so that a logged count tells how
    # many datagrams, logged or not, the receiver has taken off its socket.
    logged_positions = []
    start = time.monotonic()
    deadline = start + args.seconds
    sent = 0
    progress = (0, start)  # the last logged count that changed, and when
    end = "all"
    with open(args.manifest, "wb") as manifest:
        while sent < args.count:
            if time.monotonic() >= deadline:
                end = "deadline"
                break
            acks.poll(0)
            if acks.logged != progress[0]:
                progress = (acks.logged, time.monotonic())
            # A receiver that logs more than it was sent must not stop us: the test tells.
            logged = min(acks.logged, len(logged_positions))
            taken = logged_positions[logged - 1] + 1 if logged else 0
            if sent - taken >= args.window:
                if time.monotonic() - progress[1] > args.stall:
                    end = "stalled"
                    break
                acks.poll(0.005)
                continue
            due = start + sent / args.rate
            now = time.monotonic()
            if now < due:
                time.sleep(min(due - now, 0.002))
                continue

            payload = make_datagram(rng, sent, sent == args.count - 1)
            sock.sendto(payload, (args.host, args.port))
            if logged_by_rule(len(payload)):
                text = payload.split(b"\0", 1)[0]
                logged_positions.append(sent)
            else:
                text = b""
            manifest.write(struct.pack("<II", len(payload), len(text)))
            manifest.write(text)
            sent += 1

    elapsed = time.monotonic() - start
    print("sent %d seconds %.3f logged %d %s" % (sent, elapsed, acks.logged, end), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

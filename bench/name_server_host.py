#!/usr/bin/env python3
"""Runs a program on a host whose name service asks a name server for the machine's own name:
name_server_host.py ADDRESS PROGRAM [ARG...], inside src/net/tests/resolver-netns-run.sh, whose
hosts file does not hold the name and whose name server is 127.0.0.1. This process plays that
server: it answers the machine's name with ADDRESS and any other name with "no such name". It
prints the program's process id, waits for it, and ends it when it is told to end.
"""
import signal
import socket
import struct
import subprocess
import sys
import threading


def question(query):
    """The asked name, lower case, and where the question ends; None for a malformed one."""
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    at += 5  # the root label, type and class
    return (".".join(labels), at) if at <= len(query) else None


def serve(server, own_name, address):
    while True:
        query, sender = server.recvfrom(1500)
        asked = question(query) if len(query) >= 12 else None
        if asked is None:
            continue
        name, end = asked
        found = name == own_name
        # A response, with the asker's wish for recursion kept; "no such name" (3) otherwise.
        flags = (0x80 | query[2] & 0x01) << 8 | 0x80 | (0 if found else 3)
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if found else 0, 0, 0)
        answer = b""
        if found:
            answer = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
        server.sendto(header + query[12:end] + answer, sender)


def main():
    address, program = sys.argv[1], sys.argv[2:]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    threading.Thread(target=serve, args=(server, socket.gethostname().lower(), address),
                     daemon=True).start()
    child = subprocess.Popen(program)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    print(child.pid, flush=True)
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())

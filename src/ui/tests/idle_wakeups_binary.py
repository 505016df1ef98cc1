#!/usr/bin/env python3
"""The real program idle with its window shown and another window focused, as when the user
works elsewhere. While the hosts file answers for the machine's name, nothing of the program
wakes at all: no caret blinks, no frame clock ticks, no listener's wait runs out, the address
watcher sleeps until something its answer rests on changes, and nothing wakes after a few
datagrams have come and gone either. Once the name goes to a name server (its line taken out
of the hosts file), the watcher asks it twice a second, and only the watcher wakes.

Wake-ups are the voluntary context switches of every thread (/proc/PID/task/*/status), over a
few seconds: a thread that sleeps and is woken. The involuntary ones are the scheduler taking the
core from a running thread, which a busy machine (a parallel test run) does to a check that would
otherwise finish in one go. A span in which the host name changed anywhere on the machine (a
test beside this one renaming its own namespace: the kernel tells every watcher) is measured
again. Run inside namespaces of its own (network and name service: the hosts file is the
test's own). Skips (77) without Xvfb, xdotool, openbox or xmessage.
"""
import select
import socket
import subprocess
import sys
import time

from x_session import (SKIP, have_tools, stop, switches_over, wait_for_window,
                       window_manager_or_skip, x_session, xdotool)

SECONDS = 4
HOSTS = "/etc/hosts"
# The watcher asks a name server every 500 ms; a little over for a check that lands twice at the
# edges.
WATCHER_PER_SECOND = 2


class HostNameWord:
    """Whether the host name changed since the last look, in any UTS namespace."""

    def __init__(self):
        self.file = open("/proc/sys/kernel/hostname", "rb")
        self.poll = select.poll()
        self.poll.register(self.file, select.POLLPRI)
        self.changed()

    def changed(self):
        return bool(self.poll.poll(0))


def idle_span(pid, word):
    """switches_over() for SECONDS, in a span without a change of the host name."""
    for _ in range(3):
        word.changed()
        woken = switches_over(pid, SECONDS)
        if not word.changed():
            return woken
    return None


def check(label, woken, asks_name_server, failures):
    if woken is None:
        print(f"SKIP: {label}: the host name kept changing elsewhere", flush=True)
        return
    total = sum(woken.values())
    busiest = max(woken.values())
    others = total - busiest
    if asks_name_server:
        # Everything but the busiest thread (the watcher) sleeps; the watcher wakes to ask,
        # after every slice.
        asks = WATCHER_PER_SECOND * SECONDS
        ok = asks - 2 <= busiest <= asks + 2 and others <= 1
    else:
        ok = total <= 1
    print(f"{'PASS' if ok else 'FAIL'}: {label}: {total} wake-ups in {SECONDS} s: {woken}",
          flush=True)
    if not ok:
        failures.append(label)


def main():
    program = sys.argv[1]
    if not have_tools("Xvfb", "xdotool", "openbox", "xprop", "xmessage"):
        return SKIP
    with open(HOSTS) as hosts:
        without_name = hosts.read()
    # The Debian way: the placeholder for the machine's name, so the interfaces decide.
    with open(HOSTS, "w") as hosts:
        hosts.write(without_name + f"127.0.1.1 {socket.gethostname()}\n")
    word = HostNameWord()
    failures = []
    try:
        with x_session() as env:
            manager = window_manager_or_skip(env)
            if manager is None:
                return SKIP
            app = subprocess.Popen([program], env=env)
            other = None
            try:
                window = wait_for_window(env, "Form1", app)
                if not window:
                    print("FAIL: the window did not come up")
                    return 1
                # Another program's window takes the focus.
                other = subprocess.Popen(["xmessage", "-name", "elsewhere", "elsewhere"],
                                         env=env)
                holder = wait_for_window(env, "elsewhere", other)
                if not holder:
                    print("FAIL: the other window did not come up")
                    return 1
                xdotool(env, "windowactivate", "--sync", holder)
                time.sleep(1.0)  # start-up settles
                check("idle after start, the hosts file answers", idle_span(app.pid, word),
                      False, failures)

                # A few datagrams come and go: the log paints them, the listener hands them
                # over, and then everything sleeps again.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
                    for i in range(50):
                        peer.sendto(f"datagram {i}\0".encode(), ("127.0.0.1", 7000))
                        time.sleep(0.002)
                time.sleep(1.5)
                check("idle after datagrams, the hosts file answers", idle_span(app.pid, word),
                      False, failures)

                # In place, as the file is the test's own bind mount.
                with open(HOSTS, "w") as hosts:
                    hosts.write(without_name)
                time.sleep(1.0)  # the watcher hears it and asks the name server from then on
                check("idle, a name server asked", idle_span(app.pid, word), True, failures)
            finally:
                stop(other, app, manager)
    finally:
        with open(HOSTS, "w") as hosts:
            hosts.write(without_name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
